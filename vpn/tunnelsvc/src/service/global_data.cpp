#include "tunnelsvc/src/service/global_data.h"

#include "tunnelsvc/src/common/product_version.h"
#include "utils/base/str_edit.h"
#include "utils/sys/os_info.h"
#include "utils/thread/singleton.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

GlobalData& globalData()
{
    // Made at the first use in main rather than before it, so that it is destroyed before the
    // clock and the other static objects its logs still use while they close.
    static GlobalData record;
    return record;
}

namespace {

// Ready before the first handler can run: handlers may only write finished bytes.
char stoppingLine[512];
std::size_t stoppingLineLength = 0;
int wakeupPipe[2] = {-1, -1};
bool handlersInstalled = false;

void writeAll(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void wakeMainLoop()
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(wakeupPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

GlobalData::GlobalData() = default;

bool GlobalData::initGlobalData(const char* baseDir)
{
    zanto::utils::strncpys(baseDirectory, baseDir != nullptr ? baseDir : ".", sizeof baseDirectory);
    entryFunction = nullptr;
    threadName = shortName = eventName = displayName = productVersion = nullptr;
    osCode = 0;
    stopClaimed.store(false);
    stopFlag.store(false);
    reloadFlag = 0;
    failureFlag = 0;
    threadName = "Zanto_VPN_Client_Service_thread";
    shortName = "tunnelsvc";
    eventName = "Global\\VPNChkEvent";
    displayName = "Zanto Tarvel VPN Client Service";
    productVersion = getProductVersion();
    osCode = zanto::utils::SingletonFactory<zanto::utils::OSInfo>::getInstance()->getCode();
    return logs.logsInit(std::string(baseDirectory) + "/logs/", settings.logSizeLimit);
}

void handlerExit(int)
{
    const int saved = errno;
    // Reading the flag and then setting it would let two handlers that run at once on two
    // threads both find it clear.
    if (!globalData().stopClaimed.exchange(true)) {
        writeAll(STDOUT_FILENO, stoppingLine, stoppingLineLength);
        globalData().stopFlag.store(true);
        wakeMainLoop();
    }
    errno = saved;
}

void handlerReload(int)
{
    globalData().reloadFlag = 1;
    wakeMainLoop();
}

bool installSignalHandlers()
{
    const int n = std::snprintf(stoppingLine, sizeof stoppingLine, "\n%s %s is stopping\n",
                                globalData().displayName, globalData().productVersion);
    stoppingLineLength = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof stoppingLine - 1) : 0;
    if (wakeupPipe[0] < 0 && ::pipe2(wakeupPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = handlerExit;
    for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(signal, &action, nullptr);
    action.sa_handler = handlerReload;
    ::sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
    handlersInstalled = true;
    return true;
}

bool signalHandlersInstalled()
{
    return handlersInstalled;
}

void waitForSignal(int ms, std::span<pollfd> entries)
{
    std::vector<pollfd> polled(entries.begin(), entries.end());
    polled.push_back({wakeupPipe[0], POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(), ms);
    std::copy_n(polled.begin(), entries.size(), entries.begin());
    if (ready > 0 && polled.back().revents != 0) {
        char drain[64];
        while (::read(wakeupPipe[0], drain, sizeof drain) > 0) {
        }
    }
}

void showError(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}
