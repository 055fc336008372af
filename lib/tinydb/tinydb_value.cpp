/*
 * Implements typed value storage: short texts kept inline and longer ones on the heap, conversion
 * from text for each type code, deep copies, type-aware ordering, extraction of the stored
 * password form, and checks on condition operator texts. The owner passes the type to each call.
 * setVoid sends text to the matching setter, copy_value and tinydb_compare_values switch on the
 * same codes, and free releases only the heap part that the type names before zeroing the storage.
 */
#include "tinydb/tinydb_value.h"

#include "tinydb/password_ciphers.h"
#include "tinydb/query_blocks.h"
#include "tinydb/tinydb_global.h"
#include "utils/base/hex.h"
#include "utils/net/ip6addr.h"
#include "utils/sys/format_error.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using namespace zanto::tinydb;

namespace {

char* duplicateText(const char* text)
{
    char* copy = strdup(text);
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// Comparing instead of subtracting avoids unsigned wraparound: with uint32 values, 1 - 2 would
// come out as a large positive number.
template <class T> int compareNumbers(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

} // namespace

void tinydb_value::releaseText()
{
    std::free(text.heap);
    text.heap = nullptr;
}

void tinydb_value::free(int type)
{
    switch (type) {
    // VOID shares the text storage with STRING and PWD, so its heap text must be released too.
    case TINYDB_VOID:
    case TINYDB_STRING:
    case TINYDB_PWD:
        std::free(text.heap);
        break;
    case TINYDB_BINARY:
        std::free(binary.data);
        break;
    case TINYDB_IDLIST:
        tinydb_idlist_free(idList);
        break;
    default:
        break;
    }
    // After the release, the zeroed storage makes heap pointers read as null, so a second
    // free(type) does nothing.
    reset();
}

void tinydb_value::reset() { text = {}; }

bool tinydb_value::setVoid(int type, const char* value) { return setVoid(type, value, false); }

bool tinydb_value::addVoid(int type, const char* value) { return setVoid(type, value, true); }

bool tinydb_value::setVoid(int type, const char* value, bool add)
{
    // A null text is converted exactly like an empty one.
    if (!value)
        value = "";
    switch (type) {
    case TINYDB_VOID:
        return true;
    case TINYDB_STRING:
        setString(value);
        return true;
    case TINYDB_PWD:
        setPwd(value);
        return true;
    case TINYDB_BINARY:
        setBinaryString(value);
        return true;
    case TINYDB_INT:
        // Parsing stops at the first character that is not a digit: "12x" stores 12, and text with
        // no leading digits stores 0.
        intValue = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        return true;
    case TINYDB_INT64:
        int64Value = std::strtoull(value, nullptr, 10);
        return true;
    case TINYDB_IPADDR: {
        // A refused text is an error: the value keeps what it held.
        in_addr address{};
        if (inet_pton(AF_INET, value, &address) != 1)
            return false;
        intValue = address.s_addr;
        return true;
    }
    case TINYDB_PORT:
        // The cast keeps only the low 16 bits, so 65536 stores 0; the value is kept in network
        // byte order.
        portValue = htons(static_cast<uint16_t>(std::atoi(value)));
        return true;
    case TINYDB_IDLIST: {
        if (!add) {
            tinydb_idlist_free(idList);
            idList = nullptr;
        }
        std::string segment;
        // The text is split at every comma, and each segment is handed on, even an empty one:
        // "a,,b" gives "a", "" and "b", and "" gives one empty segment.
        for (const char* p = value;; ++p) {
            if (*p == ',' || *p == '\0') {
                tinydb_idlist_add(&idList, segment.c_str());
                segment.clear();
                if (*p == '\0')
                    break;
            } else {
                segment.push_back(*p);
            }
        }
        return true;
    }
    case TINYDB_IP6ADDR: {
        zanto::utils::ip6addr address;
        // On failure the system error is logged and ip6Value keeps its earlier value.
        if (!address.fromString(value)) {
            logIp6AddrConversionError();
            return false;
        }
        ip6Value = address.addr;
        return true;
    }
    default:
        return false;
    }
}

const char* tinydb_value::getString() const { return text.heap ? text.heap : text.inlined; }

void tinydb_value::setString(const char* value)
{
    if (!value)
        value = "";
    const size_t length = std::strlen(value);
    // The heap copy is made before the old text is released, so a failed allocation leaves the
    // value unchanged. A text of 15 characters stays inline; one of 16 goes to the heap.
    char* copy = length >= kInlineTextSize ? duplicateText(value) : nullptr;
    releaseText();
    // Zeroing the inline buffer supplies the terminating NUL after the memcpy of exactly length
    // bytes.
    std::memset(text.inlined, 0, sizeof text.inlined);
    if (copy)
        text.heap = copy;
    else
        std::memcpy(text.inlined, value, length);
}

void tinydb_value::setPwd(const char* value) { setString(value); }

void tinydb_value::setBinary(const unsigned char* data, size_t length)
{
    unsigned char* copy = nullptr;
    // A length of 0 stores null data, without allocating.
    if (length > 0) {
        copy = static_cast<unsigned char*>(std::malloc(length));
        if (!copy)
            throw std::bad_alloc();
        std::memcpy(copy, data, length);
    }
    std::free(binary.data);
    binary.data = copy;
    binary.length = length;
}

void tinydb_value::setBinaryString(const char* hex)
{
    // Two hex digits make one byte, so "abc" gives a single byte and the final "c" is ignored.
    const size_t length = hex ? std::strlen(hex) / 2 : 0;
    unsigned char* bytes = nullptr;
    if (length > 0) {
        bytes = static_cast<unsigned char*>(std::malloc(length));
        if (!bytes)
            throw std::bad_alloc();
        zanto::utils::hexesToBytesUnsafe(bytes, hex, length * 2);
    }
    std::free(binary.data);
    binary.data = bytes;
    binary.length = length;
}

void tinydb_value::setIdList(const var_idlist* list)
{
    // The copy is made before the current list is freed, so a list can be set from its own
    // contents.
    var_idlist* copy = tinydb_idlist_copy(list);
    tinydb_idlist_free(idList);
    idList = copy;
}

bool tinydb_value::scramblePassword(const std::string& storedOld, const std::string& cipher)
{
    std::string scrambled;
    // The stored text is replaced only when scrambling succeeds.
    if (!zanto::tinydb::scramblePassword(scrambled, storedOld, getString(), cipher))
        return false;
    setString(scrambled.c_str());
    return true;
}

const char* value_get_string(const tinydb_value* value) { return value->getString(); }

void value_set_string(tinydb_value* value, const char* text) { value->setString(text); }

void copy_value(int type, tinydb_value* to, const tinydb_value* from)
{
    // A null source frees the target for that type.
    if (!from) {
        to->free(type);
        return;
    }
    switch (type) {
    case TINYDB_STRING:
    case TINYDB_PWD:
        to->setString(from->getString());
        break;
    case TINYDB_INT:
    case TINYDB_IPADDR:
        to->intValue = from->intValue;
        break;
    case TINYDB_INT64:
        to->int64Value = from->int64Value;
        break;
    case TINYDB_PORT:
        to->portValue = from->portValue;
        break;
    case TINYDB_IP6ADDR:
        to->ip6Value = from->ip6Value;
        break;
    case TINYDB_BINARY:
        // An empty or null source block clears the target's block.
        if (from->binary.data && from->binary.length > 0) {
            to->setBinary(from->binary.data, from->binary.length);
        } else {
            std::free(to->binary.data);
            to->binary.data = nullptr;
            to->binary.length = 0;
        }
        break;
    case TINYDB_IDLIST:
        to->setIdList(from->idList);
        break;
    default:
        break;
    }
}

int tinydb_compare_values(int type, const tinydb_value* a, const tinydb_value* b)
{
    switch (type) {
    case TINYDB_STRING:
        // The order ignores case, and the result is the raw strcasecmp value rather than -1, 0 or
        // 1.
        return strcasecmp(a->getString(), b->getString());
    case TINYDB_INT:
        return compareNumbers(a->intValue, b->intValue);
    case TINYDB_INT64:
        return compareNumbers(a->int64Value, b->int64Value);
    case TINYDB_IPADDR:
        return compareNumbers(ntohl(a->intValue), ntohl(b->intValue));
    case TINYDB_PORT:
        return compareNumbers(ntohs(a->portValue), ntohs(b->portValue));
    case TINYDB_BINARY:
        // A shorter block always sorts first; blocks of equal length are compared byte by byte.
        if (a->binary.length != b->binary.length)
            return a->binary.length < b->binary.length ? -1 : 1;
        if (a->binary.length == 0)
            return 0;
        return std::memcmp(a->binary.data, b->binary.data, a->binary.length);
    case TINYDB_IP6ADDR: {
        const int order = std::memcmp(&a->ip6Value, &b->ip6Value, sizeof(in6_addr));
        // The memcmp result is reduced to -1, 0 or 1.
        return order == 0 ? 0 : (order < 0 ? -1 : 1);
    }
    default:
        return 0;
    }
}

const char* tinydb_extract_password(const char* stored)
{
    // "NUL:secret" gives "secret"; any other form, or null, gives "".
    if (stored && std::strncmp(stored, "NUL:", 4) == 0)
        return stored + 4;
    return "";
}

bool tinydb_extract_password(const std::string& stored, std::string& plain)
{
    // compare with a count reads no further than the end of the string, so a shorter text such as
    // "NUL" does not match.
    if (stored.compare(0, 4, "NUL:") == 0) {
        plain = stored.substr(4);
        return true;
    }
    plain.clear();
    return false;
}

namespace zanto::tinydb {

bool isNotEqual(const char* op) { return op && std::strcmp(op, "!=") == 0; }

bool isNotLike(const char* op) { return op && strcasecmp(op, "NOT LIKE") == 0; }

bool isCmpNegative(const char* op) { return isNotEqual(op) || isNotLike(op); }

bool isCmpPositive(const char* op) { return op && (std::strcmp(op, "=") == 0 || strcasecmp(op, "LIKE") == 0); }

// Only "!=" inverts the match; "NOT LIKE" passes the match through unchanged.
bool isMatch(bool matched, const char* op) { return isNotEqual(op) ? !matched : matched; }

} // namespace zanto::tinydb

void logIp6AddrConversionError()
{
    // The reason text describes the current system socket error.
    const std::string reason = zanto::tiny::FormatError::formatErrorAsString(zanto::tiny::FormatError::SocketError);
    tinydb_logf(64, nullptr, "Conversion from string to IPv6 address failed: %s", reason.c_str());
}
