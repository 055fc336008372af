/*
 * Checks that a plain CallbackLogging drops messages, and that each log overload reaches its own
 * vlog override with its level, flags, format pointer and formatted text.
 */
#include "utils/base/callback_logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zanto::utils {
namespace {

// Records which vlog form was reached and the formatted text.
class RecordingLog : public CallbackLogging {
public:
    void vlog(int level, const char* fmt, va_list args) override
    {
        plainCalls++;
        // The -1 marks the form without flags, so lastFlags shows which form ran.
        record(level, -1, fmt, args);
    }
    void vlog(int level, int flags, const char* fmt, va_list args) override
    {
        flagCalls++;
        record(level, flags, fmt, args);
    }

    int plainCalls = 0;
    int flagCalls = 0;
    int lastLevel = -1;
    int lastFlags = -1;
    const char* lastFormat = nullptr;
    std::string text;

private:
    void record(int level, int flags, const char* fmt, va_list args)
    {
        lastLevel = level;
        lastFlags = flags;
        lastFormat = fmt;
        char buf[256];
        // Messages longer than 255 characters are cut off; the va_list is used once, as each call
        // permits.
        vsnprintf(buf, sizeof buf, fmt, args);
        text = buf;
    }
};

TEST(CallbackLogging, PlainBaseDiscardsMessages)
{
    CallbackLogging sink;
    EXPECT_TRUE(sink.dbgEnabled());
    // Nothing is recorded here; the test passes when both forms return.
    sink.log(4, 0, "Generating DHParams=%zubits.", static_cast<size_t>(1024));
    sink.log(5, "failure %s", "text");
}

TEST(CallbackLogging, EachLogFormReachesItsOwnVlog)
{
    RecordingLog host;
    CallbackLogging* sink = &host;
    static const char fmt[] = "connect %s:%d failed";

    sink->log(5, 0, fmt, "h", 80);
    EXPECT_EQ(host.flagCalls, 1);
    EXPECT_EQ(host.plainCalls, 0);
    EXPECT_EQ(host.lastLevel, 5);
    EXPECT_EQ(host.lastFlags, 0);
    // Comparing pointers shows that the format reaches vlog as passed.
    EXPECT_EQ(host.lastFormat, fmt);
    EXPECT_EQ(host.text, "connect h:80 failed");

    sink->log(4, "detail %d", 7);
    EXPECT_EQ(host.plainCalls, 1);
    EXPECT_EQ(host.flagCalls, 1);
    EXPECT_EQ(host.lastLevel, 4);
    EXPECT_EQ(host.text, "detail 7");
}

} // namespace
} // namespace zanto::utils
