/*
 * Gives each thread a process-unique key and a thread_local list of the states it stored values
 * in. When the thread ends, the list's destructor erases the thread's entries and passes each
 * value to that state's exit handler. The states are held weakly, so a state already freed is
 * skipped.
 */
#include "utils/thread/unlimited_tls.h"

#include <atomic>
#include <vector>

namespace zanto::tiny {

uint64_t uniqueThreadKey()
{
    static std::atomic<uint64_t> next{1};
    // Taken on the thread's first call. The counter starts at 1, so no key is 0.
    thread_local const uint64_t key = next.fetch_add(1, std::memory_order_relaxed);
    return key;
}

namespace detail {

namespace {

// The states a thread has stored values in; visited when the thread ends.
struct ThreadExitWatch {
    std::vector<std::weak_ptr<UnlimitedTlsState>> states;

    ~ThreadExitWatch()
    {
        const uint64_t key = uniqueThreadKey();
        for (auto& weak : states) {
            std::shared_ptr<UnlimitedTlsState> state = weak.lock();
            if (!state) continue;
            state->lock.writeLock();
            void* value = nullptr;
            if (state->alive) {
                auto it = state->values.find(key);
                if (it != state->values.end()) {
                    value = it->second;
                    state->values.erase(it);
                }
            }
            // The handler is copied under the lock and called only after unlock, so it runs
            // without the state's lock held.
            std::function<void(void*)> handler = state->onThreadExit;
            state->lock.unlock();
            if (value && handler) handler(value);
        }
    }
};

} // namespace

void watchThreadExit(const std::shared_ptr<UnlimitedTlsState>& state)
{
    thread_local ThreadExitWatch watch;
    // Returns when the state is already listed. Expired entries are dropped along the way, so the
    // list does not grow with dead states.
    for (auto it = watch.states.begin(); it != watch.states.end();) {
        std::shared_ptr<UnlimitedTlsState> existing = it->lock();
        if (existing == state) return;
        if (!existing)
            it = watch.states.erase(it);
        else
            ++it;
    }
    watch.states.push_back(state);
}

} // namespace detail

} // namespace zanto::tiny
