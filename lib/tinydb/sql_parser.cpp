// Grammar of the query dialect (keywords in any case; [ ] optional, ... repeatable):
//
//   statement   := select | delete | insert | update
//   select      := "select" NAME "(" ARG... ")" [ignored...]           function call
//                | "select" COLUMN... "from" UNIT [part...]             search, count, catalog
//   delete      := "delete" "from" UNIT [part...]
//   insert      := "insert" ["into"] UNIT tail
//   update      := "update" UNIT tail
//   tail        := ["set" assignment...] ["where" condition [JOINER condition]...]
//                  ["controls" control...]                              at least one of them
//   part        := "where" condition [JOINER condition]...
//                | "controls" control...
//                | "order" "by" COLUMN ["asc" | "desc"]                  once
//                | "limit" N | "offset" N                               the last one counts
//   condition   := COLUMN OPERATOR VALUE
//   control     := NAME X VALUE                                         X is not examined
//   assignment  := COLUMN ("=" | "+=" | "-=") (VALUE | "{" VALUE... "}")
//
// A later "where" continues the condition list: the token after it is read as a joiner.
// Keywords and operators count only where they stand unquoted; quoted tokens are values.
// Names, values and arguments lose their outer quotes; values and arguments are unescaped.
// Columns: at most 255; assignments 256; conditions 16; controls 16.
#include "tinydb/sql_parser.h"

#include "utils/base/str_number.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace zanto::tinydb {

namespace {

// Single and double quotes both count.
bool isQuote(char c)
{
    return c == '\'' || c == '"';
}

} // namespace

// ---- text helpers ----------------------------------------------------------------------------

void TinydbSqlParser::unescape(char* text)
{
    // Rewrites in place, and out never runs ahead of in because each escape pair yields one
    // character. Backslash followed by t, r or n yields a tab, carriage return or newline; any
    // other pair yields its second character, and a backslash ending the text is kept.
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (*in == '\\' && in[1] != '\0') {
            ++in;
            switch (*in) {
            case 't':
                *out++ = '\t';
                break;
            case 'r':
                *out++ = '\r';
                break;
            case 'n':
                *out++ = '\n';
                break;
            default:
                *out++ = *in;
            }
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// Case-insensitive prefix match against a null-terminated list, returning the first entry that
// text begins with, so "LIKE x" matches an entry "LIKE". Null text matches nothing.
const char* TinydbSqlParser::isInset(const char* text, const char* const* list)
{
    if (text == nullptr) return nullptr;
    for (; *list != nullptr; ++list)
        if (strncasecmp(text, *list, std::strlen(*list)) == 0) return *list;
    return nullptr;
}

char* TinydbSqlParser::stringToToken(size_t index)
{
    SqlToken& token = tokens_[index];
    // Stripping happens once per token, so a token read twice does not lose a second character.
    if (token.stripped) return token.text;
    token.stripped = true;
    // The leading and trailing quotes are removed independently, by moving the start past one and
    // cutting the other, so the text stays inside the original buffer.
    if (isQuote(token.text[0])) ++token.text;
    const size_t length = std::strlen(token.text);
    if (length > 0 && isQuote(token.text[length - 1])) token.text[length - 1] = '\0';
    return token.text;
}

void TinydbSqlParser::remainingStringsToTokens(size_t index)
{
    for (; index < tokens_.size(); ++index)
        stringToToken(index);
}

bool TinydbSqlParser::isKeyword(size_t index, const char* keyword) const
{
    // An index past the end is never a keyword, so callers can probe beyond the last token; quoted
    // tokens never match.
    return index < tokens_.size() && !tokens_[index].quoted && strcasecmp(tokens_[index].text, keyword) == 0;
}

// ---- statements ------------------------------------------------------------------------------

void TinydbSqlParser::reset()
{
    // Clears all state from a previous statement, since a handler's parser is reused.
    kind = 0;
    functionCall = false;
    unitName = nullptr;
    columns.clear();
    assignments.clear();
    argumentCount = 0;
    conditions.clear();
    controls.clear();
    orderBy.reset();
    // -1 means no limit; the handler passes it on as the largest 64-bit value.
    limit = -1;
    offset = 0;
    tokens_.clear();
}

bool TinydbSqlParser::parse(char* text)
{
    reset();
    // Null text, a tokenizer failure or an empty token list all fail.
    if (text == nullptr || !tokenizer_.tokenize(text, tokens_) || tokens_.empty()) return false;
    if (isKeyword(0, "select") || isKeyword(0, "delete")) {
        kind = isKeyword(0, "select") ? 's' : 'd';
        return parseSqlSelectOrDelete();
    }
    if (isKeyword(0, "insert") || isKeyword(0, "update")) {
        kind = isKeyword(0, "insert") ? 'i' : 'u';
        return parseSqlInsertOrUpdate();
    }
    // Any other first word fails.
    return false;
}

bool TinydbSqlParser::parseSqlSelectOrDelete()
{
    size_t from = 1;
    // Finds the first unquoted "from". Without one, from equals the token count and every token
    // becomes a column, which is the function-call path.
    while (from < tokens_.size() && !isKeyword(from, "from"))
        ++from;
    // from - 1 is the number of columns.
    if (from - 1 > kMaxColumns) return false;
    // Strips quotes from every token after the keyword, including the unit name and the parts,
    // before taking column pointers.
    remainingStringsToTokens(1);
    for (size_t i = 1; i < from; ++i)
        columns.push_back(tokens_[i].text);

    if (from < tokens_.size()) {
        // "from" must be followed by a unit name.
        if (from + 1 >= tokens_.size()) return false;
        unitName = tokens_[from + 1].text;
        SQLConditionsParser conditionsParser(*this);
        return conditionsParser.parse(from + 2);
    }

    // Function call: NAME "(" ARG... ")"; what follows the last ")" is ignored. Column c
    // is token c + 1.
    if (columns.size() < 3 || !isKeyword(2, "(")) return false;
    size_t close = columns.size() - 1;
    // Walks back from the last column to the last ")" token, and tokens after it are dropped. For
    // "select echo(word)" the columns are echo, (, word, ), so close is 3 and argumentCount is 1;
    // "select f()" gives close 2 and no arguments.
    while (close >= 2 && !isKeyword(close + 1, ")"))
        --close;
    if (close < 2) return false;
    columns.resize(close + 1);
    // Only the arguments are unescaped; the name and parentheses are not.
    for (size_t c = 2; c < close; ++c)
        unescape(columns[c]);
    argumentCount = static_cast<int>(close - 2);
    functionCall = true;
    return true;
}

bool TinydbSqlParser::parseSqlInsertOrUpdate()
{
    const size_t count = tokens_.size();
    size_t i = 1;
    // "into" is optional, and for insert only.
    if (kind == 'i' && isKeyword(i, "into")) ++i;
    if (i >= count) return false;
    unitName = stringToToken(i++);
    // The unit must be followed by at least one of set, where or controls.
    if (!isKeyword(i, "set") && !isKeyword(i, "where") && !isKeyword(i, "controls")) return false;

    if (isKeyword(i, "set")) {
        ++i;
        while (i < count && !isKeyword(i, "where") && !isKeyword(i, "controls")) {
            // Each assignment needs a column, an operator and a value or "{", so fewer than three
            // remaining tokens fail.
            if (assignments.size() == kMaxAssignments || i + 3 > count) return false;
            Assignment assignment{stringToToken(i++), {}, false, SET};
            if (isKeyword(i, "="))
                assignment.op = SET;
            else if (isKeyword(i, "+="))
                assignment.op = ADD;
            else if (isKeyword(i, "-="))
                assignment.op = REMOVE;
            else
                return false;
            ++i;
            if (i >= count) return false;
            if (isKeyword(i, "{")) {
                assignment.isList = true;
                for (++i; i < count && !isKeyword(i, "}"); ++i) {
                    char* value = stringToToken(i);
                    unescape(value);
                    assignment.values.push_back(value);
                }
                // An unclosed "{" fails; an empty "{}" gives a list with no values.
                if (i >= count) return false;
                ++i;
            } else {
                char* value = stringToToken(i++);
                unescape(value);
                assignment.values.push_back(value);
            }
            assignments.push_back(std::move(assignment));
        }
    }

    if (isKeyword(i, "where")) {
        ++i;
        for (;;) {
            if (conditions.size() == kMaxConditions || i + 3 > count) return false;
            const char* column = stringToToken(i);
            const char* op = stringToToken(i + 1);
            char* value = stringToToken(i + 2);
            unescape(value);
            conditions.push_back(Condition{column, value, op});
            i += 3;
            // Conditions end at the end of the tokens or at controls; any other token after a
            // condition is skipped as a joiner, and another condition must follow.
            if (i >= count || isKeyword(i, "controls")) break;
            ++i; // joiner, not examined
        }
    }

    if (isKeyword(i, "controls")) {
        ++i;
        do {
            // Controls run to the end of the statement three tokens at a time, so a remainder of
            // one or two tokens fails.
            if (controls.size() == kMaxControls || i + 3 > count) return false;
            controls.push_back(Control{stringToToken(i), stringToToken(i + 2)});
            i += 3;
        } while (i < count);
    }
    // Succeeds only when every token has been consumed.
    return i == count;
}

// ---- parts of select and delete --------------------------------------------------------------

SQLConditionsParser::Part SQLConditionsParser::jumpToPart(size_t index) const
{
    if (parser_.isKeyword(index, "where")) return Part::Where;
    if (parser_.isKeyword(index, "controls")) return Part::Controls;
    // "order" is a part only when "by" follows it.
    if (parser_.isKeyword(index, "order") && parser_.isKeyword(index + 1, "by")) return Part::OrderBy;
    if (parser_.isKeyword(index, "limit")) return Part::Limit;
    if (parser_.isKeyword(index, "offset")) return Part::Offset;
    return Part::None;
}

bool SQLConditionsParser::parse(size_t index)
{
    // Each part parser advances index past what it read. A token that starts no part fails the
    // statement, so anything unknown after the unit is refused.
    while (index < parser_.tokens_.size()) {
        bool ok = false;
        switch (jumpToPart(index)) {
        case Part::Where:
            ok = parseWhere(index);
            break;
        case Part::Controls:
            ok = parseControls(index);
            break;
        case Part::OrderBy:
            ok = parseOrderBy(index);
            break;
        case Part::Limit:
            ok = parseLimit(index);
            break;
        case Part::Offset:
            ok = parseOffset(index);
            break;
        case Part::None:
            return false;
        }
        if (!ok) return false;
    }
    return true;
}

bool SQLConditionsParser::readCondition(size_t& index)
{
    auto& tokens = parser_.tokens_;
    // Each condition needs three tokens, up to the condition limit.
    if (parser_.conditions.size() == TinydbSqlParser::kMaxConditions || index + 3 > tokens.size())
        return false;
    // Only the value is unescaped; the column and operator are only stripped of quotes.
    char* value = parser_.stringToToken(index + 2);
    TinydbSqlParser::unescape(value);
    parser_.conditions.push_back({parser_.stringToToken(index), value, parser_.stringToToken(index + 1)});
    index += 3;
    return true;
}

bool SQLConditionsParser::parseWhere(size_t& index)
{
    ++index;
    // A later "where" continues the list: the token after it stands where a joiner stands.
    if (!parser_.conditions.empty()) ++index;
    if (!readCondition(index)) return false;
    // Further conditions each follow one joiner token until a part keyword or the end, so "where a
    // = 1 and b = 2 limit 5" reads two conditions and stops at limit.
    while (index < parser_.tokens_.size() && jumpToPart(index) == Part::None) {
        ++index; // joiner, not examined
        if (!readCondition(index)) return false;
    }
    return true;
}

bool SQLConditionsParser::parseControls(size_t& index)
{
    ++index;
    do {
        if (parser_.controls.size() == TinydbSqlParser::kMaxControls || index + 3 > parser_.tokens_.size())
            return false;
        parser_.controls.push_back({parser_.stringToToken(index), parser_.stringToToken(index + 2)});
        index += 3;
    } while (index < parser_.tokens_.size() && jumpToPart(index) == Part::None);
    return true;
}

bool SQLConditionsParser::parseOrderBy(size_t& index)
{
    // A second order by fails the statement.
    if (parser_.orderBy) return false;
    index += 2;
    if (index >= parser_.tokens_.size()) return false;
    TinydbSqlParser::OrderBy order{parser_.stringToToken(index++), true};
    // Without asc or desc the order is ascending.
    if (parser_.isKeyword(index, "asc")) {
        ++index;
    } else if (parser_.isKeyword(index, "desc")) {
        order.ascending = false;
        ++index;
    }
    parser_.orderBy = order;
    return true;
}

bool SQLConditionsParser::parseLimit(size_t& index)
{
    if (++index >= parser_.tokens_.size()) return false;
    // A later limit overwrites an earlier one, and the value from atoi64 is kept unclamped.
    parser_.limit = utils::atoi64(parser_.stringToToken(index++));
    return true;
}

bool SQLConditionsParser::parseOffset(size_t& index)
{
    if (++index >= parser_.tokens_.size()) return false;
    const long long value = utils::atoi64(parser_.stringToToken(index++));
    // Clamped to the range 0 to INT_MAX, so "offset -3" becomes 0.
    parser_.offset = value < 0 ? 0 : value > INT_MAX ? INT_MAX : static_cast<int>(value);
    return true;
}

} // namespace zanto::tinydb
