// The two answer shapes of the RPC functions and the reading of their number arguments.
//
// Every answer is a result set with flags 3 of one of two shapes:
//   pair:  "result1" (INT), "result2" (INT), one row (code, value);
//   lines: "resultInt" (INT), "resultString" (STRING), rows of (number, text).
// A certificate travels as PEM text, one row per line read back into a 128-byte buffer
// (so a row holds at most 127 bytes: normally one line and its newline).
#pragma once

#include "tinydb/result_set.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdint>

namespace vpncrpc {

constexpr uint32_t kRpcResultFlags = 3;
// Bytes of the buffer a PEM line is read back into (at most one less per row).
constexpr int kPemLineBuffer = 128;

// A pair-shaped set with its one row (a, b) in *result. 0, or 100 when it cannot be made.
int createResult(tinydb_result** result, uint32_t a, uint32_t b);
// A lines-shaped set without rows in *result. 0, or 100.
int createResultE(tinydb_result** result);
// Appends one row (n, text) to a lines-shaped set.
void addLineE(tinydb_result** result, uint32_t n, const char* text);
// The certificate as PEM in a memory buffer the caller frees; null on failure.
BIO* certToMem(X509* cert);
// Appends the certificate's PEM lines to a lines-shaped set: 0, or 102 when it cannot be
// written as PEM.
int addCertToResult(tinydb_result** result, X509* cert);

// Number arguments, read as "%d" and "%u" read them: leading blanks, an optional sign, digits;
// what follows the digits is ignored. False when no digit comes or the value does not fit
// (an identifier with a minus sign does not fit either).
bool scanInt(const char* text, int& value);
bool scanUnsigned(const char* text, uint32_t& value);

} // namespace vpncrpc
