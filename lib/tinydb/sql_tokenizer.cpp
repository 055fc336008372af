/*
 * Walks the buffer once, tracking whether a token is open and which quote, if any, is still
 * unclosed. Ordinary characters, quoted text and escapes extend the open token. A separator
 * outside quotes is overwritten with NUL, which ends that token in place, and an operator
 * separator also adds its own token pointing at a copy kept in operators_. Both lists are cleared
 * at the start, so each call starts fresh and invalidates the previous call's operator tokens.
 */
#include "tinydb/sql_tokenizer.h"

#include <cstring>

namespace zanto::tinydb {

namespace {

struct Separator {
    const char* text;
    size_t length;
    bool isOperator;
};

// Quotes are left out: the quote rule decides about them.
constexpr Separator kSeparators[] = {
    {"!=", 2, true},  {"=", 1, true},   {"+=", 2, true},  {"-=", 2, true}, {" ", 1, false},
    {"\t", 1, false}, {",", 1, false},  {"(", 1, true},   {")", 1, true},  {"{", 1, true},
    {"}", 1, true},   {"\r", 1, false}, {"\n", 1, false},
};

bool isQuote(char c)
{
    return c == '\'' || c == '"';
}

// Returns the first table entry that is a prefix of p.
const Separator* separatorAt(const char* p)
{
    for (const Separator& separator : kSeparators)
        if (std::strncmp(p, separator.text, separator.length) == 0) return &separator;
    return nullptr;
}

} // namespace

bool SqlTokenizer::tokenize(char* text, std::vector<SqlToken>& tokens)
{
    tokens.clear();
    operators_.clear();
    bool open = false;
    char quote = 0;

    // While a token is open this does nothing, so adjacent characters join one token; it fails
    // only when a new token would exceed kMaxTokens.
    auto startToken = [&](char* at) -> bool {
        if (open) return true;
        if (tokens.size() == kMaxTokens) return false;
        tokens.push_back(SqlToken{at});
        open = true;
        return true;
    };

    char* p = text;
    while (*p != '\0') {
        // Escapes are handled before the quote state, so in "a\"b" the escaped quote does not
        // close the quoted text.
        if (*p == '\\') {
            if (!startToken(p)) return false;
            tokens.back().quoted = true;
            // The escaped character stays ordinary; a trailing backslash stops at the NUL.
            p += p[1] != '\0' ? 2 : 1;
            continue;
        }
        if (quote != 0) {
            if (*p == quote) quote = 0;
            ++p;
            continue;
        }
        if (isQuote(*p)) {
            if (!startToken(p)) return false;
            tokens.back().quoted = true;
            quote = *p++;
            continue;
        }
        if (const Separator* separator = separatorAt(p)) {
            *p = '\0';
            open = false;
            if (separator->isOperator) {
                if (tokens.size() == kMaxTokens) return false;
                // A deque never moves its elements when one is appended, so earlier operator
                // tokens keep valid pointers.
                operators_.emplace_back(separator->text);
                tokens.push_back(SqlToken{operators_.back().data()});
            }
            p += separator->length;
            continue;
        }
        if (!startToken(p)) return false;
        ++p;
    }
    return true;
}

} // namespace zanto::tinydb
