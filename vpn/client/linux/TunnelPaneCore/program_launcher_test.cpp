// The launcher starts a program of the installation directory in a session of its own and
// refuses anything that is not a plain program name.
#include "client/linux/TunnelPaneCore/program_launcher.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(SpawnLauncher, StartsTheNamedProgramInANewSession)
{
    zt::test::TempDir directory;
    const std::string record = directory.file("record");
    // The script writes its session id and the parent's; a new session has its own.
    zt::test::writeFile(directory.file("TunnelWatch"),
                        "#!/bin/sh\nps -o sid= -p $$ | tr -d ' ' > '" + record + ".tmp'\n"
                        "mv '" + record + ".tmp' '" + record + "'\n");
    ::chmod(directory.file("TunnelWatch").c_str(), 0755);

    tunnelpane::SpawnLauncher launcher(directory.path());
    ASSERT_TRUE(launcher.launch("TunnelWatch"));
    launcher.waitForStarted();
    ASSERT_TRUE(zt::test::pathExists(record));
    const std::string sid = zt::test::readFile(record);
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));

    EXPECT_FALSE(launcher.launch("TunnelMenu")); // not installed
    for (const char* name : {"", "../TunnelWatch", "/bin/true", ".", ".."})
        EXPECT_FALSE(launcher.launch(name)) << name;
}

// True when no child of this process is left a zombie within the time (the reaping is the
// launcher's own; WNOWAIT only looks).
bool noZombieChildWithin(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A program that ends is reaped without another start or the launcher's end: three starts and
// ends leave no zombie behind.
TEST(SpawnLauncher, ProgramsThatEndAreReapedAtOnce)
{
    zt::test::TempDir directory;
    const std::string fifo = directory.file("ended");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The program holds the FIFO open until it exits: the end of its data is its end.
    zt::test::writeFile(directory.file("TunnelMenu"), "#!/bin/sh\nexec 3>'" + fifo + "'\nexit 0\n");
    ::chmod(directory.file("TunnelMenu").c_str(), 0755);

    tunnelpane::SpawnLauncher launcher(directory.path());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(launcher.launch("TunnelMenu"));
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        char byte;
        while (::read(reader, &byte, 1) > 0) {
        }
        ::close(reader);
        EXPECT_TRUE(noZombieChildWithin(zt::test::scaled(std::chrono::seconds(10)))) << "round " << round;
    }
}

} // namespace
