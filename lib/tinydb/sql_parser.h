// TinydbSqlParser: parses one statement of the database's query dialect into its parts. All
// texts point into the query buffer (which the tokenizer modifies) or into the parser, so
// the parts are valid until the next parse or the parser's end. One parser per statement.
#pragma once

#include "tinydb/sql_tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zanto::tinydb {

class TinydbSqlParser {
public:
    static constexpr size_t kMaxColumns = 255;
    static constexpr size_t kMaxAssignments = 256;
    static constexpr size_t kMaxConditions = 16;
    static constexpr size_t kMaxControls = 16;

    enum AssignmentOperator : int { SET = 0, ADD = 1, REMOVE = 2 }; // "=", "+=", "-="

    struct Assignment {
        const char* column;
        std::vector<char*> values;
        bool isList; // written as "{" value ... "}"
        int op;
    };
    struct Condition {
        const char* column;
        const char* value;
        const char* op;
    };
    struct Control {
        const char* name;
        const char* value;
    };
    struct OrderBy {
        const char* column;
        bool ascending;
    };

    // True when the statement is well formed; the parts below then describe it.
    bool parse(char* text);

    char kind = 0; // 's', 'i', 'u', 'd'
    bool functionCall = false;
    const char* unitName = nullptr;
    // select and delete: the column names; function calls: name, "(", arguments, ")".
    std::vector<char*> columns;
    std::vector<Assignment> assignments;
    int argumentCount = 0;
    std::vector<Condition> conditions;
    std::vector<Control> controls;
    std::optional<OrderBy> orderBy;
    int64_t limit = -1; // -1: no limit
    int offset = 0;

    // Whether column c (as parsed) stood unquoted and equals the keyword in any case.
    bool columnIsKeyword(size_t c, const char* keyword) const { return isKeyword(c + 1, keyword); }

    // The function name and arguments of a function call.
    const char* functionName() const { return functionCall ? columns[0] : nullptr; }
    char** arguments() { return functionCall ? columns.data() + 2 : nullptr; }

    // Text helpers. unescape: "\t", "\r", "\n" become tab, CR and LF, a backslash before any
    // other character is dropped and the character kept (a trailing one stays), in place.
    static void unescape(char* text);
    // The first entry of a null-ended list with which text begins (any case), or null.
    static const char* isInset(const char* text, const char* const* list);

private:
    friend class SQLConditionsParser;

    void reset();
    bool parseSqlSelectOrDelete();
    bool parseSqlInsertOrUpdate();
    // Quote stripping of one token, and of every token from index on: a leading quote and a
    // trailing quote are dropped (a lone quote leaves the empty text).
    char* stringToToken(size_t index);
    void remainingStringsToTokens(size_t index);
    // Whether the token is the keyword (any case) outside quotes.
    bool isKeyword(size_t index, const char* keyword) const;

    SqlTokenizer tokenizer_;
    std::vector<SqlToken> tokens_;
};

// Reads the parts that follow the unit name of a select or delete, in any order:
//   where COND [JOINER COND]...  controls NAME X VALUE...  order by COL [asc|desc]
//   limit N  offset N
class SQLConditionsParser {
public:
    explicit SQLConditionsParser(TinydbSqlParser& parser) : parser_(parser) {}

    bool parse(size_t index);

private:
    // Whether a part begins at the index, and which.
    enum class Part { None, Where, Controls, OrderBy, Limit, Offset };
    Part jumpToPart(size_t index) const;
    bool parseWhere(size_t& index);
    bool parseControls(size_t& index);
    bool parseOrderBy(size_t& index);
    bool parseLimit(size_t& index);
    bool parseOffset(size_t& index);
    bool readCondition(size_t& index);

    TinydbSqlParser& parser_;
};

} // namespace zanto::tinydb
