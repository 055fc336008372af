/*
 * Provides typed get and set calls for variables in the database's tables. Every getter uses
 * ReadValue, which calls tinydb_get_table_value under the database structure guard and the table's
 * read guard. That call copies the stored value, replaces it from bound host storage when there is
 * any, and passes it to the hook, and ReadValue frees it by type when the getter returns. Getters
 * return 0, null or false when the table or variable is missing or has another type. Strings and
 * bytes come back as heap copies that the caller releases with tinydb_free_string or
 * tinydb_free_binary. Setters build a one-entry variable list and pass it to the unit's modify
 * under the structure guard.
 */
#include "tinydb/tinydb_accessors.h"

#include "tinydb/password_ciphers.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_table.h"
#include "tinydb/unit_guard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using namespace zanto::tinydb;

namespace {

char* copyText(const char* text)
{
    // A null text becomes an empty copy, and an allocation failure throws, so a null result from a
    // getter only ever means a missing or mistyped variable.
    char* copy = strdup(text ? text : "");
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// The value read back from a stored password: "NUL:" and the plain text, or the stored form.
std::string readPassword(const char* stored)
{
    // Whether the stored text was actually decrypted is dropped here;
    // tinydb_get_plaintext_password is the call that reports it.
    std::string out;
    bool decrypted = false;
    unscramblePassword(out, decrypted, stored ? stored : "");
    return out;
}

// Overwrites `value` from the host's bound storage of the variable.
void readBoundStorage(const TableItem& variable, tinydb_value& value)
{
    // Strings and passwords are read as C texts. INT and IPADDR share intValue, and numbers are
    // copied with memcpy so the host storage needs no particular alignment. For IDLIST the storage
    // holds a pointer to the list.
    const void* storage = variable.boundStorage;
    switch (variable.type) {
    case TINYDB_STRING:
        value.setString(static_cast<const char*>(storage));
        break;
    case TINYDB_PWD:
        value.setPwd(static_cast<const char*>(storage));
        break;
    case TINYDB_INT:
    case TINYDB_IPADDR:
        std::memcpy(&value.intValue, storage, sizeof value.intValue);
        break;
    case TINYDB_INT64:
        std::memcpy(&value.int64Value, storage, sizeof value.int64Value);
        break;
    case TINYDB_PORT:
        std::memcpy(&value.portValue, storage, sizeof value.portValue);
        break;
    case TINYDB_IP6ADDR:
        std::memcpy(&value.ip6Value, storage, sizeof value.ip6Value);
        break;
    case TINYDB_IDLIST:
        value.setIdList(*static_cast<var_idlist* const*>(storage));
        break;
    default:
        break; // BINARY keeps its stored value
    }
}

// A value read into a temporary, freed by its type.
struct ReadValue {
    // Member initializers run before this body, so a failed lookup leaves type at TINYDB_VOID, and
    // the destructor frees the value that tinydb_get_table_value reset.
    ReadValue(const char* table, const char* variable) { found = tinydb_get_table_value(table, variable, value, type); }
    ~ReadValue() { value.free(type); }
    ReadValue(const ReadValue&) = delete;
    ReadValue& operator=(const ReadValue&) = delete;
    // Both checks are needed: type is only meaningful once the lookup has succeeded.
    bool is(int wanted) const { return found && type == wanted; }

    tinydb_value value;
    int type = TINYDB_VOID;
    bool found = false;
};

template <class T, class Setter>
int tinydb_set_any_type(const char* lockName, const char* tableName, const char* variable, T value, Setter setter,
                        const tinydb_control* controls)
{
    // Returns TINYDB_ERR_TABLE_NOT_FOUND when the database or the named unit is missing; otherwise
    // it returns modify's code. The list the setter builds is freed after modify whatever that
    // code is.
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    StructReadGuard guard(database, lockName);
    TinydbUnit* table = database->findTable(tableName);
    if (!table)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    tinydb_var* vars = nullptr;
    setter(&vars, variable, value);
    const int code = table->modify(nullptr, vars, controls);
    tinydb_var_free(vars);
    return code;
}

} // namespace

bool tinydb_get_table_value(const char* tableName, const char* variableName, tinydb_value& value, int& type)
{
    // The value is reset first, so on every false return it holds nothing that needs freeing.
    value.reset();
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return false;
    StructReadGuard structure(database, "tinydb_get_table_value");
    // Only units that are tables can be read: another kind of unit with this name yields false.
    auto* table = dynamic_cast<TinydbTable*>(database->findTable(tableName));
    if (!table)
        return false;
    TinydbUnitGuard guard(table, "tinydb_get_table_value", TinydbUnitGuard::READ);
    TableItem* variable = table->findVariable(variableName);
    if (!variable)
        return false;
    // The order matters: the stored copy is overwritten by bound storage, and the hook runs last
    // and sees the final value.
    copy_value(variable->type, &value, &variable->value);
    if (variable->boundStorage)
        readBoundStorage(*variable, value);
    if (variable->hook)
        variable->hook(table->name, variable->name, variable->type, nullptr, &value, 0);
    type = variable->type;
    return true;
}

uint32_t tinydb_get_int(const char* table, const char* variable)
{
    ReadValue read(table, variable);
    // A missing variable, a wrong type and a stored 0 all return 0 and cannot be told apart.
    return read.is(TINYDB_INT) ? read.value.intValue : 0;
}

uint64_t tinydb_get_int64(const char* table, const char* variable)
{
    ReadValue read(table, variable);
    return read.is(TINYDB_INT64) ? read.value.int64Value : 0;
}

uint32_t tinydb_get_ipaddr(const char* table, const char* variable)
{
    ReadValue read(table, variable);
    return read.is(TINYDB_IPADDR) ? read.value.intValue : 0;
}

uint16_t tinydb_get_port(const char* table, const char* variable)
{
    ReadValue read(table, variable);
    return read.is(TINYDB_PORT) ? read.value.portValue : 0;
}

zanto::utils::ip6addr tinydb_get_ip6addr(const char* table, const char* variable)
{
    zanto::utils::ip6addr address;
    ReadValue read(table, variable);
    if (read.is(TINYDB_IP6ADDR))
        address.addr = read.value.ip6Value;
    return address;
}

char* tinydb_get_raw_string(const char* table, const char* variable)
{
    ReadValue read(table, variable);
    // Passwords come back in their stored form, without unscrambling.
    if (!read.is(TINYDB_STRING) && !read.is(TINYDB_PWD))
        return nullptr;
    return copyText(read.value.getString());
}

char* tinydb_get_string(const char* table, const char* variable)
{
    ReadValue read(table, variable);
    if (read.is(TINYDB_STRING))
        return copyText(read.value.getString());
    if (read.is(TINYDB_PWD))
        return copyText(readPassword(read.value.getString()).c_str()); // whole, never cut
    return nullptr;
}

unsigned char* tinydb_get_binary(const char* table, const char* variable, size_t* size)
{
    // The size is zeroed first, so every failure reports 0.
    if (size)
        *size = 0;
    ReadValue read(table, variable);
    if (!read.is(TINYDB_BINARY))
        return nullptr;
    const size_t length = read.value.binary.length;
    // At least one byte is allocated, so an empty binary still returns a non-null pointer, with
    // *size 0.
    auto* bytes = static_cast<unsigned char*>(std::malloc(length ? length : 1));
    if (!bytes)
        throw std::bad_alloc();
    if (length)
        std::memcpy(bytes, read.value.binary.data, length);
    if (size)
        *size = length;
    return bytes;
}

var_idlist* tinydb_get_idlist(const char* table, const char* variable)
{
    ReadValue read(table, variable);
    return read.is(TINYDB_IDLIST) ? tinydb_idlist_copy(read.value.idList) : nullptr;
}

char* tinydb_get_plaintext_password(bool* decryptedOut, const char* table, const char* variable)
{
    // Reads the stored form, unscrambles it, reports whether decryption took place, and frees the
    // intermediate copy.
    char* raw = tinydb_get_raw_string(table, variable);
    if (!raw)
        return nullptr;
    std::string out;
    bool decrypted = false;
    unscramblePassword(out, decrypted, raw);
    std::free(raw);
    if (decryptedOut)
        *decryptedOut = decrypted;
    return copyText(out.c_str());
}

bool tinydb_copy_string(const char* table, const char* variable, char* buffer, size_t size)
{
    // The whole buffer is cleared first, so copying at most size - 1 bytes always leaves a NUL at
    // the end; with size 4, "hello" becomes "hel". The result is still true when the text was cut.
    if (buffer && size)
        std::memset(buffer, 0, size);
    ReadValue read(table, variable);
    std::string text;
    if (read.is(TINYDB_STRING))
        text = read.value.getString();
    else if (read.is(TINYDB_PWD))
        text = readPassword(read.value.getString());
    else
        return false;
    if (buffer && size)
        std::memcpy(buffer, text.data(), std::min(text.size(), size - 1));
    return true;
}

bool tinydb_copy_binary(const char* table, const char* variable, unsigned char* buffer, size_t bufferSize,
                        size_t* length)
{
    if (length)
        *length = 0;
    ReadValue read(table, variable);
    if (!read.is(TINYDB_BINARY))
        return false;
    // At most bufferSize bytes are copied and *length reports the copied count, not the stored
    // one: a 20-byte value and an 8-byte buffer give 8. No terminator is added.
    const size_t copied = std::min(bufferSize, read.value.binary.length);
    if (copied && buffer)
        std::memcpy(buffer, read.value.binary.data, copied);
    if (length)
        *length = copied;
    return true;
}

void tinydb_free_string(char* text) { std::free(text); }

void tinydb_free_binary(unsigned char* bytes) { std::free(bytes); }

void unscramble_password(const char* stored, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    const std::string out = readPassword(stored);
    // Cuts to size - 1 and adds the NUL explicitly; with size 1 the result is the empty text.
    const size_t length = std::min(out.size(), size - 1);
    std::memcpy(buffer, out.data(), length);
    buffer[length] = '\0';
}

int tinydb_set_void(const char* table, const char* variable, const char* text, const tinydb_control* controls)
{
    return tinydb_set_any_type("tinydb_set_void", table, variable, text, tinydb_var_set_void, controls);
}

int tinydb_set_string(const char* table, const char* variable, const char* text, const tinydb_control* controls)
{
    return tinydb_set_any_type("tinydb_set_string", table, variable, text, tinydb_var_set_string, controls);
}

int tinydb_set_pwd(const char* table, const char* variable, const char* text, const tinydb_control* controls)
{
    return tinydb_set_any_type("tinydb_set_pwd", table, variable, text, tinydb_var_set_pwd, controls);
}

int tinydb_set_port(const char* table, const char* variable, uint16_t port, const tinydb_control* controls)
{
    return tinydb_set_any_type("tinydb_set_port", table, variable, port, tinydb_var_set_port, controls);
}

int tinydb_set_ipaddr(const char* table, const char* variable, uint32_t address, const tinydb_control* controls)
{
    return tinydb_set_any_type("tinydb_set_ipaddr", table, variable, address, tinydb_var_set_ipaddr, controls);
}

int tinydb_set_ip6addr(const char* table, const char* variable, const zanto::utils::ip6addr& address,
                       const tinydb_control* controls)
{
    return tinydb_set_any_type(
        "tinydb_set_ip6addr", table, variable, address,
        [](tinydb_var** vars, const char* name, const zanto::utils::ip6addr& value) {
            tinydb_var_set_ip6addr(vars, name, value);
        },
        controls);
}

int tinydb_set_int(const char* table, const char* variable, uint32_t value, const tinydb_control* controls)
{
    return tinydb_set_any_type("tinydb_set_int", table, variable, value, tinydb_var_set_int, controls);
}

int tinydb_set_int64(const char* table, const char* variable, uint64_t value, const tinydb_control* controls)
{
    return tinydb_set_any_type("tinydb_set_int64", table, variable, value, tinydb_var_set_int64, controls);
}

int tinydb_set_binary(const char* table, const char* variable, const unsigned char* bytes, int length,
                      const tinydb_control* controls)
{
    // A zero or negative length becomes 0; the lambda captures it because the setter receives only
    // the list, the name and the data.
    const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    return tinydb_set_any_type(
        "tinydb_set_binary", table, variable, bytes,
        [size](tinydb_var** vars, const char* name, const unsigned char* data) {
            tinydb_var_set_binary(vars, name, data, size);
        },
        controls);
}

int tinydb_set_idlist(const char* table, const char* variable, const var_idlist* list, int operation,
                      const tinydb_control* controls)
{
    return tinydb_set_any_type(
        "tinydb_set_idlist", table, variable, list,
        [operation](tinydb_var** vars, const char* name, const var_idlist* ids) {
            tinydb_var_set_idlist(vars, name, ids, operation);
        },
        controls);
}

int tinydb_set_voids(const char* tableName, tinydb_var* vars, const tinydb_control* controls)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    StructReadGuard guard(database, "tinydb_set_voids");
    TinydbUnit* table = database->findTable(tableName);
    if (!table)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    // Unlike the single-value setters, this does not free vars; the list stays with the caller.
    return table->modify(nullptr, vars, controls);
}
