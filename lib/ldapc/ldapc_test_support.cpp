/*
 * Collects the library's log output for tests: LogCapture installs record as the log callback,
 * which appends each formatted line to a process-wide list under a mutex and wakes waiters through
 * a condition variable. waitFor, lines, count and all read that list, and clear empties it. The
 * remaining helpers add users to a slapd fixture and build connection details and providers that
 * log in as the fixture's first user.
 */
#include "ldapc/ldapc_test_support.h"

#include "ldapc/ldap_log.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zanto::ldapc::test {

namespace {
// The machine's ldap.conf never reaches these tests, slapd or not.
const bool ldapNoInit = ::setenv("LDAPNOINIT", "1", 1) == 0;
// Shared by every LogCapture, so two live captures see the same lines.
std::mutex captureMutex;
std::condition_variable captureChanged;
std::vector<LoggedLine> captured;
} // namespace

LogCapture::LogCapture()
{
    // Lines left from earlier captures are dropped before logging starts.
    clear();
    setLogCallback(&LogCapture::record);
}

LogCapture::~LogCapture()
{
    setLogCallback(nullptr);
}

void LogCapture::record(unsigned level, const char*, const char* format, ...)
{
    // vsnprintf truncates longer messages to the buffer, so a line keeps at most 8191 characters.
    char line[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> lock(captureMutex);
        captured.push_back({level, line});
    }
    // Waiters are woken after the lock is released.
    captureChanged.notify_all();
}

bool LogCapture::waitFor(const std::string& text, int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(captureMutex);
    // The predicate is checked against all lines so far; waitFor("bind", 2, 500) returns true as
    // soon as two captured lines contain "bind", or false after 500 ms.
    return captureChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int n = 0;
        for (const auto& l : captured)
            if (l.text.find(text) != std::string::npos) ++n;
        return n >= count;
    });
}

// Returns a copy taken under the lock, so callers can iterate without holding it.
std::vector<LoggedLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(captureMutex);
    return captured;
}

std::string LogCapture::all() const
{
    std::string text;
    for (const auto& l : lines()) {
        text += std::to_string(l.level);
        text += ": ";
        text += l.text;
        // Lines are joined as "level: text", adding a newline only where the text lacks one.
        if (l.text.empty() || l.text.back() != '\n') text += '\n';
    }
    return text;
}

int LogCapture::count(const std::string& text, unsigned level) const
{
    int n = 0;
    for (const auto& l : lines())
        if (l.text.find(text) != std::string::npos && (level == 0 || l.level == level)) ++n;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
}

void addUsers(const zt::test::Slapd& slapd, int extra)
{
    // john gets uid number 1000; extra user i gets uid "user" i, password "pw" i and number 2000 +
    // i, so extra 2 adds user0 and user1 with 2000 and 2001.
    std::string ldif = zt::test::Slapd::userLdif("john", kJohnPassword, 1000);
    for (int i = 0; i < extra; ++i) {
        std::string uid = "user";
        uid += std::to_string(i);
        std::string password = "pw";
        password += std::to_string(i);
        ldif += '\n';
        ldif += zt::test::Slapd::userLdif(uid, password, 2000 + i);
    }
    slapd.add(ldif);
}

ServerConnectionDetails detailsFor(const zt::test::Slapd& slapd, const std::string& user,
                                   const std::string& password, bool useSasl)
{
    ServerConnectionDetails d;
    d.host = slapd.host();
    d.port = static_cast<uint16_t>(slapd.port());
    // Five-unit network timeout, primary and available, bound to the fixture's base as the domain.
    d.networkTimeout = 5;
    d.user = user;
    d.password = password;
    d.domain = zt::test::Slapd::kBase;
    d.available = true;
    d.primary = true;
    d.useSasl = useSasl;
    return d;
}

std::unique_ptr<LdapProvider> providerFor(const zt::test::Slapd& slapd)
{
    // Option pairs as key then value, closed by the null key the variadic constructor stops at.
    return std::make_unique<LdapProvider>("Hostname", slapd.host().c_str(), "Port", slapd.port(), "BindDn", kJohnDn,
                                          "BindPassword", kJohnPassword, "SearchBaseDn", zt::test::Slapd::kPeople,
                                          "UseSasl", 0, nullptr);
}

int occurrences(const std::string& haystack, const std::string& text)
{
    int n = 0;
    // Matches do not overlap, since the search resumes after each one; "aaaa" holds "aa" twice.
    for (size_t pos = haystack.find(text); pos != std::string::npos; pos = haystack.find(text, pos + text.size()))
        ++n;
    return n;
}

} // namespace zanto::ldapc::test
