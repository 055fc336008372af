// One URL as text, split into its parts only when a part is first asked for.
// A plain splitter: no schemes, no default ports, no case folding, no relative
// references; a missing port is port 0. Const operations fill the parse cache,
// so one Url must not be shared between threads, not even for reading.
#pragma once

#include "utils/net/inet_address.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace zanto::utils {

class Url {
public:
    enum Parts { PROTOCOL = 0, USER, PASSWORD, HOST, PORT, DIR, FILENAME, QUERY, REF };

    Url();
    explicit Url(const std::string& text);
    // Brings other up to date first; the resolved address is not copied.
    Url(const Url& other);
    Url& operator=(const Url& other);
    ~Url();

    void reset();

    std::string getProtocol() const { return parse(), protocol; }
    std::string getUser() const { return parse(), user; }
    std::string getPassword() const { return parse(), password; }
    std::string getHost() const { return parse(), host; }
    std::string getPort() const { return parse(), port; }
    uint32_t getPortNumber() const { return parse(), portNumber; }
    std::string getPath() const;
    std::string getDir() const { return parse_path(), dir; }
    std::string getFilename() const { return parse_path(), filename; }
    std::string getQuery() const { return parse_path(), query; }
    std::string getRef() const { return parse_path(), ref; }
    std::string getText() const;

    // False only when the port text is neither a number nor a known service, and
    // only on the call that split the text.
    bool parse() const;
    bool parse_path() const;
    void update() const;
    void update_path() const;

    bool assignPortNumber(const std::string& text) const;
    void setPort(int port);
    bool portIsNumber() const;
    // Clears the parts from `from` up to but not including `to`.
    void erase(Parts from, Parts to);

    bool hostIsIp() const;
    // Resolves the host to an IPv4 address. throwOnError passes CantResolveException on;
    // otherwise a failure resets the URL and returns false.
    bool resolve(bool throwOnError);
    bool isResolved() const;
    uint32_t getIP() const;
    Inet4Address getIP4() const;

    // Copies the text with strncpy rules but always terminates (when length > 0).
    bool getUrl(char* buffer, int length) const;

    bool operator==(const Url& other) const;
    bool operator!=(const Url& other) const { return !(*this == other); }
    bool operator==(const std::string& text) const;
    bool operator!=(const std::string& text) const { return !(*this == text); }

    bool isValid() const;
    bool isValidWeb() const;
    bool isLocal() const;
    bool containsUrlValidCharacters() const;

    // Prints the parts to standard output; the password is masked.
    void dump() const;

private:
    void copyPartsFrom(const Url& other);

    // The parts and flags form a cache that const operations fill.
    mutable std::string protocol;
    mutable std::string user;
    mutable std::string password;
    mutable std::string host;
    mutable std::string port;
    mutable std::string path; // includes query and reference
    mutable std::string url;
    mutable std::string query;
    mutable std::string ref;
    mutable std::string filename;
    mutable std::string dir;
    mutable uint32_t portNumber = 0;
    Inet4Address address;
    bool resolved = false;
    mutable bool parsed = false;
    mutable bool urlStale = false;
    mutable bool pathParsed = false;
    mutable bool pathStale = false;
};

std::ostream& operator<<(std::ostream& out, const Url& url);

} // namespace zanto::utils
