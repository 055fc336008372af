/*
 * Runs each statement through a fresh parser over a writable NUL-ended copy and compares a
 * one-line rendering of the parsed parts, or "error" when parsing fails. Cases marked "ok" only
 * require success, which is how the column, assignment, condition, control and token limits are
 * checked without spelling out long renderings. A second test parses twice with one parser to show
 * that nothing from the first statement survives. The remaining tests cover isInset prefix
 * matching and queryTextForLog, whose output must match exactly and must never contain the secret
 * text.
 */
#include "tinydb/sql_parser.h"

#include "tinydb/sql_log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zanto::tinydb;

namespace {

// Control characters shown by name, so that expectations stay readable.
std::string shown(const char* text)
{
    // Tab, LF and CR are spelled out so that unescaped control characters in the expected strings
    // stay visible; every other character is copied as is.
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\t')
            out += "<TAB>";
        else if (*p == '\n')
            out += "<LF>";
        else if (*p == '\r')
            out += "<CR>";
        else
            out += *p;
    }
    return out;
}

// The parsed parts in one line: "call NAME[ARG][ARG]" for a function call, else the kind,
// the unit and every part that is set.
std::string describe(TinydbSqlParser& parser)
{
    // The rendering starts with the kind character, e.g. 's' for select or 'u' for update, so it
    // can never equal "error".
    std::string out(1, parser.kind);
    if (parser.functionCall) {
        out += " call " + shown(parser.functionName());
        // argumentCount bounds the reads from arguments(), which starts two entries into columns
        // and so skips the function name and "(".
        for (int i = 0; i < parser.argumentCount; ++i)
            out.append("[").append(shown(parser.arguments()[i])).append("]");
        return out;
    }
    out += " unit=" + shown(parser.unitName);
    if (!parser.columns.empty()) {
        out += " cols=";
        for (const char* column : parser.columns)
            out += "[" + shown(column) + "]";
    }
    for (const auto& a : parser.assignments) {
        // op 0 renders as "=", 1 as "+=" and any other value as "-=", following the order of
        // AssignmentOperator.
        out += " set " + shown(a.column) + (a.op == 0 ? "=" : a.op == 1 ? "+=" : "-=");
        // Braces appear only for list assignments, so "c = {}" renders as "c={}" while "a = 1"
        // renders as "a=1".
        out += a.isList ? "{" : "";
        for (size_t i = 0; i < a.values.size(); ++i)
            out.append(i ? "," : "").append(shown(a.values[i]));
        out += a.isList ? "}" : "";
    }
    for (const auto& c : parser.conditions)
        out += " where " + shown(c.column) + " " + shown(c.op) + " " + shown(c.value);
    for (const auto& c : parser.controls)
        out += " control " + shown(c.name) + "=" + shown(c.value);
    // The column is appended without shown(); "+" marks ascending and "-" descending.
    if (parser.orderBy) out += std::string(" order ") + parser.orderBy->column + (parser.orderBy->ascending ? "+" : "-");
    // Only set parts are rendered: -1 means no limit and 0 no offset, so the "offset -3" case
    // expects no offset part at all.
    if (parser.limit != -1) out += " limit " + std::to_string(parser.limit);
    if (parser.offset != 0) out += " offset " + std::to_string(parser.offset);
    return out;
}

std::string parsed(const std::string& statement)
{
    // parse writes NULs into the text and the parts point into it, so the buffer must be writable
    // and must outlive describe(), which runs before it is destroyed.
    std::vector<char> buffer(statement.begin(), statement.end());
    buffer.push_back('\0');
    TinydbSqlParser parser;
    if (!parser.parse(buffer.data())) return "error";
    return describe(parser);
}

std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

// The limit cases expect 255 columns, 16 conditions, 16 controls and 256 assignments to pass, and
// one more of each to fail. The 875-token case counts 3 tokens for "update U set", 768 for 256
// assignments, 64 for "where" and 16 conditions, 1 for "controls" and 39 for 13 controls;
// replacing one "1" with "{ }" adds one token, giving 876, which exceeds the tokenizer's
// kMaxTokens.
TEST(SqlParser, StatementsAndTheirParts)
{
    const struct {
        std::string statement;
        std::string parts;
    } cases[] = {
        // function calls
        {"select keepalive()", "s call keepalive"},
        {"SELECT keepalive ( ) trailing words", "s call keepalive"},
        {R"x(select f(word, "a b", x\tz))x", "s call f[word][a b][x<TAB>z]"},
        {R"x(select f('a,b' "c(d)" e=f))x", "s call f[a,b][c(d)][e][=][f]"},
        {R"x(select f("from", x))x", "s call f[from][x]"},             // a quoted keyword is a value
        {R"x(select f(a, ")"))x", "s call f[a][)]"},                   // a quoted ")" does not close
        {"select f(a) b)", "s call f[a][)][b]"},                     // the last ")" closes
        {R"x(select f("a\"b\\c"))x", "s call f[a\"b\\c]"},
        {"select f(\"\")", "s call f[]"},
        {"delete g(1)", "d call g[1]"},
        // searches, counts and catalog forms
        {"select a b from U", "s unit=U cols=[a][b]"},
        {"select count() from U where n = 1", "s unit=U cols=[count][(][)] where n = 1"},
        {"select * from @", "s unit=@ cols=[*]"},
        {"select a from U limit 5 offset -3", "s unit=U cols=[a] limit 5"},
        {"select a from U limit 5 offset 2 limit 7", "s unit=U cols=[a] limit 7 offset 2"},
        {"select a from U order by a desc", "s unit=U cols=[a] order a-"},
        {"select a from U ORDER BY b ASC", "s unit=U cols=[a] order b+"},
        {"select a from U where a = 1 or b != 2", "s unit=U cols=[a] where a = 1 where b != 2"},
        {"select a from U where a = 1 where and b = 2", "s unit=U cols=[a] where a = 1 where b = 2"},
        {R"x(select a from U where a "NOT LIKE" 'x%' and b < \t)x",
         "s unit=U cols=[a] where a NOT LIKE x% where b < <TAB>"},
        {"select a from U controls ProviderID = 3 ForceLDAP = 1 controls x = y",
         "s unit=U cols=[a] control ProviderID=3 control ForceLDAP=1 control x=y"},
        {R"x(select a from U controls n = a\tb)x", "s unit=U cols=[a] control n=a\\tb"}, // controls keep escapes
        {"select a from U where a = \"", "s unit=U cols=[a] where a = "},                // a lone quote strips to ""
        {"select a from U where a = x\\", "s unit=U cols=[a] where a = x\\"},            // trailing backslash kept
        {"select a from U where \"where\" = 1", "s unit=U cols=[a] where where = 1"},
        {"select\ta,b\r\nfrom\nU", "s unit=U cols=[a][b]"},
        {"delete from U where id = 4", "d unit=U where id = 4"},
        {"delete a from U", "d unit=U cols=[a]"},
        // inserts and updates
        {"insert into U set a = 1 b += {x y} c = {}", "i unit=U set a=1 set b+={x,y} set c={}"},
        {"insert U set a = \"two words\" controls ProviderID = 1", "i unit=U set a=two words control ProviderID=1"},
        {"INSERT U WHERE a = 1", "i unit=U where a = 1"},
        {"update U set a -= {x} where id = 1 and n = 2 controls t = expected",
         "u unit=U set a-={x} where id = 1 where n = 2 control t=expected"},
        {R"x(update U set a = "x\ny")x", "u unit=U set a=x<LF>y"},
        {"update U controls a = b", "u unit=U control a=b"},
        // parse errors
        {"", "error"},
        {"   ", "error"},
        {"drop table U", "error"},
        {"\"select\" f()", "error"},
        {"select", "error"},
        {"select f", "error"},
        {"select f(", "error"},
        {"select f ( a", "error"},
        {"select f \"(\" a )", "error"},
        {"select f(\")", "error"},
        {"select f(a\\", "error"},
        {"select a from", "error"},
        {"select a from U where a =", "error"},
        {"select a from U where a = 1 and", "error"},
        {"select a from U limit", "error"},
        {"select a from U offset", "error"},
        {"select a from U order", "error"},
        {"select a from U order by", "error"},
        {"select a from U order by a order by b", "error"},
        {"select a from U bogus", "error"},
        {"select a from U controls a =", "error"},
        {"update U", "error"},
        {"update U bogus", "error"},
        {"update U set a", "error"},
        {"update U set a ~ 1", "error"},
        {"update U set a = {x", "error"},
        {"update U set a = 1 where a = 1 set b = 2", "u unit=U set a=1 where a = 1 where b = 2"}, // "set" as joiner
        {"insert into", "error"},
        // limits
        {"select " + repeated("c ", 255) + "from U", "ok"},
        {"select " + repeated("c ", 256) + "from U", "error"},
        {"select a from U where " + repeated("a = 1 and ", 15) + "a = 1", "ok"},
        {"select a from U where " + repeated("a = 1 and ", 16) + "a = 1", "error"},
        {"select a from U controls " + repeated("a = 1 ", 16), "ok"},
        {"select a from U controls " + repeated("a = 1 ", 17), "error"},
        {"update U set " + repeated("a = 1 ", 256), "ok"},
        {"update U set " + repeated("a = 1 ", 257), "error"},
        // 875 tokens, and one more through an empty list in place of a value
        {"update U set " + repeated("a = 1 ", 256) + "where " + repeated("a = 1 and ", 15) + "a = 1 controls " +
             repeated("c = 1 ", 13),
         "ok"},
        {"update U set " + repeated("a = 1 ", 255) + "a = { } where " + repeated("a = 1 and ", 15) +
             "a = 1 controls " + repeated("c = 1 ", 13),
         "error"},
    };
    // Failure messages show at most the first 60 or 200 characters, since some statements run to
    // hundreds of tokens.
    for (const auto& c : cases) {
        const std::string result = parsed(c.statement);
        if (c.parts == "ok")
            EXPECT_NE(result, "error") << c.statement.substr(0, 60);
        else
            EXPECT_EQ(result, c.parts) << c.statement.substr(0, 200);
    }
}

// A parser is used again for the next statement: nothing of the first remains.
TEST(SqlParser, ReuseStartsAfresh)
{
    TinydbSqlParser parser;
    // The first statement sets conditions, controls, order, limit and offset, so each check after
    // the second parse confirms that one part was reset; the arrays are writable because parse
    // writes into them.
    char first[] = "select a from U where a = 1 controls x = y order by a limit 3 offset 2";
    ASSERT_TRUE(parser.parse(first));
    char second[] = "select f(1)";
    ASSERT_TRUE(parser.parse(second));
    EXPECT_EQ(describe(parser), "s call f[1]");
    EXPECT_TRUE(parser.conditions.empty());
    EXPECT_TRUE(parser.controls.empty());
    EXPECT_FALSE(parser.orderBy.has_value());
    EXPECT_EQ(parser.limit, -1);
    EXPECT_EQ(parser.offset, 0);
}

// Matching is by prefix and ignores case: "limitless" yields "limit", "WHERE a" yields the list's
// own lowercase "where", and a text shorter than every entry or null yields null.
TEST(SqlParser, IsInset)
{
    const char* const list[] = {"limit", "where", "order", nullptr};
    EXPECT_STREQ(TinydbSqlParser::isInset("WHERE a", list), "where");
    EXPECT_STREQ(TinydbSqlParser::isInset("limitless", list), "limit");
    EXPECT_EQ(TinydbSqlParser::isInset("lim", list), nullptr);
    EXPECT_EQ(TinydbSqlParser::isInset(nullptr, list), nullptr);
}

// Values, function arguments and control values are replaced by "***", while column names,
// operators, order, limit and offset stay readable. A statement that does not parse is reduced to
// its length: "select login(\"s3cret" is 20 bytes.
TEST(SqlLogText, ValuesAndArgumentsAreMasked)
{
    const struct {
        const char* query;
        const char* logged;
    } cases[] = {
        {"select keepalive()", "select keepalive()"},
        {"select login(\"bob\", \"s3cret\")", "select login(***, ***)"},
        {"update Users set pwd = \"NUL:s3cret\" ids += {a b} where name = bob controls ProviderID = 7",
         "update Users set pwd = *** ids += *** where name = *** controls ProviderID = ***"},
        {"select a b from U where pwd LIKE s3% order by a desc limit 5 offset 2",
         "select a b from U where pwd LIKE *** order by a desc limit 5 offset 2"},
        {"insert into U set pwd = s3cret", "insert into U set pwd = ***"},
        {"delete from U where pwd = s3cret", "delete from U where pwd = ***"},
        {"select login(\"s3cret", "unparsable statement of 20 bytes"},
    };
    for (const auto& c : cases) {
        const std::string logged = queryTextForLog(c.query);
        EXPECT_EQ(logged, c.logged) << c.query;
        // Checked apart from the exact text, so a wrong expectation that still leaked the secret
        // would also fail.
        EXPECT_EQ(logged.find("s3cret"), std::string::npos) << c.query;
    }
}
