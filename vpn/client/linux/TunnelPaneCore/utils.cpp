/*
 * Covers Utils' construction, the authorisation checks, which defer to the AdminAuthorization
 * passed in, and the static server-and-port split.
 */
#include "client/linux/TunnelPaneCore/utils.h"

#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/trace.h"

#include <climits>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kDefaultPort = 4090;

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\v\f";
    const size_t begin = text.find_first_not_of(blanks);
    // Empty or all-blank text gives an empty string.
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The decimal value, saturated to 32 bits as the system's integer reading does; 0 when the
// text does not start with a number.
long long saturatedInt(const std::string& text)
{
    // strtoll reads only the leading number, so "12ab" gives 12 and "abc" gives 0. Out-of-range
    // values come back at the long long limits and are then clamped to the int limits.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return value;
}

} // namespace

Utils::Utils()
{
    tunnelpane::trace("Utils(): init()");
    startMultithreaded();
}

Utils::~Utils()
{
    tunnelpane::trace("Utils(): dealloc()");
}

bool Utils::isAuthorized(tunnelpane::AdminAuthorization& view)
{
    const bool unlocked = view.isUnlocked();
    tunnelpane::trace("Utils(): isAuthorized(): %s", unlocked ? "YES" : "NO");
    return unlocked;
}

bool Utils::authorize(tunnelpane::AdminAuthorization& view)
{
    if (isAuthorized(view)) return true;
    // The user is asked only when the authorisation is not already in force.
    return view.requestUnlock();
}

void Utils::decodeServerAndPort(const char* text, std::string* server, int* port)
{
    if (!text) return;
    std::vector<std::string> parts;
    std::string all(text);
    for (size_t start = 0;;) {
        const size_t colon = all.find(':', start);
        // The text is split at every colon, so "a:443:9" gives three parts and only the first two
        // are used. Empty text gives one empty part, so parts[0] always exists.
        parts.push_back(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (server) *server = trimmed(parts[0]);
    if (port) {
        *port = kDefaultPort;
        if (parts.size() > 1) {
            const long long value = saturatedInt(trimmed(parts[1]));
            // 0, INT_MAX and INT_MIN all mean "no usable number". ":abc" gives 0 and
            // ":99999999999" gives INT_MAX, so both keep 4090, while ":-5" is taken as -5.
            if (value != 0 && value != INT_MAX && value != INT_MIN) *port = static_cast<int>(value);
        }
    }
}
