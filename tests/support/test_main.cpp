// GoogleTest entry point shared by every test binary.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    // A peer closing a socket must show up as EPIPE, never kill the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
