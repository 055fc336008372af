/*
 * Builds a log line by parsing a copy of the statement and rebuilding its text from the parser's
 * fields. Keywords, names, operators, limit and offset are kept, while every value is replaced by
 * the mask. Text that does not parse is reported by its length only.
 */
#include "tinydb/sql_log_text.h"

#include "tinydb/sql_parser.h"

#include <vector>

namespace zanto::tinydb {

namespace {

constexpr char kMask[] = "***";

// "=" covers SET and any other operator.
const char* operatorText(int op)
{
    switch (op) {
    case TinydbSqlParser::ADD:
        return "+=";
    case TinydbSqlParser::REMOVE:
        return "-=";
    default:
        return "=";
    }
}

} // namespace

std::string queryTextForLog(const std::string& query)
{
    std::vector<char> buffer(query.begin(), query.end());
    buffer.push_back('\0');
    TinydbSqlParser parser;
    if (!parser.parse(buffer.data()))
        return "unparsable statement of " + std::to_string(query.size()) + " bytes";

    // A parsed statement has one of the four kinds, so anything else is an update.
    const char* keyword = parser.kind == 's'   ? "select"
                          : parser.kind == 'd' ? "delete"
                          : parser.kind == 'i' ? "insert into"
                                               : "update";
    std::string text = keyword;
    if (parser.functionCall) {
        text += std::string(" ") + parser.functionName() + "(";
        for (int i = 0; i < parser.argumentCount; ++i)
            text += i == 0 ? kMask : std::string(", ") + kMask;
        return text + ")";
    }
    if (parser.kind == 's' || parser.kind == 'd') {
        for (const char* column : parser.columns)
            text += std::string(" ") + column;
        text += " from";
    }
    text += std::string(" ") + parser.unitName;
    if (!parser.assignments.empty()) {
        text += " set";
        for (const auto& assignment : parser.assignments)
            text += std::string(" ") + assignment.column + " " + operatorText(assignment.op) + " " + kMask;
    }
    for (size_t i = 0; i < parser.conditions.size(); ++i)
        text += std::string(i == 0 ? " where " : " and ") + parser.conditions[i].column + " " +
                parser.conditions[i].op + " " + kMask;
    for (size_t i = 0; i < parser.controls.size(); ++i)
        text += std::string(i == 0 ? " controls " : " ") + parser.controls[i].name + " = " + kMask;
    if (parser.orderBy)
        text +=
            std::string(" order by ") + parser.orderBy->column + (parser.orderBy->ascending ? "" : " desc");
    // Limit and offset appear only when they differ from their defaults of -1 and 0; the offset
    // shown is the clamped value.
    if (parser.limit != -1) text += " limit " + std::to_string(parser.limit);
    if (parser.offset != 0) text += " offset " + std::to_string(parser.offset);
    return text;
}

} // namespace zanto::tinydb
