/*
 * Runs DirectRunner and PkexecRunner against small shell scripts written to a temporary directory.
 * The scripts record their arguments and input in files beside themselves, so each test can check
 * what runWithInput passed. The tests also cover each failure path: early exit, a missing program,
 * death by signal and oversized output.
 */
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "tunnelctl/persistent_record.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

namespace {

using tunnelpane::AdminRunResult;

class AdminRunnerTest : public ::testing::Test {
protected:
    // A stand-in tool: a shell script with the body given, mode 0755.
    std::string tool(const std::string& name, const std::string& body)
    {
        const std::string path = dir_.file(name);
        zt::test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    zt::test::TempDir dir_;
};

TEST_F(AdminRunnerTest, DirectRunnerPassesGuardWordAndInputAndReadsAnswer)
{
    // The script writes $* (just the guard word) to args and its standard input to input, then
    // prints OK. One run checks the argument, the input and the output.
    const std::string path = tool("tool", "printf '%s' \"$*\" > \"$(dirname \"$0\")/args\"\n"
                                          "cat > \"$(dirname \"$0\")/input\"\nprintf OK");
    tunnelpane::DirectRunner runner(path);
    const std::string input(1284, 'x');
    const AdminRunResult result = runner.run(input.data(), input.size());
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.inputWritten);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "OK");
    EXPECT_EQ(zt::test::readFile(dir_.file("args")), tunnelctl::kGuardWord);
    EXPECT_EQ(zt::test::readFile(dir_.file("input")), input);
}

TEST_F(AdminRunnerTest, PkexecRunnerRunsToolThroughPkexec)
{
    const std::string fakePkexec = tool("pkexec", "printf '%s' \"$*\" > \"$(dirname \"$0\")/args\"\n"
                                                  "cat > /dev/null\nexit 127");
    // The fake pkexec drains its input and exits 127, pkexec's not-authorised code. Its args file
    // must hold the tool path followed by the guard word.
    tunnelpane::PkexecRunner runner("/usr/local/zanto/vpnclient/tunnelctl", fakePkexec);
    const AdminRunResult result = runner.run("abc", 3);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, tunnelpane::PkexecRunner::kNotAuthorized);
    EXPECT_EQ(zt::test::readFile(dir_.file("args")),
              std::string("/usr/local/zanto/vpnclient/tunnelctl ") + tunnelctl::kGuardWord);
}

TEST_F(AdminRunnerTest, FailuresAreReportedNotFatal)
{
    // A tool that exits without reading: the write fails (no SIGPIPE kills the caller).
    const std::string early = tool("early", "printf 'bye'; exit 3");
    // One mebibyte is more than a pipe normally buffers, so the write is still under way when the
    // script exits, and inputWritten ends up false.
    const std::string big(1 << 20, 'y');
    AdminRunResult result = tunnelpane::DirectRunner(early).run(big.data(), big.size());
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.inputWritten);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "bye");

    result = tunnelpane::DirectRunner(dir_.file("missing")).run("x", 1);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.error, ENOENT);

    // A signal is no exit status; the answer is capped.
    const std::string killed = tool("killed", "cat > /dev/null; head -c 100000 /dev/zero; kill -9 $$");
    result = tunnelpane::DirectRunner(killed).run("x", 1);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_EQ(result.output.size(), 4096u);
}

} // namespace
