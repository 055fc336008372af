/*
 * Keeps a URL as text and splits it lazily: parse cuts the text once into protocol, user,
 * password, host, port and path, and parse_path later cuts the path into dir, filename, query and
 * ref. Edits such as erase and setPort change parts and mark the path or the text stale, and
 * update_path and update rebuild them from the parts before anything reads them. Most readers call
 * update when the text is stale and parse before using a part. resolve turns the host into an IPv4
 * address through Inet4Address::getByName and keeps that answer until the text goes stale again.
 */
#include "utils/net/url.h"

#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace zanto::utils {

namespace {

// Returns true for an empty string, so an empty port counts as a number.
bool allDigits(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControlCharacter(const std::string& s)
{
    // The cast to unsigned char keeps bytes from 0x80 up, such as UTF-8, from turning negative and
    // being flagged.
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Port of a service name from the services database, any protocol; false when unknown.
bool lookUpService(const std::string& name, uint32_t& portNumber)
{
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    // A null protocol matches any protocol. A buffer that is too small makes the call fail, and
    // the name then counts as unknown.
    if (getservbyname_r(name.c_str(), nullptr, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    // s_port is in network byte order; for example, a services entry for "http" gives 80.
    portNumber = ntohs(static_cast<uint16_t>(found->s_port));
    return true;
}

} // namespace

// Marked as parsed so that the empty text is never split and every part stays empty.
Url::Url() : parsed(true), pathParsed(true) {}

Url::Url(const std::string& text) : url(text) {}

Url::Url(const Url& other)
{
    copyPartsFrom(other);
}

// copyPartsFrom sets neither the address nor the flags, so they are cleared here. The copied parts
// already match the copied text, so nothing is stale.
Url& Url::operator=(const Url& other)
{
    if (this != &other) {
        copyPartsFrom(other);
        address = Inet4Address();
        resolved = false;
        urlStale = false;
        pathStale = false;
    }
    return *this;
}

void Url::copyPartsFrom(const Url& other)
{
    // This order matters: update_path must come before update so the rebuilt text carries the new
    // path, and other is changed in place through its mutable cache.
    other.parse();
    if (other.pathStale) other.update_path();
    if (other.urlStale) other.update();
    other.parse_path();
    protocol = other.protocol;
    user = other.user;
    password = other.password;
    host = other.host;
    port = other.port;
    path = other.path;
    url = other.url;
    query = other.query;
    ref = other.ref;
    filename = other.filename;
    dir = other.dir;
    portNumber = other.portNumber;
    parsed = true;
    pathParsed = true;
}

Url::~Url() = default;

// Every part is empty and flagged as parsed, so later getters do not re-split anything. A failed
// non-throwing resolve relies on this.
void Url::reset()
{
    for (std::string* s :
         {&protocol, &user, &password, &host, &port, &path, &url, &query, &ref, &filename, &dir})
        s->clear();
    portNumber = 0;
    address = Inet4Address();
    parsed = true;
    pathParsed = true;
    resolved = false;
    urlStale = false;
    pathStale = false;
}

bool Url::parse() const
{
    // parsed is only ever cleared by the text constructor, so the splitting below runs at most
    // once per object.
    if (parsed) return true;
    const size_t length = url.size();
    size_t authorityStart = 0;
    size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        protocol = url.substr(0, scheme);
        // Without "://", the authority starts at the first character, so in "mailto:x" the host is
        // "mailto" and the port is "x".
        authorityStart = scheme + 3;
    }
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = length;

    size_t hostStart = authorityStart;
    size_t at = url.find('@', authorityStart);
    if (at != std::string::npos && at < authorityEnd) {
        size_t colon = url.find(':', authorityStart);
        // A colon after the '@' belongs to the port, not to a password.
        if (colon == std::string::npos || colon > at) {
            user = url.substr(authorityStart, at - authorityStart);
        } else {
            password = url.substr(colon + 1, at - colon - 1);
            user = url.substr(authorityStart, colon - authorityStart);
        }
        hostStart = at + 1;
    }
    path = url.substr(authorityEnd);

    size_t hostEnd = authorityEnd;
    size_t colon = url.find(':', hostStart);
    if (colon != std::string::npos && colon < authorityEnd) {
        port = url.substr(colon + 1, authorityEnd - colon - 1);
        hostEnd = colon;
    }
    if (hostEnd > hostStart) host = url.substr(hostStart, hostEnd - hostStart);

    // Set before assignPortNumber, which calls parse again and would otherwise recurse.
    parsed = true;
    if (!port.empty()) return assignPortNumber(port);
    return true;
}

bool Url::parse_path() const
{
    if (!parsed) parse();
    if (pathParsed) return true;
    // ref follows the last '#', and the query lies between the first '?' and that '#'. For
    // "/a/b.html?q=1#top" this gives dir "/a/", filename "b.html", query "q=1" and ref "top".
    size_t hash = path.rfind('#');
    if (hash != std::string::npos) ref = path.substr(hash + 1);
    size_t queryEnd = hash != std::string::npos ? hash : path.size();
    size_t mark = path.find('?');
    if (mark != std::string::npos && mark < queryEnd) {
        query = path.substr(mark + 1, queryEnd - mark - 1);
    } else {
        mark = queryEnd;
    }
    // The check for mark == 0 keeps mark - 1 from wrapping around. With no slash, dir and filename
    // stay empty.
    size_t slash = mark == 0 ? std::string::npos : path.rfind('/', mark - 1);
    if (slash != std::string::npos) {
        filename = path.substr(slash + 1, mark - slash - 1);
        dir = path.substr(0, slash + 1);
    }
    pathParsed = true;
    return true;
}

void Url::update_path() const
{
    // update and update_path call each other, and each clears its own flag first, which ends the
    // recursion.
    if (!pathStale) return;
    path = dir + filename;
    // An empty query or ref drops its '?' or '#' from the rebuilt path.
    if (!query.empty()) path += "?" + query;
    if (!ref.empty()) path += "#" + ref;
    pathStale = false;
    if (urlStale) update();
}

void Url::update() const
{
    if (!urlStale) return;
    urlStale = false;
    if (pathStale) update_path();
    parse();
    std::string text;
    if (!protocol.empty()) text = protocol + "://";
    if (!user.empty()) {
        text += user;
        // A password is written only together with a user.
        if (!password.empty()) text += ":" + password;
        text += "@";
    }
    text += host;
    if (!port.empty()) text += ":" + port;
    text += path;
    url = std::move(text);
}

std::string Url::getPath() const
{
    parse();
    if (pathStale) update_path();
    return path;
}

std::string Url::getText() const
{
    if (urlStale) update();
    return url;
}

bool Url::assignPortNumber(const std::string& text) const
{
    std::string value = text; // text may be the port member itself
    port = value;
    // When called from setPort, urlStale is already set, so this update writes the new port into
    // the text.
    if (urlStale) update();
    parse();
    if (!allDigits(value)) {
        if (lookUpService(value, portNumber)) return true;
        portNumber = 0;
        port.clear();
        return false;
    }
    uint32_t number = 0;
    // Example: "8080" goes 0, 8, 80, 808, 8080.
    for (char c : value)
        number = number * 10 + static_cast<uint32_t>(c - '0');
    portNumber = number;
    return true;
}

void Url::setPort(int newPort)
{
    std::string text = std::to_string(newPort);
    parse();
    urlStale = true;
    assignPortNumber(text);
}

bool Url::portIsNumber() const
{
    if (urlStale) update();
    parse();
    return allDigits(port);
}

void Url::erase(Parts from, Parts to)
{
    // The bounds match the nine Parts values, 0 to 8, whose order is the same as the members array
    // below.
    if (!(0 <= from && from < to && to <= 9)) return;
    // Fills the path parts from the current path first, because once anything is cleared
    // pathParsed stays set and the rest could not be recovered.
    parse_path();
    urlStale = true;
    // Any range that reaches DIR or later touches the path, so the path must be rebuilt. For
    // example, erase(HOST, PORT) clears only the host.
    if (to > DIR) pathStale = true;
    std::string* members[] = {&protocol, &user, &password, &host, &port, &dir, &filename, &query, &ref};
    for (int part = from; part < to; ++part)
        members[part]->clear();
}

bool Url::hostIsIp() const
{
    if (urlStale) update();
    parse();
    return Inet4Address::hostIsIp(host);
}

bool Url::resolve(bool throwOnError)
{
    if (urlStale) {
        update();
        // A stale text may name another host, so any earlier answer no longer holds.
        resolved = false;
    }
    if (!parse()) {
        reset();
        return false;
    }
    if (resolved) return true;
    if (!host.empty()) {
        if (throwOnError) {
            address = Inet4Address::getByName(host);
        } else {
            try {
                address = Inet4Address::getByName(host);
            } catch (const CantResolveException&) {
                reset();
                return false;
            }
        }
    } else {
        // An empty host succeeds with the default address.
        address = Inet4Address();
    }
    resolved = true;
    return true;
}

bool Url::isResolved() const
{
    return resolved && !urlStale;
}

uint32_t Url::getIP() const
{
    return ntohl(address.getAddressNet());
}

Inet4Address Url::getIP4() const
{
    return address;
}

bool Url::getUrl(char* buffer, int length) const
{
    if (urlStale) update();
    if (buffer == nullptr || length <= 0) return true;
    strncpy(buffer, url.c_str(), static_cast<size_t>(length));
    buffer[length - 1] = '\0';
    return true;
}

bool Url::operator==(const Url& other) const
{
    return getText() == other.getText();
}

bool Url::operator==(const std::string& text) const
{
    return getText() == text;
}

bool Url::containsUrlValidCharacters() const
{
    return !hasControlCharacter(url);
}

bool Url::isValid() const
{
    parse();
    if (pathStale) update_path();
    if (path.empty() && host.empty()) return false;
    return containsUrlValidCharacters();
}

bool Url::isValidWeb() const
{
    parse();
    if (pathStale) update_path();
    if (path.empty() || host.empty() || protocol.empty()) return false;
    // Only these exact lowercase protocols pass.
    if (protocol != "http" && protocol != "ftp" && protocol != "https") return false;
    return containsUrlValidCharacters();
}

bool Url::isLocal() const
{
    parse();
    return host.empty() && (protocol.empty() || protocol == "file");
}

void Url::dump() const
{
    parse_path();
    // getPath rebuilds a stale path, so the printed path matches the current parts.
    std::string shownPath = getPath();
    // The password never reaches an output meant for people or logs.
    const char* maskedPassword = password.empty() ? "" : "********";
    printf("-----------------------\n");
    printf("Protocol = '%s'\n", protocol.c_str());
    printf("User     = '%s'\n", user.c_str());
    printf("Password = '%s'\n", maskedPassword);
    printf("Host     = '%s'\n", host.c_str());
    printf("Port     = '%s'\n", port.c_str());
    printf("Path     = '%s'\n", shownPath.c_str());
    printf("Dir      = '%s'\n", dir.c_str());
    printf("Filename = '%s'\n", filename.c_str());
    printf("Query    = '%s'\n", query.c_str());
    printf("Ref      = '%s'\n", ref.c_str());
}

std::ostream& operator<<(std::ostream& out, const Url& url)
{
    return out << url.getText();
}

} // namespace zanto::utils
