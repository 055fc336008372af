// The value type codes and the database's result codes with their texts. Every tinydb_
// operation answers 0 or one of the codes below; the texts are what clients show.
#pragma once

namespace zanto::tinydb {

// Value types of variables, columns and result cells.
enum TinydbType : int {
    TINYDB_VOID = 0,    // text not yet converted to a type
    TINYDB_STRING = 1,  // text
    TINYDB_INT = 2,     // unsigned 32-bit, machine order
    TINYDB_INT64 = 3,   // unsigned 64-bit, machine order
    TINYDB_IPADDR = 4,  // IPv4 address, network order
    TINYDB_PWD = 5,     // password in the stored password format
    TINYDB_BINARY = 6,  // byte block
    TINYDB_PORT = 7,    // 16-bit port, network order
    TINYDB_IDLIST = 8,  // list of identifier texts
    TINYDB_IP6ADDR = 9, // IPv6 address, 16 bytes
};

// Result codes, grouped by family: 1xx system, 2xx database, 3xx function call, 4xx query,
// 5xx configuration file, 6xx server, 7xx client, 8xx directory.
enum TinydbError : int {
    TINYDB_OK = 0,
    TINYDB_ERR_MEMORY = 100,
    TINYDB_ERR_NETWORK = 101,
    TINYDB_ERR_SYSTEM = 102,
    TINYDB_ERR_OPENSSL = 103,
    TINYDB_ERR_ACCESS_DENIED = 200,
    TINYDB_ERR_TABLE_NOT_FOUND = 201,
    TINYDB_ERR_COLUMN_NOT_FOUND = 202,
    TINYDB_ERR_DUPLICATE_KEY = 203,
    TINYDB_ERR_SIZE_LIMIT = 204,
    TINYDB_ERR_STRING_SIZE_LIMIT = 205,
    TINYDB_ERR_PASSWORD_FORMAT = 206,
    TINYDB_ERR_WRONG_REQUEST = 207,
    TINYDB_ERR_HOOK = 208,
    TINYDB_ERR_CALLBACK = 209,
    TINYDB_ERR_REFERENCE = 210,
    TINYDB_ERR_FUNC_ACCESS_DENIED = 300,
    TINYDB_ERR_FUNC_NOT_FOUND = 301,
    TINYDB_ERR_FUNC_PARAMS = 302,
    TINYDB_ERR_PARSE = 400,
    TINYDB_ERR_ILLEGAL = 401,
    TINYDB_ERR_BUFFER = 402,
    TINYDB_ERR_XML_OPEN = 500,
    TINYDB_ERR_XML_PARSE = 501,
    TINYDB_ERR_XML_WRITE = 502,
    TINYDB_ERR_XML_EMPTY = 503,
    TINYDB_ERR_SERVER_KEY = 600,
    TINYDB_ERR_SERVER_FULL = 601,
    TINYDB_ERR_SERVER_RUNNING = 602,
    TINYDB_ERR_SERVER_STOPPED = 603,
    TINYDB_ERR_SERVER_MITM = 604,
    TINYDB_ERR_CLIENT_INCOMPATIBLE = 700,
    TINYDB_ERR_CLIENT_CONNECTIONS = 701,
    TINYDB_ERR_CLIENT_AUTH = 702,
    TINYDB_ERR_CLIENT_KNOWN_HOSTS = 703,
    TINYDB_ERR_LDAP_UNAVAILABLE = 800,
    TINYDB_ERR_LDAP_FAILED = 801,
    TINYDB_ERR_LDAP_NO_MAP = 802,
};

} // namespace zanto::tinydb

// Name of a type code ("PORT"), "UNKNOWN" for any other code.
const char* tinydb_type_desc(int type);
// Text of a result code, "UNKNOWN" for a code outside the table.
const char* tinydb_error_desc(int code);
