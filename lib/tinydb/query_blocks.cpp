/*
 * Builds, edits and releases the singly linked lists that describe a query (identifier lists,
 * conditions, changes, column names and controls) and destroys query trees. Every text is copied
 * with strdup into C-allocated memory, so each free function releases texts with free. Identifier,
 * condition and column nodes are malloc'd and freed; change and control nodes come from new and
 * are deleted. Appends walk to the tail with tailOf, so order is kept and each append costs the
 * list's length. Typed condition setters format their value as text and end in
 * tinydb_key_set_string, while every change setter links its node through appendVar.
 */
#include "tinydb/query_blocks.h"

#include "tinydb/tinydb_global.h"
#include "utils/net/ip6addr.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

using namespace zanto::tinydb;

const char* const TINYDB_ESCAPE_CHARACTERS = "\\*";

namespace {

// Copies text with strdup, turning null into an empty text, and throws std::bad_alloc instead of
// returning null, so no stored text from here is ever null.
char* duplicateText(const char* text)
{
    char* copy = strdup(text ? text : "");
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// Frees a C-allocated text unless it was handed over.
struct TextHolder {
    char* text;
    // Holding the copy here means a later allocation failure that throws frees it; after release()
    // the destructor frees null, which does nothing.
    explicit TextHolder(const char* source) : text(duplicateText(source)) {}
    ~TextHolder() { std::free(text); }
    char* release()
    {
        char* handed = text;
        text = nullptr;
        return handed;
    }
};

// Returns the address of the null link that ends the list (list itself when empty), so that
// *tailOf(list) = node appends; it walks the whole list each time.
template <class Node> Node** tailOf(Node** list)
{
    while (*list)
        list = &(*list)->next;
    return list;
}

template <class Node> int countOf(const Node* list)
{
    int count = 0;
    for (; list; list = list->next)
        ++count;
    return count;
}

// Case-insensitive ASCII comparison that is false when either side is null, so a null name matches
// nothing.
bool sameName(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The unique_ptr deletes the node if copying the name throws; once linked at the tail, the node is
// returned so the caller can fill its value, which happens only after the node is already in the
// list.
tinydb_var* appendVar(tinydb_var** vars, const char* name, int type, int operation)
{
    auto change = std::make_unique<tinydb_var>();
    change->name = duplicateText(name);
    change->type = type;
    change->operation = operation;
    tinydb_var* node = change.release();
    *tailOf(vars) = node;
    return node;
}

} // namespace

// One pass both finds the tail and rejects a case-insensitive duplicate: adding "a" to [A] leaves
// [A].
void tinydb_idlist_add(var_idlist** list, const char* id)
{
    if (!list || !id || !*id)
        return;
    var_idlist** tail = list;
    for (; *tail; tail = &(*tail)->next) {
        if (strcasecmp((*tail)->str, id) == 0)
            return;
    }
    // The id is copied before the node is allocated so that a failed malloc frees the copy through
    // TextHolder.
    TextHolder text(id);
    auto* node = static_cast<var_idlist*>(std::malloc(sizeof(var_idlist)));
    if (!node)
        throw std::bad_alloc();
    node->str = text.release();
    node->next = nullptr;
    *tail = node;
}

// at always points at the link leading to the current node, so unlinking is *at = gone->next and
// the head needs no special case.
bool tinydb_idlist_del(var_idlist** list, const char* id)
{
    if (!list || !id)
        return false;
    bool removed = false;
    for (var_idlist** at = list; *at;) {
        // After a removal at is not advanced, because *at now holds the next node, which must be
        // checked too: deleting "x" from [x, X, y] leaves [y].
        if (strcasecmp((*at)->str, id) == 0) {
            var_idlist* gone = *at;
            *at = gone->next;
            std::free(gone->str);
            std::free(gone);
            removed = true;
        } else {
            at = &(*at)->next;
        }
    }
    return removed;
}

// Every matching entry is replaced, not only the first, and equal entries that result are not
// merged; a null `to` becomes an empty text.
bool tinydb_idlist_replace(var_idlist** list, const char* from, const char* to)
{
    if (!list || !*list || !from)
        return false;
    bool replaced = false;
    for (var_idlist* node = *list; node; node = node->next) {
        if (strcasecmp(node->str, from) == 0) {
            // The new text is made before the old one is freed, so a throwing copy leaves the node
            // unchanged.
            char* copy = duplicateText(to);
            std::free(node->str);
            node->str = copy;
            replaced = true;
        }
    }
    return replaced;
}

// tail tracks the last link of the copy so nodes keep the source's order without rescanning; a
// null source gives null.
var_idlist* tinydb_idlist_copy(const var_idlist* list)
{
    var_idlist* copy = nullptr;
    var_idlist** tail = &copy;
    try {
        for (; list; list = list->next) {
            TextHolder text(list->str);
            auto* node = static_cast<var_idlist*>(std::malloc(sizeof(var_idlist)));
            if (!node)
                throw std::bad_alloc();
            node->str = text.release();
            node->next = nullptr;
            *tail = node;
            tail = &node->next;
        }
    } catch (...) {
        tinydb_idlist_free(copy);
        throw;
    }
    return copy;
}

int tinydb_idlist_count(const var_idlist* list) { return countOf(list); }

void tinydb_idlist_free(var_idlist* list)
{
    while (list) {
        var_idlist* next = list->next;
        std::free(list->str);
        std::free(list);
        list = next;
    }
}

// "=" and "!=" must match exactly; "LIKE" and "NOT LIKE" may be in any case but need exactly one
// space, so "NOTLIKE" is refused, as are null and every other text.
bool checkCmpOperator(const char* op)
{
    return op && (std::strcmp(op, "=") == 0 || std::strcmp(op, "!=") == 0 || strcasecmp(op, "LIKE") == 0 ||
                  strcasecmp(op, "NOT LIKE") == 0);
}

// The operator is checked before anything is touched, so a refused call leaves keys unchanged.
// With replace, only the first condition whose column matches ignoring case gets a copy of value,
// keeping its own column text and operator. With no match, or without replace, copies of column,
// value and op are appended.
int tinydb_key_set_string(tinydb_key** keys, const char* column, const char* value, const char* op, bool replace)
{
    if (!checkCmpOperator(op))
        return TINYDB_ERR_ILLEGAL;
    if (replace) {
        for (tinydb_key* key = *keys; key; key = key->next) {
            if (sameName(key->column, column)) {
                char* copy = duplicateText(value);
                std::free(key->value);
                key->value = copy;
                return TINYDB_OK;
            }
        }
    }
    // All three copies exist before the node is allocated; if any step throws, the holders free
    // the copies already made.
    TextHolder columnText(column), valueText(value), opText(op);
    auto* key = static_cast<tinydb_key*>(std::malloc(sizeof(tinydb_key)));
    if (!key)
        throw std::bad_alloc();
    key->column = columnText.release();
    key->value = valueText.release();
    key->op = opText.release();
    key->next = nullptr;
    *tailOf(keys) = key;
    return TINYDB_OK;
}

int tinydb_key_set_int(tinydb_key** keys, const char* column, uint32_t value, const char* op, bool replace)
{
    if (!checkCmpOperator(op))
        return TINYDB_ERR_ILLEGAL;
    // Unsigned decimal; twelve characters hold the longest text, 4294967295, with its NUL.
    char text[12];
    std::snprintf(text, sizeof text, "%u", value);
    return tinydb_key_set_string(keys, column, text, op, replace);
}

int tinydb_key_set_ipaddr(tinydb_key** keys, const char* column, uint32_t address, const char* op, bool replace)
{
    if (!checkCmpOperator(op))
        return TINYDB_ERR_ILLEGAL;
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    char text[16];
    std::snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu", bytes[0], bytes[1], bytes[2], bytes[3]);
    return tinydb_key_set_string(keys, column, text, op, replace);
}

int tinydb_key_set_ip6addr(tinydb_key** keys, const char* column, const zanto::utils::ip6addr& address,
                           const char* op, bool replace)
{
    if (!checkCmpOperator(op))
        return TINYDB_ERR_ILLEGAL;
    std::string text;
    address.toString(text);
    // An empty conversion is logged, yet the condition is still added with an empty value.
    if (text.empty())
        logIp6AddrConversionError();
    return tinydb_key_set_string(keys, column, text.c_str(), op, replace);
}

int tinydb_key_set_binary(tinydb_key** keys, const char* column, const unsigned char* bytes, int length,
                          const char* op, bool replace)
{
    if (!checkCmpOperator(op))
        return TINYDB_ERR_ILLEGAL;
    // Each byte becomes two upper-case hex digits, high nibble first: {0x0A, 0xFF} gives "0AFF"; a
    // length of 0 or less gives an empty text.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return tinydb_key_set_string(keys, column, text.c_str(), op, replace);
}

void tinydb_key_free(tinydb_key* keys)
{
    while (keys) {
        tinydb_key* next = keys->next;
        std::free(keys->column);
        std::free(keys->value);
        std::free(keys->op);
        std::free(keys);
        keys = next;
    }
}

// Deleting a subtree runs this destructor again, so the whole tree below a node goes with it; keys
// are left to their owner, so several nodes may share one key list.
tinydb_search_query::~tinydb_search_query()
{
    delete left;
    delete right;
}

// The four text-like setters append with operation REPLACE and hand the data to the tinydb_value
// setter of their kind.
void tinydb_var_set_void(tinydb_var** vars, const char* name, const char* text)
{
    appendVar(vars, name, TINYDB_VOID, tinydb_var::REPLACE)->value.setString(text);
}

void tinydb_var_set_string(tinydb_var** vars, const char* name, const char* text)
{
    appendVar(vars, name, TINYDB_STRING, tinydb_var::REPLACE)->value.setString(text);
}

void tinydb_var_set_pwd(tinydb_var** vars, const char* name, const char* text)
{
    appendVar(vars, name, TINYDB_PWD, tinydb_var::REPLACE)->value.setPwd(text);
}

void tinydb_var_set_binary(tinydb_var** vars, const char* name, const unsigned char* bytes, size_t length)
{
    appendVar(vars, name, TINYDB_BINARY, tinydb_var::REPLACE)->value.setBinary(bytes, length);
}

// Sets one member of the new node's default-built value through the pointer to member, after
// appendVar has linked the node.
template <class T>
void tinydb_var_set_type(tinydb_var** vars, int type, T tinydb_value::*member, int operation, const char* name,
                         const T& value)
{
    appendVar(vars, name, type, operation)->value.*member = value;
}

// The template is defined only in this file, so these explicit instantiations are what let other
// files call it for these four types.
template void tinydb_var_set_type<uint16_t>(tinydb_var**, int, uint16_t tinydb_value::*, int, const char*,
                                            const uint16_t&);
template void tinydb_var_set_type<uint32_t>(tinydb_var**, int, uint32_t tinydb_value::*, int, const char*,
                                            const uint32_t&);
template void tinydb_var_set_type<uint64_t>(tinydb_var**, int, uint64_t tinydb_value::*, int, const char*,
                                            const uint64_t&);
template void tinydb_var_set_type<in6_addr>(tinydb_var**, int, in6_addr tinydb_value::*, int, const char*,
                                            const in6_addr&);

void tinydb_var_set_port(tinydb_var** vars, const char* name, uint16_t port)
{
    tinydb_var_set_type(vars, TINYDB_PORT, &tinydb_value::portValue, tinydb_var::REPLACE, name, port);
}

void tinydb_var_set_ipaddr(tinydb_var** vars, const char* name, uint32_t address)
{
    // IPADDR and INT both store into intValue and differ only in the type recorded.
    tinydb_var_set_type(vars, TINYDB_IPADDR, &tinydb_value::intValue, tinydb_var::REPLACE, name, address);
}

void tinydb_var_set_int(tinydb_var** vars, const char* name, uint32_t value)
{
    tinydb_var_set_type(vars, TINYDB_INT, &tinydb_value::intValue, tinydb_var::REPLACE, name, value);
}

void tinydb_var_set_int64(tinydb_var** vars, const char* name, uint64_t value)
{
    tinydb_var_set_type(vars, TINYDB_INT64, &tinydb_value::int64Value, tinydb_var::REPLACE, name, value);
}

void tinydb_var_set_ip6addr(tinydb_var** vars, const char* name, const zanto::utils::ip6addr& address)
{
    tinydb_var_set_type(vars, TINYDB_IP6ADDR, &tinydb_value::ip6Value, tinydb_var::REPLACE, name, address.addr);
}

// The change gets its own copy, so the caller keeps and still frees the original list.
void tinydb_var_set_idlist(tinydb_var** vars, const char* name, const var_idlist* list, int operation)
{
    var_idlist* copy = tinydb_idlist_copy(list);
    appendVar(vars, name, TINYDB_IDLIST, operation)->value.idList = copy;
}

// Ids go through tinydb_idlist_add, so null, empty and case-insensitive duplicate ids are dropped:
// {"a", "A", "b", ""} gives [a, b], and if none survives the list stays null. On failure the
// partial list is freed before the exception passes on.
void tinydb_var_set_idlist(tinydb_var** vars, const char* name, const char** ids, int count, int operation)
{
    var_idlist* list = nullptr;
    try {
        for (int i = 0; i < count; ++i)
            tinydb_idlist_add(&list, ids[i]);
        appendVar(vars, name, TINYDB_IDLIST, operation)->value.idList = list;
    } catch (...) {
        tinydb_idlist_free(list);
        throw;
    }
}

void tinydb_var_set_id(tinydb_var** vars, const char* name, const char* id, int operation)
{
    // id is treated as a one-element array; an empty id leaves the change's list null.
    tinydb_var_set_idlist(vars, name, &id, 1, operation);
}

int tinydb_var_count(const tinydb_var* vars) { return countOf(vars); }

void tinydb_var_free(tinydb_var* vars)
{
    while (vars) {
        tinydb_var* next = vars->next;
        // Each value is released according to the type stored with it, before the name copy and
        // the node itself.
        vars->value.free(vars->type);
        std::free(vars->name);
        delete vars;
        vars = next;
    }
}

void tinydb_column_add(tinydb_column** columns, const char* name, int value)
{
    TextHolder text(name);
    auto* column = static_cast<tinydb_column*>(std::malloc(sizeof(tinydb_column)));
    if (!column)
        throw std::bad_alloc();
    column->name = text.release();
    column->value = value;
    column->next = nullptr;
    *tailOf(columns) = column;
}

void tinydb_column_free(tinydb_column* columns)
{
    while (columns) {
        tinydb_column* next = columns->next;
        std::free(columns->name);
        std::free(columns);
        columns = next;
    }
}

// The control node comes from new, so it is deleted when freed, while its two texts are freed with
// free.
void tinydb_control_add(tinydb_control** controls, const char* name, const char* value)
{
    TextHolder nameText(name), valueText(value);
    auto* control = new tinydb_control;
    control->name = nameText.release();
    control->value = valueText.release();
    *tailOf(controls) = control;
}

void tinydb_control_free(tinydb_control* controls)
{
    while (controls) {
        tinydb_control* next = controls->next;
        std::free(controls->name);
        std::free(controls->value);
        delete controls;
        controls = next;
    }
}

// Returns the stored text itself from the first control whose name matches ignoring case; a null
// name or list gives null.
const char* tinydb_control_get_string(const tinydb_control* controls, const char* name)
{
    for (; controls && name; controls = controls->next) {
        if (sameName(controls->name, name))
            return controls->value;
    }
    return nullptr;
}

int tinydb_control_get_int(const tinydb_control* controls, const char* name)
{
    const char* value = tinydb_control_get_string(controls, name);
    // atoi reads text that is not a number as 0, so "abc" gives 0, while a missing control gives
    // -1.
    return value ? std::atoi(value) : -1;
}
