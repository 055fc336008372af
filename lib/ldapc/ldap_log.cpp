// ldap_get_values hands out plain string arrays, as the root-DSE reader wants them.
#define LDAP_DEPRECATED 1

#include "ldapc/ldap_log.h"

#include "utils/thread/zthread.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

namespace zanto::ldapc {

// ldapLog and DebugLog read log_func. userFriendlyLogCb is called only from ldapcLogFn.
LogFunction log_func = nullptr;
UserFriendlyLogFunction userFriendlyLogCb = nullptr;

void setLogCallback(LogFunction fn)
{
    log_func = fn;
}

// Installs ldapcLogFn as the log function, so fn receives lines that are already formatted. A
// later setLogCallback replaces ldapcLogFn, and fn then receives nothing.
void setUserFriendlyLdapcLogCallback(UserFriendlyLogFunction fn)
{
    log_func = ldapcLogFn;
    userFriendlyLogCb = fn;
}

// vsnprintf cuts longer output to 1023 characters plus the terminator. A null context is passed on
// as "". Without a user callback the line is dropped.
void ldapcLogFn(unsigned level, const char* context, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    line[sizeof line - 1] = 0;
    if (userFriendlyLogCb) userFriendlyLogCb(level, context ? context : "", line);
}

// Reads the pointer once so the check and the call use the same value. The finished line is passed
// as the argument of "%s", so any % in it is not read as a format by fn. Output longer than 4095
// characters is cut.
void ldapLog(unsigned level, const char* format, ...)
{
    LogFunction fn = log_func;
    if (!fn) return;
    char line[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fn(level, nullptr, "%s", line);
}

size_t logThreadId()
{
    return zanto::tiny::threadID();
}

// An empty component gives no prefix; "pool" gives "pool: ".
DebugLog::DebugLog(const std::string& component) : prefix_(component.empty() ? std::string() : component + ": ") {}

void DebugLog::log(const std::string& text) const
{
    // Returns before any formatting when logging is off, so the cost is skipped.
    if (!log_func) return;
    ldapLog(kLogDetail, "%s%s ThreadID: %zu.", prefix_.c_str(), text.c_str(), logThreadId());
}

void DebugLog::logValue(const char* format, const char* value) const
{
    if (!log_func) return;
    char buf[4096];
    snprintf(buf, sizeof buf, format, value); // format: the library's own text with one %s
    log(buf);
}

void DebugLog::logValue(const char* format, int value) const
{
    if (!log_func) return;
    char buf[4096];
    snprintf(buf, sizeof buf, format, value);
    log(buf);
}

// Presets code to -1 and serverMessage to null so the caller sees defined values on failure. If
// the code can be read but the diagnostic cannot, message is still set and false is returned.
bool getErrCodeAndMessages(LDAP* ld, int& code, const char*& message, char*& serverMessage)
{
    code = -1;
    serverMessage = nullptr;
    if (!ld || ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS) {
        message = "Obtaining of error code and messages failed too.";
        return false;
    }
    message = ldap_err2string(code);
    return ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &serverMessage) == LDAP_OPT_SUCCESS;
}

// Zero and negative values both give null. For 5, storage becomes {5, 0} and its address is
// returned, which stays valid only as long as the caller's storage.
const timeval* ldapTimeLimit(long seconds, timeval& storage)
{
    if (seconds <= 0) return nullptr;
    storage.tv_sec = seconds;
    storage.tv_usec = 0;
    return &storage;
}

// A base-scope search on the empty DN reads the root DSE. It asks for one attribute, with values
// included and a size limit of 1. Values are appended after whatever the vector already holds.
void queryRootDSE(LDAP* ld, long timeoutSeconds, const char* attribute, std::vector<std::string>& values)
{
    if (!ld) return;
    char* attrs[] = {const_cast<char*>(attribute), nullptr};
    timeval tv{};
    LDAPMessage* answer = nullptr;
    int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                               const_cast<timeval*>(ldapTimeLimit(timeoutSeconds, tv)), 1, &answer);
    if (rc == LDAP_SUCCESS) {
        if (LDAPMessage* entry = ldap_first_entry(ld, answer)) {
            if (char** found = ldap_get_values(ld, entry, attribute)) {
                for (char** v = found; *v; ++v)
                    values.emplace_back(*v);
                ldap_value_free(found);
            }
        }
    }
    // Freed whether or not the search succeeded, since a failed synchronous search can still leave
    // a result message.
    if (answer) ldap_msgfree(answer);
}

namespace {
// The numbers follow the LDAP_SCOPE_* values: base 0, one level 1, subtree 2, subordinate 3. -1
// prints as nothing.
const char* scopeName(int scope)
{
    switch (scope) {
    case -1: return "";
    case 0: return "base";
    case 1: return "one";
    case 2: return "sub";
    case 3: return "subordinates";
    default: return "<bad_scope>";
    }
}
} // namespace

void logLdapRequest(const char* action, const char* baseDn, int scope, const char* filter)
{
    ldapLog(kLogDetail, "LDAP request: action=%s, params=\"%s??%s?%s\" (ThreadId=%zu)\n", action ? action : "<no_action>",
            baseDn ? baseDn : "<no_basedn>", scopeName(scope), filter ? filter : "<no_filter>", logThreadId());
}

void logLdapResult(const char* action, int code)
{
    ldapLog(kLogDetail, "LDAP result: action=%s, errcode=%d, message=\"%s\" (ThreadId=%zu)\n",
            action ? action : "<no_action>", code, ldap_err2string(code), logThreadId());
}

void logNotAcquired(const char* action, const char* baseDn)
{
    ldapLog(kLogError,
            "LDAP connection not acquired, can't perform operation: action=%s params=\"%s???%s\".\n", action,
            baseDn, "");
}

} // namespace zanto::ldapc

// libldap returns a copy of the network timeout that must be released with ldap_memfree. A value
// above 300 is capped on the handle too, so later sockets read 300. A negative value becomes 0,
// which for SO_RCVTIMEO and SO_SNDTIMEO means no timeout. The result is 0 only if both setsockopt
// calls succeed, because -1 | 0 gives -1.
extern "C" int zantoSetSocketOptions(LDAP* ld, int socket)
{
    if (!ld) return -1;
    timeval* current = nullptr;
    long t = 0;
    if (ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &current) == LDAP_OPT_SUCCESS && current) {
        t = current->tv_sec;
        ldap_memfree(current);
    }
    if (t > 300) {
        t = 300;
        timeval capped{300, 0};
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &capped);
    }
    if (t < 0) t = 0; // no limit
    timeval tv{t, 0};
    int r1 = setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int r2 = setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return r1 | r2;
}
