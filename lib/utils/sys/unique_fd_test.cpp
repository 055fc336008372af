/*
 * Checks that UniqueFd closes what it owns exactly when it is overwritten by a move or goes out of
 * scope, leaves errno untouched across that close, and gives a descriptor up unclosed on
 * release(). Each owned descriptor is opened on /dev/null.
 */
#include "utils/sys/unique_fd.h"

#include <cerrno>
#include <fcntl.h>

#include <gtest/gtest.h>

namespace {

bool isOpen(int fd)
{
    // F_GETFD fails on a descriptor that is not open, so -1 here means closed.
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesOnceAndHandsOverOnRelease)
{
    const int first = openNull();
    const int second = openNull();
    {
        zanto::utils::UniqueFd owner(first);
        zanto::utils::UniqueFd moved(std::move(owner));
        // A moved-from owner holds -1, so its destructor closes nothing.
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), first);

        // Assigning over an owner closes what it held; errno survives the close.
        zanto::utils::UniqueFd other(second);
        errno = ENOSPC;
        moved = std::move(other);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_FALSE(isOpen(first));
        EXPECT_TRUE(isOpen(second));
    }
    EXPECT_FALSE(isOpen(second));

    const int third = openNull();
    int handedOver;
    {
        zanto::utils::UniqueFd owner(third);
        handedOver = owner.release();
    }
    EXPECT_EQ(handedOver, third);
    EXPECT_TRUE(isOpen(third));
    ::close(third);
}

} // namespace
