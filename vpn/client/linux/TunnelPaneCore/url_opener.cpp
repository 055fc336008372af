#include "client/linux/TunnelPaneCore/url_opener.h"

#include "client/linux/TunnelPaneCore/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tunnelpane {

bool isWebUrl(const std::string& url)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return false;
    for (unsigned char c : url) {
        if (c <= ' ' || c == 0x7f) return false;
    }
    const size_t hostStart = colon + 3;
    const size_t hostEnd = url.find_first_of("/?#", hostStart);
    std::string authority = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    return !authority.empty() && authority.front() != ':';
}

XdgUrlOpener::XdgUrlOpener(std::string programPath) : programPath_(std::move(programPath)) {}

XdgUrlOpener::~XdgUrlOpener()
{
    reapFinished();
}

bool XdgUrlOpener::openUrl(const std::string& url)
{
    reapFinished();
    if (!isWebUrl(url)) {
        trace("openUrl(): refused to open \"%s\": not an absolute http or https URL.", url.c_str());
        return false;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string program = programPath_;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        trace("openUrl(): cannot start %s: %s", programPath_.c_str(), std::strerror(error));
        return false;
    }
    started_.push_back(pid);
    return true;
}

void XdgUrlOpener::waitForStarted()
{
    for (pid_t pid : started_) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    started_.clear();
}

void XdgUrlOpener::reapFinished()
{
    started_.erase(std::remove_if(started_.begin(), started_.end(),
                                  [](pid_t pid) {
                                      int status = 0;
                                      return ::waitpid(pid, &status, WNOHANG) != 0;
                                  }),
                   started_.end());
}

} // namespace tunnelpane
