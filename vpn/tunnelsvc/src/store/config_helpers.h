// Helpers of the client configuration store: element text of the configuration files, the
// directories that hold them, and the server text convention (a host, optionally followed by
// ":" and a port when the port is not the default 4090).
#pragma once

#include <string>

typedef struct _xmlNode xmlNode;

namespace vpn {

// Text of the element's first child; "" for a null element or one without children.
std::string getStringContent(const xmlNode* element);
// The element text read back through Encrypter::decryptPassword.
std::string getPasswordContent(const xmlNode* element);
// True when the element has text other than exactly "0" ("true", "false" and "1" are all true).
bool getBoolContent(const xmlNode* element);

// HOME + "/.zanto/vpnclient"; "" and false when HOME is not set.
bool getUserDir(std::string& out);
// The administrator directory (persistent.cfg); always true.
bool getAdminDir(std::string& out);
// Replaces the administrator directory for this process (the service's settable configuration
// directory). An empty text restores the default. Call before the store is used.
void setAdminDir(const std::string& directory);
constexpr const char* kDefaultAdminDir = "/usr/local/zanto/vpnclient/config";

// 4090.
int getDefaultServerPort();
// The text before the first ":" (the whole text without one).
std::string parseServer(const std::string& text);
// The decimal number after the first ":" when it lies in 1..65535, else 4090.
int parsePort(const std::string& text);
// The leading decimal number (white space and a sign allowed) when it lies in 1..65535, else 4090.
int stringToPort(const std::string& text);
// The port in decimal when valid, else "4090".
std::string portToString(int port);
// 1..65535.
bool isPortValid(int port);

} // namespace vpn
