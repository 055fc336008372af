// The iconv entry points that the charset code binds at run time from libzticonv.so.2.
// They follow POSIX iconv_open/iconv/iconv_close, with three guarantees that glibc's
// iconv does not give on its own:
//  - a target name ending in "//IGNORE" drops characters that the target cannot hold,
//    counts each as an irreversible conversion and goes on; only truly invalid input
//    stops the conversion with EILSEQ;
//  - an empty charset name means UTF-8, whatever the process locale;
//  - results, errno values and pointer/count updates are exactly those of POSIX iconv.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* zticonv_open(const char* tocode, const char* fromcode);
size_t zticonv(void* cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft);
int zticonv_close(void* cd);

#ifdef __cplusplus
}
#endif
