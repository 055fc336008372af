// Text forms of result cells as they travel in replies (INT and INT64 in machine order,
// IPADDR and PORT in network order, texts with their NUL, IDLIST as length-prefixed entries
// closed by a 0 word). None of these functions writes past outSize.
#pragma once

#include <cstddef>

// The text of a cell. outSize 0: the buffer size needed (nothing written). Otherwise the
// bytes written with the NUL, or 0 (and out emptied) when the type is VOID or unknown or the
// text does not fit. INT, INT64, IPADDR and PORT texts are cut to the buffer instead.
// cellLength is read for BINARY only.
size_t tinydb_val2str(int type, char* out, size_t outSize, const unsigned char* cell, size_t cellLength);
// The identifiers of an IDLIST cell joined by `separator`; sizes as tinydb_val2str.
size_t tinydb_val2idlist(char* out, size_t outSize, const unsigned char* cell, char separator);
// IDLIST cell bytes from identifiers separated by `separator`. outSize 0: the size needed.
// Otherwise the bytes written; entries that do not fit are dropped with all after them,
// and 0 when not even the closing word fits.
size_t tinydb_idlist2val(const char* text, unsigned char* out, size_t outSize, char separator);
