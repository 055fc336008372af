// Holds the reader level of a reader/writer lock for one scope (ZCommonGuard takes the writer
// level).
#pragma once

#include "utils/thread/zrwmutex.h"

namespace vpn {

class ReadGuard {
public:
    explicit ReadGuard(zanto::tiny::ZRwMutex& lock) : lock_(lock) { lock_.readLock(); }
    ~ReadGuard() { lock_.unlock(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    zanto::tiny::ZRwMutex& lock_;
};

} // namespace vpn
