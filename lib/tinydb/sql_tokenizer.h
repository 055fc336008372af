// Splits one statement of the query dialect into tokens, in place: separators outside quoted
// text are overwritten with NUL, and each token points into the caller's buffer.
//
//   separators, tried in this order:  !=  =  +=  -=  blank  tab  ,  (  )  {  }  CR  LF
//   operators (tokens of their own):  !=  =  +=  -=  (  )  {  }
//
// A quote (' or ") opens a quoted text that only the same quote closes; both quotes stay in
// the token, and separators inside are ordinary characters. A backslash makes the next
// character ordinary; both stay in the token. A quote always acts as a quote, never as a
// separator.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace zanto::tinydb {

struct SqlToken {
    char* text;
    // The token held a quote or a backslash: it is a value, never a keyword or an operator.
    bool quoted = false;
    // Whether quote stripping was applied (it applies once).
    bool stripped = false;
};

class SqlTokenizer {
public:
    static constexpr size_t kMaxTokens = 875;

    // False when the statement has more than kMaxTokens tokens. Operator tokens point to
    // copies the tokenizer owns, so they stay valid as long as the tokenizer does.
    bool tokenize(char* text, std::vector<SqlToken>& tokens);

private:
    std::deque<std::string> operators_;
};

} // namespace zanto::tinydb
