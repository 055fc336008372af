// Per-thread values without a limit on the number of threads: a map from a thread key to a
// pointer, under a reader/writer lock (lookups share it). The map does not own the values.
// Keys are unique for the life of the process (glibc reuses pthread handles), and a thread
// that ends with a value still set hands it to the exit handler, so nothing it held is left
// to the next thread.
#pragma once

#include "utils/thread/zrwmutex.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zanto::tiny {

// The calling thread's key: unique for the process's life, never 0.
uint64_t uniqueThreadKey();

namespace detail {

// The shared state of one UnlimitedTLS, kept alive by the threads' exit records.
struct UnlimitedTlsState {
    ZRwMutex lock;
    std::map<uint64_t, void*> values;
    std::function<void(void*)> onThreadExit; // set before use, read at thread exit
    bool alive = true;                       // false once the owner is gone
};

// Remembers, for the calling thread, a state to visit when the thread ends.
void watchThreadExit(const std::shared_ptr<UnlimitedTlsState>& state);

} // namespace detail

template <class T> class UnlimitedTLS {
public:
    UnlimitedTLS() : state(std::make_shared<detail::UnlimitedTlsState>()) {}
    ~UnlimitedTLS()
    {
        state->lock.writeLock();
        state->alive = false;
        state->values.clear();
        state->lock.unlock();
    }
    UnlimitedTLS(const UnlimitedTLS&) = delete;
    UnlimitedTLS& operator=(const UnlimitedTLS&) = delete;

    // Called on an ending thread with the value it still has (erased first). Set it before
    // any thread stores a value.
    void setThreadExitHandler(std::function<void(T*)> handler)
    {
        state->onThreadExit = [handler](void* v) { handler(static_cast<T*>(v)); };
    }

    // A non-null value is stored for the calling thread (an earlier one is not freed); null
    // erases the thread's entry. Always true.
    bool setValue(T* value)
    {
        const uint64_t key = uniqueThreadKey();
        if (value) detail::watchThreadExit(state);
        state->lock.writeLock();
        if (value)
            state->values[key] = value;
        else
            state->values.erase(key);
        state->lock.unlock();
        return true;
    }

    // The calling thread's value, or null.
    T* getValue() const
    {
        const uint64_t key = uniqueThreadKey();
        state->lock.readLock();
        auto it = state->values.find(key);
        T* value = it == state->values.end() ? nullptr : static_cast<T*>(it->second);
        state->lock.unlock();
        return value;
    }

private:
    std::shared_ptr<detail::UnlimitedTlsState> state;
};

} // namespace zanto::tiny
