// GoogleTest entry point shared by every test binary.
#include "slowdown.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    // A peer closing a socket must show up as EPIPE, never kill the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    if (const zt::test::SlowdownSetting setting = zt::test::slowdownSetting(); !setting.error.empty()) {
        std::fprintf(stderr, "%s\n", setting.error.c_str());
        return 2;
    }
    // The Python peers and scripts a test starts stretch their bounds as the test does.
    ::setenv("ZT_SANITIZER_SLOWDOWN", std::to_string(ZT_SANITIZER_SLOWDOWN).c_str(), 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
