// The directory client's log plumbing and the small LDAP routines every part of it shares:
// the host's log function, the prefixing logger, request and result lines, a handle's error
// texts, reading one attribute of the root DSE, and the socket time-out hook.
#pragma once

#include <ldap.h>

#include <string>
#include <vector>

namespace zanto::ldapc {

// Log levels are bit sets: 4 detail, 2 error of an operation, 1 warning.
inline constexpr unsigned kLogDetail = 4;
inline constexpr unsigned kLogError = 2;
inline constexpr unsigned kLogWarning = 1;
inline constexpr unsigned kLogBindFailure = 5;
inline constexpr unsigned kLogConfigError = 6;

using LogFunction = void (*)(unsigned level, const char* context, const char* format, ...);
using UserFriendlyLogFunction = void (*)(unsigned level, const char* context, const char* line);

// Every line of the library goes here; null = no logging. Set once by the host at start-up.
extern LogFunction log_func;
extern UserFriendlyLogFunction userFriendlyLogCb;

void setLogCallback(LogFunction fn);
// Lines are formatted by ldapcLogFn (at most 1023 characters) and handed to fn.
void setUserFriendlyLdapcLogCallback(UserFriendlyLogFunction fn);
void ldapcLogFn(unsigned level, const char* context, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Writes through log_func when it is set (context null).
void ldapLog(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A logger whose lines start with a component prefix and end with the thread id.
class DebugLog {
public:
    explicit DebugLog(const std::string& component = {});
    // prefix + text + " ThreadID: <id>." at level 4; the text is never a format.
    void log(const std::string& text) const;
    // prefix + format (one %s or %d of the caller) + " ThreadID: %zu." at level 4.
    void logValue(const char* format, const char* value) const;
    void logValue(const char* format, int value) const;
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
};

// The calling thread's id as log lines print it.
size_t logThreadId();

// code := the handle's result code; message := its text; serverMessage := the diagnostic
// (released by the caller with ldap_memfree). False when the code cannot be read.
bool getErrCodeAndMessages(LDAP* ld, int& code, const char*& message, char*& serverMessage);

// Appends the values of one root-DSE attribute; a failed read appends nothing.
void queryRootDSE(LDAP* ld, long timeoutSeconds, const char* attribute, std::vector<std::string>& values);

void logLdapRequest(const char* action, const char* baseDn, int scope, const char* filter);
void logLdapResult(const char* action, int code);
// The error line for an operation that found no connection of the calling thread.
void logNotAcquired(const char* action, const char* baseDn);

// A time limit of seconds for the LDAP calls; null (no limit) for -1 and for 0, which
// libldap would refuse.
const timeval* ldapTimeLimit(long seconds, timeval& storage);

} // namespace zanto::ldapc

// Gives a new LDAP socket the handle's network time-out (at most 300 s) for sends and receives.
extern "C" int zantoSetSocketOptions(LDAP* ld, int socket);
