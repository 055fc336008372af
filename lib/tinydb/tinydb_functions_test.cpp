/*
 * Tests registration, dispatch and listing of database functions. Each test's fixture installs a
 * fresh database owned by tinydb_init, registers four functions (two of them with names differing
 * only in case) and frees the database afterwards. The callbacks count their invocations in a
 * shared atomic, so each case can check whether dispatch reached the callback. One callback builds
 * a partial result and then fails, to exercise the cleanup. The tests cover name, argument and
 * rights checks, the FuncList built-in, tag parsing and string ownership, duplicate suppression in
 * createFunctionOnce, and concurrent calls.
 */
#include "tinydb/tinydb_functions.h"

#include "tinydb/result_set.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace zanto::tinydb;

namespace {

// It is atomic because ConcurrentCalls increments it from four threads at once; it is reset in
// SetUp and before each case.
std::atomic<int> calls{0};

// Answers one row with its argument count and the caller's user name.
int echoCount(tinydb_result** result, int argc, char** argv, tinydb_client_session* session)
{
    ++calls;
    *result = tinydb_result_new(3);
    tinydb_result_header(*result, "resultInt", TINYDB_INT, 0);
    tinydb_result_header(*result, "resultString", TINYDB_STRING, 0);
    tinydb_result_row_start(*result, 0);
    tinydb_result_int(*result, static_cast<uint32_t>(argc));
    // With arguments the second cell holds argv[0]; with none it reads the session's user name, so
    // a call with argc 0 needs a session.
    tinydb_result_string(*result, argc > 0 ? argv[0] : session->userName);
    return 0;
}

// Calls in these tests never reach it, because the earlier "getStatus" matches first in any case;
// elsewhere it serves as a second, distinct callback pointer.
int secondEcho(tinydb_result**, int, char**, tinydb_client_session*) { return 99; }

// Builds part of an answer, then fails.
int failsHalfway(tinydb_result** result, int, char**, tinydb_client_session*)
{
    ++calls;
    *result = tinydb_result_new(3);
    tinydb_result_header(*result, "s", TINYDB_STRING, 0);
    tinydb_result_row_start(*result, 0);
    tinydb_result_string(*result, "a text longer than fifteen that must be freed");
    // The nonzero code must come back from callFunction unchanged, with the partial result freed.
    return 207;
}

tinydb_client_session sessionWith(uint32_t rights)
{
    tinydb_client_session session{};
    std::snprintf(session.userName, sizeof session.userName, "%s", "alice");
    session.rights = rights;
    return session;
}

std::vector<std::vector<std::string>> rowsOf(const tinydb_result* result)
{
    std::vector<std::vector<std::string>> rows;
    for (const tinydb_result_row* row = result->firstRow; row; row = row->next) {
        std::vector<std::string> cells;
        for (int i = 0; i < result->columnCount; ++i)
            cells.emplace_back(row->cells()[i].getString());
        rows.push_back(cells);
    }
    return rows;
}

class Functions : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls = 0;
        // The null database makes tinydb_init create and own one keyed from this seed, which
        // TearDown then frees.
        tinydb_init("functions test seed", nullptr);
        db = tinydb_get_database();
        tinydb_create_function("getStatus", echoCount, 0, TINYDB_FUNC_DESCRIPTION, "the status",
                               TINYDB_FUNC_GROUP, "status", TINYDB_FUNC_END);
        // "connect" needs rights bit 4 and at least two arguments.
        tinydb_create_function("connect", echoCount, 4, TINYDB_FUNC_MIN_ARGS, 2, TINYDB_FUNC_END);
        tinydb_create_function("fails", failsHalfway, 0, TINYDB_FUNC_END);
        // Registered last, so FuncList lists it while name lookups always stop at "getStatus".
        tinydb_create_function("GETSTATUS", secondEcho, 0, TINYDB_FUNC_END);
    }
    void TearDown() override { tinydb_free_database(); }

    TinydbDatabase* db = nullptr;
};

} // namespace

TEST_F(Functions, CallChecksNameArgumentsAndRights)
{
    char a0[] = "first", a1[] = "second";
    char* args[] = {a0, a1};
    // Each case gives the expected code and whether the callback ran. Example: "connect" with
    // rights 3 gives 4 & 3 = 0, so the result is 300 and the callback is not called.
    const struct {
        const char* name;
        int argc;
        uint32_t rights;
        bool withSession;
        int code;
        bool called;
    } cases[] = {
        {"getstatus", 0, 0, true, 0, true},     // rights 0 let everyone in, any case
        {"getStatus", 2, 0, false, 0, true},    // and need no session
        {"unknown", 0, ~0u, true, 301, false},
        {nullptr, 0, ~0u, true, 301, false},
        {"connect", 1, ~0u, true, 302, false},  // fewer than the minimum
        {"connect", 2, 3, true, 300, false},    // rights 4 not held
        {"connect", 2, 4 | 1, true, 0, true},
        {"connect", 2, 0, false, 300, false},   // no session holds no rights
        {"fails", 0, 0, true, 207, true},       // its partial result is freed
    };
    for (const auto& c : cases) {
        tinydb_client_session session = sessionWith(c.rights);
        // The non-null starting value shows that callFunction overwrites *result on every path,
        // error paths included.
        tinydb_result* result = reinterpret_cast<tinydb_result*>(0x1); // must be replaced
        calls = 0;
        const int code = tinydb_call_function(c.name, c.argc, args, c.withSession ? &session : nullptr, &result);
        const std::string label = c.name ? c.name : "(null)";
        EXPECT_EQ(code, c.code) << label;
        EXPECT_EQ(calls.load(), c.called ? 1 : 0) << label;
        // A result exists exactly when the code is 0. The "fails" case shows that a failing
        // callback's result is freed and nulled.
        EXPECT_EQ(result != nullptr, c.code == 0) << label;
        if (code == 0) {
            EXPECT_EQ(result->firstRow->cells()[0].intValue, static_cast<uint32_t>(c.argc)) << label;
        }
        tinydb_result_free(result);
    }
}

TEST_F(Functions, FuncListShowsEveryRegistrationInOrder)
{
    tinydb_client_session session = sessionWith(0);
    // The three spellings show that the built-in name matches in any case.
    for (const char* name : {"FuncList", "funclist", "FUNCLIST"}) {
        tinydb_result* result = nullptr;
        ASSERT_EQ(db->callFunction(name, 0, nullptr, &session, &result), 0) << name;
        EXPECT_EQ(result->flags, 5u);
        ASSERT_EQ(result->columnCount, 3);
        EXPECT_STREQ(result->headers[0].name, "Name");
        EXPECT_STREQ(result->headers[1].name, "Description");
        EXPECT_STREQ(result->headers[2].name, "Group");
        // Rows follow registration order, and the null descriptions and empty default groups
        // appear as "".
        EXPECT_EQ(rowsOf(result), (std::vector<std::vector<std::string>>{{"getStatus", "the status", "status"},
                                                                          {"connect", "", ""},
                                                                          {"fails", "", ""},
                                                                          {"GETSTATUS", "", ""}}));
        db->freeQueryResult(result);
    }
    // Even without a session or rights.
    tinydb_result* result = nullptr;
    // Without a session the listing is still returned, since it skips the rights check.
    EXPECT_EQ(db->callFunction("FuncList", 0, nullptr, nullptr, &result), 0);
    db->freeQueryResult(result);
}

TEST_F(Functions, RegistrationTags)
{
    // This database is separate from the installed one, so its registrations leave the fixture's
    // list alone.
    TinydbDatabase own;
    // 99 and 7 are unknown tags and take no value, and the second GROUP replaces "g1". So the
    // expected record is description "text", group "g2" and minArgs 3.
    own.createFunction("tagged", echoCount, 0, TINYDB_FUNC_DESCRIPTION, "text", 99, TINYDB_FUNC_GROUP, "g1",
                       TINYDB_FUNC_GROUP, "g2", 7, TINYDB_FUNC_MIN_ARGS, 3, TINYDB_FUNC_END);
    own.createFunction("plain", echoCount, 8, TINYDB_FUNC_END);
    ASSERT_EQ(own.functions().size(), 2u);
    const TinydbFunction& tagged = own.functions().front();
    EXPECT_STREQ(tagged.description, "text");
    EXPECT_STREQ(tagged.group, "g2");
    EXPECT_EQ(tagged.minArgs, 3);
    const TinydbFunction& plain = own.functions().back();
    EXPECT_EQ(plain.description, nullptr);
    // Without a GROUP tag the group is the constructor's "", while the description stays null.
    EXPECT_STREQ(plain.group, "");
    EXPECT_EQ(plain.rights, 8u);

    // Copies own their texts.
    TinydbFunction copy = tagged;
    const TinydbFunction& same = copy;
    copy = same; // assignment to itself keeps the texts
    TinydbFunction assigned("x", nullptr, 0, nullptr);
    // Assignment frees the "x" name and the "" group, then copies the null description and the
    // name "plain".
    assigned = plain;
    // The copy holds its own allocation with the same text.
    EXPECT_NE(copy.description, tagged.description);
    EXPECT_STREQ(copy.description, "text");
    EXPECT_EQ(assigned.description, nullptr);
    EXPECT_STREQ(assigned.name, "plain");
}

// A function is added once per name and callback: the same name with another callback, or the
// same callback under another name, is a function of its own. The tags apply as in createFunction.
TEST_F(Functions, CreateOnceAddsOnlyAnUnknownNameAndCallbackPair)
{
    TinydbDatabase own;
    // The later rejected duplicate must not alter this record, which the checks at the end
    // confirm.
    EXPECT_TRUE(own.createFunctionOnce("status", echoCount, 0, TINYDB_FUNC_DESCRIPTION, "text", TINYDB_FUNC_MIN_ARGS,
                                       2, TINYDB_FUNC_END));
    const struct {
        const char* name;
        tinydb_function_callback callback;
        bool added;
    } cases[] = {
        {"status", echoCount, false},
        {"status", secondEcho, true},
        {"other", echoCount, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(own.createFunctionOnce(c.name, c.callback, 0, TINYDB_FUNC_END), c.added) << c.name;
    EXPECT_EQ(own.functions().size(), 3u);
    const TinydbFunction& first = own.functions().front();
    EXPECT_STREQ(first.description, "text");
    EXPECT_EQ(first.minArgs, 2);
}

// The server's client threads call functions at once; the function list and the database
// are only read.
TEST_F(Functions, ConcurrentCalls)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads make 200 calls each, picking FuncList, connect or fails by (i + t) % 3; for
    // example t = 1, i = 0 gives connect. All rights and two arguments let connect succeed.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            tinydb_client_session session = sessionWith(~0u);
            char arg[] = "x";
            char* args[] = {arg, arg};
            for (int i = 0; i < 200; ++i) {
                tinydb_result* result = nullptr;
                const char* name = (i + t) % 3 == 0 ? "FuncList" : ((i + t) % 3 == 1 ? "connect" : "fails");
                const int code = tinydb_call_function(name, 2, args, &session, &result);
                // Only "fails" starts with lowercase "fa" and expects 207; FuncList and connect
                // expect 0.
                if (code != (name[0] == 'f' && name[1] == 'a' ? 207 : 0))
                    ++failures;
                tinydb_result_free(result);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}
