/*
 * Wraps POSIX thread-specific keys: a slot is a heap cell holding a key made without a destructor,
 * so values left in it are not freed when a thread ends.
 */
#include "utils/thread/ztls.h"

#include <new>

namespace zanto::tiny {

ZTlsSlot zTlsAlloc()
{
    auto* key = new (std::nothrow) pthread_key_t;
    if (!key) return nullptr;
    if (pthread_key_create(key, nullptr) != 0) {
        delete key;
        return nullptr;
    }
    return key;
}

bool zTlsFree(ZTlsSlot slot)
{
    if (!slot || pthread_key_delete(*slot) != 0) return false;
    delete slot;
    return true;
}

void* zTlsGetValue(ZTlsSlot slot)
{
    return pthread_getspecific(*slot);
}

bool zTlsSetValue(ZTlsSlot slot, void* value)
{
    return pthread_setspecific(*slot, value) == 0;
}

} // namespace zanto::tiny
