#include "utils/fs/dynlib.h"

#include <dlfcn.h>

namespace zanto::tiny {

void* dllOpen(const char* path, int flags)
{
    return dlopen(path, flags);
}

void* dllSym(void* lib, const char* name)
{
    // A null handle would mean the global scope to glibc; it means no library here.
    if (lib == nullptr || name == nullptr) return nullptr;
    return dlsym(lib, name);
}

int dllClose(void* lib)
{
    if (lib == nullptr) return -1;
    return dlclose(lib);
}

const char* dllError()
{
    return dlerror();
}

bool checkDLL(void* lib)
{
    return lib != nullptr;
}

bool checkSymbol(void* sym)
{
    return sym != nullptr;
}

} // namespace zanto::tiny
