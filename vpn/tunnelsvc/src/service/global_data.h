// The process-wide record of tunnelsvc: names, version, the stop and failure flags, the base
// directory and the service's logs. One static object for the whole process.
#pragma once

#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/service/service_settings.h"

#include <poll.h>

#include <atomic>
#include <csignal>
#include <span>

// The stop signals' handlers test and set their flags in one step; only a lock-free atomic
// may be used in a handler.
static_assert(std::atomic<bool>::is_always_lock_free);

class GlobalData {
public:
    using EntryFunction = void (*)(void*);

    GlobalData();
    ~GlobalData() = default;
    GlobalData(const GlobalData&) = delete;
    GlobalData& operator=(const GlobalData&) = delete;

    // Fills the record (baseDir may be null: ".") and opens the logs in baseDir + "/logs/",
    // rotated at the settings' size limit; the result of opening the logs.
    bool initGlobalData(const char* baseDir);
    // Nothing to do on this platform.
    static void initOSDependend(const char*) {}

    EntryFunction entryFunction = nullptr;
    const char* threadName = nullptr;
    const char* shortName = nullptr;
    const char* eventName = nullptr;
    const char* displayName = nullptr;
    const char* productVersion = nullptr;
    int osCode = 0;
    // Taken by the first stop signal's handler in one exchange, so that of any number of stop
    // signals, on whichever threads they run, one writes the "is stopping" line.
    std::atomic<bool> stopClaimed{false};
    // Set by that handler once its line is written, read by the main loop: the process cannot
    // end before the line is out.
    std::atomic<bool> stopFlag{false};
    // Written by the signal handler, read by the main loop.
    volatile std::sig_atomic_t reloadFlag = 0;
    int failureFlag = 0;
    char baseDirectory[512] = {};
    vpncmgr::Logs logs;
    // Paths the environment may change, read once in main.
    tunnelsvc::ServiceSettings settings;
    // The RPC's listening and UDP sockets when systemd passed them, else -1 (the RPC server
    // binds its own).
    int rpcStreamSocket = -1;
    int rpcDatagramSocket = -1;
};

// The one record; main makes it before anything else.
GlobalData& globalData();

// The signal handlers: they only set flags, write a line prepared at start-up and wake the
// main loop, which does the work.
void handlerExit(int signal);
void handlerReload(int signal);
// Prepares the "is stopping" line and the main loop's wake-up, then installs the handlers
// (SIGINT, SIGTERM, SIGQUIT stop; SIGHUP reloads; SIGPIPE ignored). False when the wake-up
// cannot be made.
bool installSignalHandlers();
// Whether installSignalHandlers has installed them.
bool signalHandlersInstalled();
// Waits up to ms milliseconds (-1: no limit), until a signal handler ran or, when given, until
// one of the entries shows an event (their revents tell which).
void waitForSignal(int ms, std::span<pollfd> entries = {});

// Text and a newline to standard output.
void showError(const char* text);
