// Thread-local slots: one value per thread under a POSIX key, null until set.
#pragma once

#include <pthread.h>

namespace zanto::tiny {

using ZTlsSlot = pthread_key_t*;

// A new slot; null when no key can be made.
ZTlsSlot zTlsAlloc();
// Deletes the key; the slot stays usable when that fails.
bool zTlsFree(ZTlsSlot slot);
void* zTlsGetValue(ZTlsSlot slot);
bool zTlsSetValue(ZTlsSlot slot, void* value);

} // namespace zanto::tiny
