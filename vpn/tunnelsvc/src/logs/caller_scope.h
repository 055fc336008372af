// Whose call the lines logged on this thread come from. The RPC server opens a scope on a
// client's thread for each call it serves there (and for the session's start and end), naming
// the uid that owns the client's socket; the log pair reads it to bound what one local user's
// calls may write. Outside every scope a line is the service's own.
#pragma once

#include <cstdint>

namespace vpncmgr {

class CallerScope {
public:
    // current() outside every scope.
    static constexpr int64_t kNoCaller = INT64_MIN;

    // Scopes nest: the inner one names the caller until it ends.
    explicit CallerScope(int64_t uid) : previous(caller) { caller = uid; }
    ~CallerScope() { caller = previous; }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

    // The uid of the caller the calling thread serves, or kNoCaller.
    static int64_t current() { return caller; }

private:
    static inline thread_local int64_t caller = kNoCaller;
    int64_t previous;
};

} // namespace vpncmgr
