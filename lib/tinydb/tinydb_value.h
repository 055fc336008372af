// tinydb_value: one typed value of the configuration database (a variable, a column default,
// a result cell or a change). The value does not know its type: its owner keeps the type and
// passes it to every operation that depends on it, and calls free(type) before dropping the
// value, since the destructor releases nothing. Texts of up to 15 characters live inline.
#pragma once

#include "tinydb/tinydb_codes.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One node of an identifier list; the empty list is a null pointer. Nodes and texts are
// allocated with the C allocator (see query_blocks.h for the list operations).
struct var_idlist {
    char* str;
    var_idlist* next;
};

class tinydb_value {
public:
    static constexpr size_t kInlineTextSize = 16; // 15 characters and the NUL

    tinydb_value() : text{} {}
    virtual ~tinydb_value() = default; // releases nothing: the owner calls free(type)
    // Copies would share heap parts; owners copy by type with copy_value.
    tinydb_value(const tinydb_value&) = delete;
    tinydb_value& operator=(const tinydb_value&) = delete;

    // Releases the heap part that `type` says the value holds, then reset().
    virtual void free(int type);
    // All storage to zero without releasing anything: INT 0, "", empty block, empty list.
    virtual void reset();
    // Converts the text form to `type`. False when the text is refused (an IPv4 or IPv6
    // address the system does not accept, or an unknown type code): the value is unchanged.
    virtual bool setVoid(int type, const char* text);
    // As setVoid, but an IDLIST keeps its entries and the text's identifiers are added.
    virtual bool addVoid(int type, const char* text);
    bool setVoid(int type, const char* text, bool add);

    // The text of a STRING, PWD or VOID value; never null.
    virtual const char* getString() const;
    virtual void setString(const char* text);
    // Stores the stored-format text as given; scrambling is scramblePassword's job.
    virtual void setPwd(const char* text);
    virtual void setBinary(const unsigned char* data, size_t length);
    // Pairs of hex digits (not validated); a final odd character is ignored.
    virtual void setBinaryString(const char* hex);
    // Frees the value's list and keeps a deep copy of `list`.
    virtual void setIdList(const var_idlist* list);
    // Re-encodes the value's password text for `cipher`, given the previously stored form.
    // True and the new stored form in the value, or false and the value unchanged.
    virtual bool scramblePassword(const std::string& storedOld, const std::string& cipher);

    // Storage by type. IPADDR and PORT are kept in network byte order.
    union {
        uint64_t int64Value;   // INT64
        uint32_t intValue;     // INT, IPADDR
        uint16_t portValue;    // PORT
        in6_addr ip6Value;     // IP6ADDR
        var_idlist* idList;    // IDLIST (owned)
        struct {
            size_t length;
            unsigned char* data; // owned; null for length 0
        } binary;              // BINARY
        struct {
            char* heap;                   // owned copy of a text longer than 15 characters
            char inlined[kInlineTextSize]; // shorter texts, used while heap is null
        } text;                // STRING, PWD, VOID
    };

private:
    void releaseText();
};

// C forms of getString and setString.
const char* value_get_string(const tinydb_value* value);
void value_set_string(tinydb_value* value, const char* text);

// Copies by type; with `from` null, frees `to` for that type.
void copy_value(int type, tinydb_value* to, const tinydb_value* from);
// Below 0, 0 or above 0 by the type's order (PWD, IDLIST and VOID always compare equal).
int tinydb_compare_values(int type, const tinydb_value* a, const tinydb_value* b);

// The text after a leading "NUL:", or "" (static) for any other stored form.
const char* tinydb_extract_password(const char* stored);
bool tinydb_extract_password(const std::string& stored, std::string& plain);

namespace zanto::tinydb {

// Comparison operator texts of conditions; a null operator answers false.
bool isNotEqual(const char* op);      // exactly "!="
bool isNotLike(const char* op);       // "NOT LIKE", any case
bool isCmpNegative(const char* op);   // either of the two above
bool isCmpPositive(const char* op);   // exactly "=", or "LIKE" in any case
bool isMatch(bool matched, const char* op); // inverted only for exactly "!="

} // namespace zanto::tinydb

// Logs the current system error of a failed IPv6 text conversion through tinydb_log.
void logIp6AddrConversionError();
