/*
 * Tests UnlimitedTLS for per-thread isolation, key uniqueness, the exit handler, and a thread that
 * outlives its map.
 */
#include "utils/thread/unlimited_tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

using zanto::tiny::UnlimitedTLS;
using zanto::tiny::uniqueThreadKey;

namespace {

// Each of the eight threads sees null first, then its own value on 1000 reads, then null after
// erasing it. The main thread's value is untouched throughout.
TEST(UnlimitedTlsTest, EachThreadSeesOnlyItsOwnValue)
{
    UnlimitedTLS<int> tls;
    int mine = 1;
    EXPECT_EQ(tls.getValue(), nullptr);
    EXPECT_TRUE(tls.setValue(&mine));
    std::vector<int> values(8);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            if (tls.getValue() != nullptr) ++wrong;
            values[i] = i;
            tls.setValue(&values[i]);
            for (int k = 0; k < 1000; ++k)
                if (tls.getValue() != &values[i]) ++wrong;
            tls.setValue(nullptr);
            if (tls.getValue() != nullptr) ++wrong;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(tls.getValue(), &mine);
}

// Keys come from a counter rather than from thread handles, so a thread started after another has
// been joined still gets a new key, and each insert succeeds.
TEST(UnlimitedTlsTest, KeysAreNeverReusedByLaterThreads)
{
    std::set<uint64_t> keys{uniqueThreadKey()};
    for (int i = 0; i < 50; ++i) {
        uint64_t key = 0;
        std::thread([&] { key = uniqueThreadKey(); }).join(); // handles are reused, keys not
        EXPECT_NE(key, 0u);
        EXPECT_TRUE(keys.insert(key).second);
    }
}

// Only the first thread ends holding a value. The second erased its own first, so its exit finds
// no entry and calls nothing.
TEST(UnlimitedTlsTest, AThreadEndingWithAValueHandsItToTheExitHandler)
{
    UnlimitedTLS<int> tls;
    std::vector<int*> handedBack;
    tls.setThreadExitHandler([&](int* v) { handedBack.push_back(v); });
    int held = 5, released = 6;
    std::thread([&] { tls.setValue(&held); }).join();
    std::thread([&] {
        tls.setValue(&released);
        tls.setValue(nullptr);
    }).join();
    ASSERT_EQ(handedBack.size(), 1u);
    EXPECT_EQ(handedBack[0], &held);
    // A later thread does not inherit the ended thread's value.
    int* seen = &released;
    std::thread([&] { seen = tls.getValue(); }).join();
    EXPECT_EQ(seen, nullptr);
}

// The map is destroyed while the thread still holds a value. At the thread's exit the weak lock
// fails, or the state is no longer alive, so the handler never runs.
TEST(UnlimitedTlsTest, ThreadOutlivingTheMapEndsQuietly)
{
    int handled = 0;
    int value = 1;
    std::promise<void> set, go;
    std::thread t;
    {
        UnlimitedTLS<int> tls;
        tls.setThreadExitHandler([&](int*) { ++handled; });
        t = std::thread([&, goSignal = go.get_future()]() mutable {
            tls.setValue(&value);
            set.set_value();
            goSignal.wait();
        });
        set.get_future().wait();
    }
    go.set_value();
    t.join();
    EXPECT_EQ(handled, 0);
}

} // namespace
