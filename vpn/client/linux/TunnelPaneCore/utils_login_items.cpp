// Utils' login items over the autostart files, and the running-program test. The second set of
// methods (suffix SHL) works on the same directory: there is one list of login items here.
#include "client/linux/TunnelPaneCore/utils.h"

#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelPaneCore/login_items.h"
#include "client/linux/TunnelPaneCore/trace.h"

#include <vector>

using tunnelpane::trace;

namespace {

// The item's identity: an absolute program path.
bool usablePath(const std::string& path)
{
    // Relative or empty paths are refused by every method before the list is touched.
    return !path.empty() && path.front() == '/';
}

} // namespace

// First tries the list that keeps the hidden flag. On a non-zero status it falls back to the SHL
// method, which adds the item without the flag, and that method's result is ignored here.
void Utils::addToAutoLaunchedApplications(const std::string& path, bool hide)
{
    if (!usablePath(path)) {
        trace("addToAutoLaunchedApplications(): Couldn't create URL to application.");
        return;
    }
    trace("addToAutoLaunchedApplications(): Application to add: %s, shouldHide: %d", path.c_str(), hide ? 1 : 0);
    const int status = LIAEAddURLAtEnd(path, hide);
    if (status == 0) {
        trace("addToAutoLaunchedApplications(): Application added.");
        return;
    }
    trace("addToAutoLaunchedApplications(): Couldn't add application. (%d)", status);
    addToAutoLaunchedApplicationsSHL(path, hide);
}

bool Utils::addToAutoLaunchedApplicationsSHL(const std::string& path, bool hide)
{
    if (!usablePath(path)) {
        trace("addToAutoLaunchedApplicationsSHL(): Couldn't create URL to application.");
        return false;
    }
    trace("addToAutoLaunchedApplicationsSHL(): Application to add: %s, shouldHide: %d", path.c_str(), hide ? 1 : 0);
    // This list keeps no hidden flag.
    if (LIAEAddRefAtEnd(path, false) != 0) {
        trace("addToAutoLaunchedApplicationsSHL(): Couldn't add application.");
        return false;
    }
    trace("addToAutoLaunchedApplicationsSHL(): Application added.");
    return true;
}

// Removes the first match found without the SHL fallback. The SHL pass then removes every
// remaining item with the same path, so duplicates go too. The SHL pass runs even when no first
// match was found.
void Utils::removeFromAutoLaunchedApplications(const std::string& path)
{
    if (!usablePath(path)) {
        trace("removeFromAutoLaunchedApplications(): Couldn't create URL to application.");
        return;
    }
    trace("removeFromAutoLaunchedApplications(): Application to remove: %s", path.c_str());
    const int32_t position = isAutoLaunchedApplication(path, false);
    if (position < 0) {
        trace("removeFromAutoLaunchedApplications(): Couldn't find application to remove.");
        removeFromAutoLaunchedApplicationsSHL(path);
        return;
    }
    const int status = LIAERemove(position);
    // The SHL pass runs whether or not LIAERemove succeeded. It lists the items again, so its
    // positions already reflect the first removal.
    removeFromAutoLaunchedApplicationsSHL(path);
    if (status != 0)
        trace("removeFromAutoLaunchedApplications(): Couldn't remove application. (%d)", status);
    else
        trace("removeFromAutoLaunchedApplications(): Application removed from idx=%d", position);
}

void Utils::removeFromAutoLaunchedApplicationsSHL(const std::string& path)
{
    if (!usablePath(path)) {
        trace("removeFromAutoLaunchedApplicationsSHL(): Couldn't create URL to application.");
        return;
    }
    std::vector<LoginItem> items;
    // When listing fails, nothing is removed and nothing is logged.
    if (LIAECopyLoginItems(items) != 0) return;
    // Back to front, so the positions of the items still to remove stay valid.
    for (size_t i = items.size(); i-- > 0;) {
        if (items[i].URL != path) continue;
        // A failed removal is skipped silently and the loop goes on to earlier positions.
        if (LIAERemove(static_cast<int>(i)) == 0)
            trace("removeFromAutoLaunchedApplicationsSHL(): Application removed from idx=%d", static_cast<int>(i));
    }
}

// The one-argument form always allows the fallback to the SHL search.
int32_t Utils::isAutoLaunchedApplication(const std::string& path)
{
    return isAutoLaunchedApplication(path, true);
}

// With the fallback, a listing failure or a missing item leads to isAutoLaunchedApplicationSHL,
// which lists the same items again. The result is the position of the first match or -1.
int32_t Utils::isAutoLaunchedApplication(const std::string& path, bool fallback)
{
    if (!usablePath(path)) {
        trace("isAutoLaunchedApplication(): Couldn't create URL to application.");
        return -1;
    }
    trace("isAutoLaunchedApplication(): Application to find: %s", path.c_str());
    std::vector<LoginItem> items;
    if (const int status = LIAECopyLoginItems(items); status != 0) {
        trace("isAutoLaunchedApplication(): Couldn't list applications. (%ld)", static_cast<long>(status));
        return fallback ? isAutoLaunchedApplicationSHL(path) : -1;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        trace("isAutoLaunchedApplication(): Found URL: %s", items[i].URL.empty() ? "???" : items[i].URL.c_str());
        if (items[i].URL == path) {
            trace("isAutoLaunchedApplication(): Application found at idx=%d", static_cast<int>(i));
            return static_cast<int32_t>(i);
        }
    }
    trace("isAutoLaunchedApplication(): Couldn't find application.");
    return fallback ? isAutoLaunchedApplicationSHL(path) : -1;
}

int32_t Utils::isAutoLaunchedApplicationSHL(const std::string& path)
{
    if (!usablePath(path)) {
        trace("isAutoLaunchedApplicationSHL(): Couldn't create URL to application.");
        return -1;
    }
    trace("isAutoLaunchedApplicationSHL(): Application to find: %s", path.c_str());
    std::vector<LoginItem> items;
    // A listing failure and a missing item both end in the same trace line and -1.
    if (LIAECopyLoginItems(items) == 0) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].URL == path) return static_cast<int32_t>(i);
        }
    }
    trace("isAutoLaunchedApplicationSHL(): Couldn't find application.");
    return -1;
}

bool Utils::isRunning(tunnelpane::BusNames& bus, const std::string& busName)
{
    return bus.nameHasOwner(busName);
}

// Called once from the constructor, so "startMultithreaded()" always follows "init()" in the
// trace.
void Utils::startMultithreaded()
{
    trace("Utils(): startMultithreaded()");
}
