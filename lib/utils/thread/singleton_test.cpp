/*
 * Tests SingletonFactory mostly with NoDestroy, so each test can clear the static instance itself
 * through internalDestroyInstance. The death tests run the exit-time behaviour of each policy in a
 * child process and match its standard error.
 */
#include "utils/thread/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using zanto::utils::DestroyAtExit;
using zanto::utils::NoDestroy;
using zanto::utils::SingletonFactory;

struct Counted {
    // Atomic, because all the racing threads may run the constructor at the same time.
    static inline std::atomic<int> constructed{0};
    Counted()
    {
        ++constructed;
        // Widen the window in which other threads may try to create a second instance.
        std::this_thread::yield();
    }
};

// The latch releases all 16 threads together. The second check made under the lock lets just one
// of them construct, and every thread gets the same pointer.
TEST(SingletonTest, RacingFirstCallsConstructOnce)
{
    using Factory = SingletonFactory<Counted, NoDestroy>;
    // The instance is static for each template instantiation, so a repeated run of this test would
    // otherwise find the object made before.
    Factory::internalDestroyInstance(); // a fresh start when the test is repeated
    Counted::constructed = 0;
    constexpr int kThreads = 16;
    std::latch ready(kThreads);
    std::vector<Counted*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            seen[i] = Factory::getInstance();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Counted::constructed, 1);
    for (Counted* p : seen)
        EXPECT_EQ(p, seen[0]);
}

// The first construction throws. The pointer is stored only after new T() returns, so nothing is
// stored and the next call constructs again.
struct FailsOnce {
    static inline bool fail = true;
    FailsOnce()
    {
        if (fail) {
            fail = false;
            throw std::runtime_error("not yet");
        }
    }
};

TEST(SingletonTest, ThrowingConstructorLeavesNoInstance)
{
    using Factory = SingletonFactory<FailsOnce, NoDestroy>;
    Factory::internalDestroyInstance();
    FailsOnce::fail = true;
    EXPECT_THROW(Factory::getInstance(), std::runtime_error);
    FailsOnce* made = Factory::getInstance();
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(Factory::getInstance(), made);
}

struct Recreated {
    static inline int alive = 0;
    Recreated() { ++alive; }
    ~Recreated() { --alive; }
};

TEST(SingletonTest, DestroyedInstanceIsMadeAgainOnNextUse)
{
    using Factory = SingletonFactory<Recreated, NoDestroy>;
    // The exchange gives null here, and deleting null does nothing.
    Factory::internalDestroyInstance(); // nothing to destroy yet
    EXPECT_EQ(Recreated::alive, 0);
    Factory::getInstance();
    EXPECT_EQ(Recreated::alive, 1);
    Factory::internalDestroyInstance();
    EXPECT_EQ(Recreated::alive, 0);
    EXPECT_NE(Factory::getInstance(), nullptr);
    EXPECT_EQ(Recreated::alive, 1);
    Factory::internalDestroyInstance();
}

// Reports its destruction on standard error, where the death test reads it.
template <int N> struct ReportsDestruction {
    // A different N gives each test its own instantiation, and so its own instance and lock.
    ~ReportsDestruction() { std::fputs("destroyed\n", stderr); }
};

// The second getInstance finds the existing object, so destruction is registered only once.
// std::exit then runs the atexit handlers, which prints "destroyed" after "leaving".
template <class Policy, int N> void useTwiceAndExit()
{
    SingletonFactory<ReportsDestruction<N>, Policy>::getInstance();
    SingletonFactory<ReportsDestruction<N>, Policy>::getInstance();
    std::fputs("leaving\n", stderr);
    std::exit(0);
}

TEST(SingletonDeathTest, DestroyAtExitRunsTheDestructorOnceAtExit)
{
    // The threadsafe style runs the child as a new execution of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((useTwiceAndExit<DestroyAtExit, 1>()), ::testing::ExitedWithCode(0),
                "^leaving\ndestroyed\n$");
}

TEST(SingletonDeathTest, NoDestroyNeverRunsTheDestructor)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // NoDestroy registers nothing, so only "leaving" may appear.
    EXPECT_EXIT((useTwiceAndExit<NoDestroy, 2>()), ::testing::ExitedWithCode(0), "^leaving\n$");
}

} // namespace
