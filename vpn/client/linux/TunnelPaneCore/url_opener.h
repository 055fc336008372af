// Opening a web page in the user's browser. UrlOpener is the role the programs hold;
// XdgUrlOpener hands absolute http and https URLs to xdg-open and refuses anything else with a
// log line, since the URLs come from outside (the VPN server).
#pragma once

#include "client/linux/TunnelPaneCore/detached_programs.h"

#include <string>

namespace tunnelpane {

constexpr const char* kXdgOpenPath = "/usr/bin/xdg-open";

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // True when the page was handed to the browser.
    virtual bool openUrl(const std::string& url) = 0;
};

// Whether the text is an absolute http or https URL with a host, free of blanks and control
// characters.
bool isWebUrl(const std::string& url);

class XdgUrlOpener : public UrlOpener {
public:
    explicit XdgUrlOpener(std::string programPath = kXdgOpenPath);

    // Starts the program with the URL in a session of its own and does not wait for it.
    bool openUrl(const std::string& url) override;
    // Waits for every program started so far (tests, and before the program exits).
    void waitForStarted();

private:
    std::string programPath_;
    DetachedPrograms programs_;
};

} // namespace tunnelpane
