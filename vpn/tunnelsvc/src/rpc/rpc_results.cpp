/*
 * Builds the answers of the RPC functions as database result sets and reads their number
 * arguments. createResult makes a finished pair set. createResultE makes an empty lines set that
 * addLineE then fills row by row. addCertToResult writes a certificate as PEM into a memory buffer
 * from certToMem and appends one row per line read back. scanInt and scanUnsigned share one digit
 * reader built on strtoll and differ only in sign and range.
 */
#include "tunnelsvc/src/rpc/rpc_results.h"

#include "tinydb/tinydb_codes.h"

#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

namespace vpncrpc {

using zanto::tinydb::TINYDB_ERR_MEMORY;
using zanto::tinydb::TINYDB_ERR_SYSTEM;
using zanto::tinydb::TINYDB_INT;
using zanto::tinydb::TINYDB_STRING;

namespace {

tinydb_result* newResult()
{
    // A std::bad_alloc from making the set becomes null, which the callers report as
    // TINYDB_ERR_MEMORY.
    try {
        return tinydb_result_new(kRpcResultFlags);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Blanks, then an optional sign and at least one digit; *end after the digits.
bool scanDigits(const char* text, bool allowMinus, long long& value)
{
    if (text == nullptr)
        return false;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char* digits = p;
    // The sign is skipped only to check that a digit follows, and p keeps pointing at it so
    // strtoll still sees it. "+-1" fails here.
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (!isdigit(static_cast<unsigned char>(*digits)))
        return false;
    // A minus is refused for unsigned reads, so "-5" fails there though strtoll would read it.
    if (*p == '-' && !allowMinus)
        return false;
    // errno is cleared because strtoll only sets it on overflow. "99999999999999999999999" sets
    // ERANGE and is refused, while the unused end lets "12abc" read as 12.
    errno = 0;
    char* end = nullptr;
    value = strtoll(p, &end, 10);
    return errno != ERANGE;
}

} // namespace

int createResult(tinydb_result** result, uint32_t a, uint32_t b)
{
    *result = newResult();
    if (*result == nullptr)
        return TINYDB_ERR_MEMORY;
    tinydb_result_header(*result, "result1", TINYDB_INT, 0);
    tinydb_result_header(*result, "result2", TINYDB_INT, 0);
    tinydb_result_row_start(*result, TINYDB_ROW_END);
    tinydb_result_int(*result, a);
    tinydb_result_int(*result, b);
    return 0;
}

int createResultE(tinydb_result** result)
{
    *result = newResult();
    if (*result == nullptr)
        return TINYDB_ERR_MEMORY;
    tinydb_result_header(*result, "resultInt", TINYDB_INT, 0);
    tinydb_result_header(*result, "resultString", TINYDB_STRING, 0);
    return 0;
}

// There is no check on *result: the set must come from a successful createResultE, and each call
// adds exactly one row.
void addLineE(tinydb_result** result, uint32_t n, const char* text)
{
    tinydb_result_row_start(*result, TINYDB_ROW_END);
    tinydb_result_int(*result, n);
    tinydb_result_string(*result, text);
}

BIO* certToMem(X509* cert)
{
    if (cert == nullptr)
        return nullptr;
    BIO* pem = BIO_new(BIO_s_mem());
    if (pem == nullptr)
        return nullptr;
    // PEM_write_bio_X509 answers 1 on success. On failure the buffer is freed here, so a null
    // answer leaves the caller nothing to free.
    if (PEM_write_bio_X509(pem, cert) != 1) {
        BIO_free(pem);
        return nullptr;
    }
    return pem;
}

int addCertToResult(tinydb_result** result, X509* cert)
{
    BIO* pem = certToMem(cert);
    if (pem == nullptr)
        return TINYDB_ERR_SYSTEM;
    char line[kPemLineBuffer];
    int got = 0;
    // BIO_gets stops after a newline or one byte short of the buffer, so a line longer than 127
    // bytes spreads over several rows. got is the byte count and becomes the row's number.
    while ((got = BIO_gets(pem, line, sizeof(line))) > 0)
        addLineE(result, static_cast<uint32_t>(got), line);
    BIO_free(pem);
    return 0;
}

bool scanInt(const char* text, int& value)
{
    long long read = 0;
    // The range check refuses "2147483648" for int, while "-2147483648" fits.
    if (!scanDigits(text, true, read) || read < INT_MIN || read > INT_MAX)
        return false;
    value = static_cast<int>(read);
    return true;
}

bool scanUnsigned(const char* text, uint32_t& value)
{
    long long read = 0;
    // Negatives were already refused by scanDigits, so only the top bound is checked: "4294967295"
    // fits and "4294967296" does not.
    if (!scanDigits(text, false, read) || read > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(read);
    return true;
}

} // namespace vpncrpc
