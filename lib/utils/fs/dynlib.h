// Thin layer over the dynamic loader, through which optional libraries are bound
// at run time.
#pragma once

namespace zanto::tiny {

// dlopen(path, flags); null on failure (dllError() tells why).
void* dllOpen(const char* path, int flags);
void* dllSym(void* lib, const char* name);
int dllClose(void* lib);
// Text of the last loader failure, or null when there was none since the last call.
const char* dllError();

bool checkDLL(void* lib);
bool checkSymbol(void* sym);

} // namespace zanto::tiny
