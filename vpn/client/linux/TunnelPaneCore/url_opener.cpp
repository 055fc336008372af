/*
 * Checks that a URL is an absolute http or https address with a host. Only such a URL is passed,
 * as the program's single argument, to the opener program, which is started through
 * DetachedPrograms. waitForStarted waits for all the programs started so far.
 */
#include "client/linux/TunnelPaneCore/url_opener.h"

#include "client/linux/TunnelPaneCore/trace.h"

#include <algorithm>
#include <cstring>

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

bool XdgUrlOpener::openUrl(const std::string& url)
{
    if (!isWebUrl(url)) {
        trace("openUrl(): refused to open \"%s\": not an absolute http or https URL.", url.c_str());
        return false;
    }
    // A non-zero result from start is an errno value, so it can be given to strerror.
    if (const int error = programs_.start({programPath_, url}); error != 0) {
        trace("openUrl(): cannot start %s: %s", programPath_.c_str(), std::strerror(error));
        return false;
    }
    return true;
}

void XdgUrlOpener::waitForStarted()
{
    programs_.waitForAll();
}

} // namespace tunnelpane
