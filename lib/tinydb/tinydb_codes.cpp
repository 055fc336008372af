/*
 * Maps value type codes and result codes to fixed texts through two constant tables and one linear
 * search that both public functions share. Each function returns a pointer to a string literal, so
 * the caller frees nothing and the text stays valid for the whole program; a code missing from its
 * table yields "UNKNOWN".
 */
#include "tinydb/tinydb_codes.h"

#include <cstddef>

namespace {

struct CodeText {
    int code;
    const char* text;
};

// Searched from the top; the order is the one clients have always seen.
constexpr CodeText kTypeNames[] = {
    {0, "VOID"},  {1, "STRING"}, {7, "PORT"},   {2, "INT"},    {3, "INT64"},
    {4, "IPADDR"}, {5, "PWD"},   {6, "BINARY"}, {8, "IDLIST"}, {9, "IP6ADDR"},
};

// Result code texts in ascending code order; lookup reads rows in this order, so if a code ever
// appeared twice, the first row would win.
constexpr CodeText kErrorTexts[] = {
    {0, "operation completed successfully"},
    {100, "system memory allocation failed"},
    {101, "system socket or network error"},
    {102, "system error"},
    {103, "OpenSSL error"},
    {200, "database access denied"},
    {201, "database table not found"},
    {202, "database table column not found"},
    {203, "database table duplicate key"},
    {204, "database table size limit exceeded"},
    {205, "database table string size limit exceeded"},
    {206, "database invalid password format"},
    {207, "database wrong request"},
    {208, "database hook modification failed"},
    {209, "database callback modification failed"},
    {210, "database reference modification failed"},
    {300, "function call access denied"},
    {301, "function not found"},
    {302, "function called with invalid parameters"},
    {400, "SQL query parse error"},
    {401, "SQL query illegal"},
    {402, "SQL buffer is small or inproper size"},
    {500, "cannot open configuration XML file"},
    {501, "cannot parse configuration XML file"},
    {502, "cannot write configuration to XML file"},
    {503, "cannot parse configuration XML file, it is empty"},
    {600, "DB server problem with encryption key"},
    {601, "DB server cannot accept more connections"},
    {602, "DB server is already running"},
    {603, "DB server is already stopped"},
    {604, "DB server could be man-in-the-middle"},
    {700, "client incompatible with server"},
    {701, "client cannot open more connections"},
    {702, "client authentication failed"},
    {703, "client timed out while opening \"known_hosts.cfg\""},
    {800, "LDAP server not available"},
    {801, "LDAP operation failed. Check that you have installed Corvane properly."},
    {802, "LDAP map not configured for this operation"},
};

// N is deduced from the array, so a row added to either table is found with no other change. An
// unlisted code, for example type 10 or result 104, ends the loop and gets the literal "UNKNOWN".
template <size_t N> const char* lookup(const CodeText (&table)[N], int code)
{
    for (const CodeText& row : table) {
        if (row.code == code)
            return row.text;
    }
    return "UNKNOWN";
}

} // namespace

const char* tinydb_type_desc(int type) { return lookup(kTypeNames, type); }

const char* tinydb_error_desc(int code) { return lookup(kErrorTexts, code); }
