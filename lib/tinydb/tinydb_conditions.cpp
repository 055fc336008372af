// Conditions on typed values, the pattern operator, provider narrowing and escaping.
#include "tinydb/tinydb_conditions.h"

#include "tinydb/tinydb_list.h"
#include "utils/net/ip6addr.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace zanto::tinydb;

// A null on either side gives INT_MAX, so callers that test for 0 never treat a null as equal, not
// even to another null.
int stricmp(const char* a, const char* b)
{
    if (!a || !b)
        return INT_MAX;
    return strcasecmp(a, b);
}

namespace {

// Compares the bytes first and then their std::tolower forms, so case folding follows the current
// C locale.
bool sameLetter(unsigned char a, unsigned char b)
{
    return a == b || std::tolower(a) == std::tolower(b);
}

// Greedy walk that backtracks only to the last "*": with a single kind of wildcard the last
// star can absorb whatever an earlier one would, so this is linear in practice. The caller
// has refused a pattern ending in a lone backslash, so an escape always has its character.
bool likeMatch(const char* pattern, const char* text)
{
    // Trace of "x*yz" against "xyyz": x matches; the star records "yz" and "yyz"; y matches; z
    // fails on y. The walk then restarts the pattern at "yz" one text byte later and matches to
    // the end.
    const char* p = pattern;
    const char* t = text;
    const char* starPattern = nullptr; // pattern just behind the last "*" run
    const char* starText = nullptr;    // where that star's match currently ends
    while (*t) {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            starPattern = p;
            starText = t;
            continue;
        }
        if (*p) {
            // A backslash makes the next byte a plain literal, so an escaped "*" or backslash is
            // compared instead of acting as special; p then skips both bytes.
            const char* literal = *p == '\\' ? p + 1 : p;
            if (sameLetter(static_cast<unsigned char>(*literal), static_cast<unsigned char>(*t))) {
                p = literal + 1;
                ++t;
                continue;
            }
        }
        // With no star seen, a mismatch or text left over after the pattern has ended is final.
        if (!starPattern)
            return false;
        // The last star swallows one more text byte and the rest of the pattern is retried from
        // there.
        p = starPattern;
        t = ++starText;
    }
    // The text is used up, so only stars may remain, because each one can match an empty run.
    while (*p == '*')
        ++p;
    return *p == '\0';
}

// An odd count of trailing backslashes, as in "ab\", leaves the last one with nothing to escape. A
// pair, as in "a\\", is one escaped backslash.
bool endsInLoneBackslash(const char* pattern)
{
    size_t run = 0;
    for (size_t i = std::strlen(pattern); i > 0 && pattern[i - 1] == '\\'; --i)
        ++run;
    return run % 2 == 1;
}

// Case-insensitive search for "LIKE" anywhere in op, so "NOT LIKE" and "not like" also select the
// pattern test.
bool containsLike(const char* op)
{
    if (!op)
        return false;
    for (const char* p = op; *p; ++p) {
        if (strncasecmp(p, "LIKE", 4) == 0)
            return true;
    }
    return false;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Requires exactly two hex digits per byte: "0AF" against 2 bytes fails at length 3 versus 4.
// Digits of either case are accepted, and any non-hex digit makes the result false.
bool binaryEquals(const char* hex, const tinydb_value& value)
{
    if (std::strlen(hex) != value.binary.length * 2)
        return false;
    for (size_t i = 0; i < value.binary.length; ++i) {
        const int high = hexDigit(hex[2 * i]);
        const int low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0 || ((high << 4) | low) != value.binary.data[i])
            return false;
    }
    return true;
}

// For "!=", one identifier that differs from valueText is enough, so "a,a" != "A" is false; for
// other operators, one equal identifier is enough. An empty list matches only "!=" with a non-null
// valueText.
bool idListMatches(const char* op, const char* valueText, const var_idlist* ids)
{
    const bool notEqual = isNotEqual(op);
    for (const var_idlist* id = ids; id; id = id->next) {
        const bool equal = stricmp(id->str, valueText) == 0;
        if (notEqual ? !equal : equal)
            return true;
    }
    return notEqual && !ids && valueText;
}

} // namespace

bool likeTest(const char* pattern, const char* text, const char* op)
{
    // This check runs before the negation, so such a pattern also fails under "NOT LIKE".
    if (!pattern || !text || endsInLoneBackslash(pattern))
        return false;
    const bool matched = likeMatch(pattern, text);
    return isNotLike(op) ? !matched : matched;
}

bool matchCondition(const char* op, int type, const char* valueText, const tinydb_value& value)
{
    const bool pattern = containsLike(op);
    // The numeric and address parsers get "" for a null valueText. STRING and IDLIST keep the
    // null, and stricmp never reports it as equal.
    const char* text = valueText ? valueText : "";
    char printed[32];
    switch (type) {
    case TINYDB_STRING:
        if (pattern)
            return likeTest(valueText, value.getString(), op);
        return isMatch(stricmp(valueText, value.getString()) == 0, op);
    case TINYDB_INT:
        if (pattern) {
            std::snprintf(printed, sizeof printed, "%u", value.intValue);
            return likeTest(valueText, printed, op);
        }
        // atoi skips leading spaces and stops at the first non-digit, so " 7xyz" equals 7.
        return isMatch(value.intValue == static_cast<uint32_t>(std::atoi(text)), op);
    case TINYDB_INT64:
        // INT64 has no pattern path, so LIKE comes here as plain equality.
        return isMatch(value.int64Value == static_cast<uint64_t>(std::strtoll(text, nullptr, 10)), op);
    case TINYDB_IPADDR: {
        // A text the system refuses as an address matches nothing; "!=" then holds.
        in_addr address{};
        if (inet_pton(AF_INET, text, &address) != 1)
            return isNotEqual(op);
        return isMatch(address.s_addr == value.intValue, op);
    }
    case TINYDB_BINARY:
        return isMatch(binaryEquals(text, value), op);
    case TINYDB_PORT:
        if (pattern) {
            // The port is stored in network order; ntohs gives the number, such as 8080, whose
            // text "8080" matches "80*".
            std::snprintf(printed, sizeof printed, "%u", static_cast<unsigned>(ntohs(value.portValue)));
            return likeTest(valueText, printed, op);
        }
        return isMatch(static_cast<long>(ntohs(value.portValue)) == std::strtol(text, nullptr, 10), op);
    case TINYDB_IDLIST:
        return idListMatches(op, valueText, value.idList);
    case TINYDB_IP6ADDR: {
        zanto::utils::ip6addr address;
        // Unlike IPv4, IPv6 text that is refused gives false under every operator, "!=" included.
        if (!address.fromString(text)) {
            logIp6AddrConversionError();
            return false;
        }
        return isMatch(std::memcmp(&address.addr, &value.ip6Value, sizeof value.ip6Value) == 0, op);
    }
    default: // PWD, VOID and unknown codes never match
        return false;
    }
}

namespace {

// Whether a node's own key list fits the provider entry.
bool nodeFits(const TinydbProviderEntry* entry, const tinydb_search_query* query)
{
    const bool isAnd = query->logicalOperator == tinydb_search_query::AND;
    bool fits = true;
    // A key on the entry's column with a different value rules the entry out at once. A $RowSource
    // key compares the entry id as an INT under the key's own operator and is folded in with &&
    // under AND and || otherwise. Keys on other columns leave fits unchanged.
    for (const tinydb_key* key = query->keys; key; key = key->next) {
        if (stricmp(key->column, entry->column) == 0 && stricmp(key->value, entry->value) != 0) {
            fits = false;
            break;
        }
        if (stricmp(key->column, "$RowSource") == 0) {
            tinydb_value id;
            id.intValue = static_cast<uint32_t>(entry->id);
            const bool matches = matchCondition(key->op, TINYDB_INT, key->value, id);
            if (isAnd)
                fits = fits && matches;
            else
                fits = fits || matches;
            if (!fits)
                break;
        }
    }
    return fits;
}

} // namespace

bool provider_match_rec(const TinydbProviderEntry* entry, const tinydb_search_query* query,
                        tinydb_search_query*& subquery)
{
    // Reset first, so every false return leaves subquery null.
    subquery = nullptr;
    if (!query)
        return false;
    const bool fits = nodeFits(entry, query);
    tinydb_search_query* left = nullptr;
    tinydb_search_query* right = nullptr;
    bool keep;
    // Under OR, both children are narrowed independently. The node survives if its own non-empty
    // keys fit or if any child survived, so a keyless node needs a surviving child.
    if (query->logicalOperator == tinydb_search_query::OR) {
        if (query->left)
            provider_match_rec(entry, query->left, left);
        if (query->right)
            provider_match_rec(entry, query->right, right);
        keep = (fits && query->keys) || left || right;
    } else {
        // Under AND, the node's own keys and every present child must fit, and the first failure
        // stops further recursion.
        keep = fits;
        if (keep && query->left)
            keep = provider_match_rec(entry, query->left, left);
        if (keep && query->right)
            keep = provider_match_rec(entry, query->right, right);
    }
    if (!keep) {
        // Children built so far are released before returning false.
        delete left;
        delete right;
        return false;
    }
    auto* node = new tinydb_search_query;
    node->logicalOperator = query->logicalOperator;
    node->keys = fits ? query->keys : nullptr; // shared with the original query
    node->left = left;
    node->right = right;
    subquery = node;
    return true;
}

void tinydb_free_provider_subquery(tinydb_search_query* subquery)
{
    delete subquery; // the nodes own their subtrees, not their key lists
}

void tinydbEscapeString(const std::string& source, const char* characters, const char* const* replacements,
                        std::string& out, bool keepEscapes)
{
    out.reserve(out.size() + source.size());
    auto emit = [&](char c) {
        // The c guard is needed because strchr('\0') finds the terminator, which would index
        // replacements one past the characters.
        const char* found = c ? std::strchr(characters, c) : nullptr;
        if (found)
            out += replacements[found - characters];
        else
            out += c;
    };
    bool escaped = false;
    for (char c : source) {
        if (!keepEscapes) {
            emit(c);
        } else if (escaped) {
            emit(c);
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (std::strchr(TINYDB_ESCAPE_CHARACTERS, c) && c) {
            out += c;
        } else {
            emit(c);
        }
    }
}

void tinydb_escape_user_data(std::string& text)
{
    // Each backslash becomes two and each "*" becomes backslash-star, so a*b\c becomes a\*b\\c.
    static const char* const replacements[] = {"\\\\", "\\*"};
    std::string escaped;
    // The result is built in a separate string and moved back, because tinydbEscapeString appends
    // to out while reading source, and passing text as both would read the string as it grows.
    tinydbEscapeString(text, TINYDB_ESCAPE_CHARACTERS, replacements, escaped, false);
    text = std::move(escaped);
}
