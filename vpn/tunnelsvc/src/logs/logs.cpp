/*
 * Opens a debug log and an error log in one directory, then writes formatted lines to them. Each
 * line is escaped first and then charged to the calling thread's user through that log's own
 * CallerLineBudget. Lines over budget are dropped; timer() and the destructor later write the
 * held-back counts as warning or error lines of their own. logsInit must succeed before anything
 * is written, because lines are dropped while a log pointer is null.
 */
#include "logs.h"

#include "log/control_escape.h"
#include "utils/base/str_format.h"
#include "utils/thread/zclock.h"

#include <sys/stat.h>

#include <exception>
#include <string>
#include <utility>

namespace vpncmgr {

using namespace zanto::log;

// Stay null until logsInit opens them, and again after deleteLogs, so every log function returns
// early at those times.
Log* fl_debug = nullptr;
Log* fl_error = nullptr;

// Each entry is registered on the debug log as id, name, description and parent; the last six name
// id 6, the libVpn entry, as their parent.
const Logs::LogEvent Logs::logEvents[12] = {
    {1, "warning", "Warnings", 0},
    {2, "info", "Global information", 0},
    {3, "vpnRpc", "Vpncrpc information", 0},
    {4, "vpnMgr", "Vpncmgr information", 0},
    {5, "engine", "VpnEngine information", 0},
    {6, "libVpn", "LibVpn messages", 0},
    {7, "vpnClient", "VPN Client messages", 6},
    {8, "vpnCipher", "Cipher messages", 6},
    {9, "vpnSSL", "SSL messages", 6},
    {10, "vpnMain", "Main VPN messages", 6},
    {11, "vpnSys", "System messages", 6},
    {12, "vpnCore", "VPN Core messages", 6},
};

namespace {

constexpr unsigned EVENT_WARNING = 1;
// The module of the error log's held-back counts.
constexpr char kHeldBackModule[] = "Logs";
// The logs hold user data: their directory is private to the user.
constexpr mode_t LOG_DIR_MODE = 0700;

// Report wording, for example {1000, 7} gives "Held back 7 lines of the calls of uid 1000."; the
// shared budget's caller, kOtherCallers, gets the tracked-callers wording instead.
std::string heldBackText(const CallerLineBudget::HeldBack& held)
{
    const std::string lines = std::to_string(held.lines);
    if (held.caller == CallerLineBudget::kOtherCallers)
        return "Held back " + lines + " lines of the calls of users beyond the " +
               std::to_string(CallerLineBudget::kTrackedCallers) + " tracked.";
    return "Held back " + lines + " lines of the calls of uid " + std::to_string(held.caller) + ".";
}

Log* makeLog(LogMan& manager, const char* name, unsigned long long sizeLimit)
{
    const StreamParam stream(zanto::utils::Url(std::string("file:///") + name + ".log"),
                             Logs::streamFlags, 1, RotateNone, sizeLimit, NEVER_ROTATE, 0, 0, 1);
    return new Log(&manager, name, DefaultLogParam(), stream);
}

} // namespace

Logs::Logs() : logManager(LogManParams()) {}

// Counts are taken with everything set while both logs still exist, so no held-back count is lost
// when the logs are deleted.
Logs::~Logs()
{
    reportHeldBack(true);
    deleteLogs();
    logManager.close();
}

void Logs::deleteLogs()
{
    delete fl_debug;
    fl_debug = nullptr;
    delete fl_error;
    fl_error = nullptr;
}

// The directory is made only when stat fails on it; an existing one keeps its mode.
bool Logs::logsInit(const std::string& directory, unsigned long long sizeLimit)
{
    struct stat info;
    if (::stat(directory.c_str(), &info) != 0)
        ::mkdir(directory.c_str(), LOG_DIR_MODE);
    logManager.setRelativePathsRoot(directory);
    logManager.init();

    // Deleting first lets a second call replace the logs of an earlier one.
    deleteLogs();
    const std::pair<const char*, Log**> logs[] = {{"debug", &fl_debug}, {"error", &fl_error}};
    for (const auto& [name, slot] : logs) {
        try {
            *slot = makeLog(logManager, name, sizeLimit);
        } catch (const std::exception&) {
            // The message is left in the error buffer for the caller that sees false.
            zanto::utils::snprintfx(error, sizeof error, "Failed to open %s log\n", name);
            logManager.setDefaultConfig();
            return false;
        }
    }
    // Reached only when both logs opened, so fl_debug is not null here.
    for (const LogEvent& event : logEvents) {
        fl_debug->registerEvent(EventParam(event.name, event.description, event.id, event.parent));
        fl_debug->setEvent(event.id, true, true);
    }
    logManager.setDefaultConfig();
    return true;
}

void Logs::logdbg(unsigned event, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_debug_v(event, fmt, args);
    va_end(args);
}

void Logs::log_debug_v(unsigned event, const char* fmt, va_list args)
{
    if (!fl_debug)
        return;
    char message[Log::maxFormatted + 1];
    zanto::utils::vsnprintfx(message, sizeof message, fmt, args);
    const std::string line = escapeControls(message, Log::maxFormatted);
    // The budget is charged the escaped length, which is the text actually written, not the raw
    // formatted message.
    if (admitted(debugBudget, line.size()))
        fl_debug->log(event, line);
}

void Logs::logwarn(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_debug_v(EVENT_WARNING, fmt, args);
    va_end(args);
}

void Logs::logerr(const char* module, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_error_v(module, fmt, args);
    va_end(args);
}

void Logs::log_error_v(const char* module, const char* fmt, va_list args)
{
    if (!fl_error)
        return;
    // The module is text, never part of a format.
    char message[Log::maxFormatted + 1];
    zanto::utils::vsnprintfx(message, sizeof message, fmt, args);
    // A null module is written as an empty one, giving ": message".
    const std::string line =
        escapeControls(std::string(module ? module : "") + ": " + message, Log::maxFormatted);
    if (admitted(errorBudget, line.size()))
        fl_error->log(line);
}

void Logs::timer()
{
    reportHeldBack(false);
    logManager.timer();
}

bool Logs::admitted(CallerLineBudget& budget, size_t messageBytes)
{
    const int64_t caller = CallerScope::current();
    // The exempt check comes first, so root's and the service's lines take no lock and read no
    // clock.
    return CallerLineBudget::exempt(caller) || budget.admit(caller, messageBytes, zanto::tiny::getMs64());
}

// The report lines are the logs' own: never held back themselves.
void Logs::reportHeldBack(bool everything)
{
    // One clock reading serves both logs' reports.
    const uint64_t now = zanto::tiny::getMs64();
    // Report lines go straight to the log, skipping admitted, so they never draw on any budget.
    for (const CallerLineBudget::HeldBack& held : debugBudget.takeDue(now, everything)) {
        if (fl_debug)
            fl_debug->log(EVENT_WARNING, heldBackText(held));
    }
    for (const CallerLineBudget::HeldBack& held : errorBudget.takeDue(now, everything)) {
        if (fl_error)
            fl_error->log(std::string(kHeldBackModule) + ": " + heldBackText(held));
    }
}

} // namespace vpncmgr
