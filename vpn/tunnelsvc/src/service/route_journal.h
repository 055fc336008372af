// The system routes this service added and has not deleted yet, kept in a file of the state
// directory. The host route to the VPN server goes through the physical interface and would
// outlive a crash of the service; the next start takes away what the file still lists, but
// only where the system holds that route exactly as recorded (someone else may have changed it).
#pragma once

#include "core/iph/iph.h"

#include <mutex>
#include <string>
#include <vector>

namespace tunnelsvc {

class RouteJournal {
public:
    // The journal file is "<stateDir>routes".
    explicit RouteJournal(const std::string& stateDir);

    // Records a route the service added, as the system shows it (a gateway that is an own
    // address appears as 0). False when the file cannot be written.
    bool added(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex);
    // Forgets the route of that destination.
    bool deleted(std::uint32_t network, std::uint32_t mask);

    // Deletes each recorded route that the system still holds with the recorded network, mask,
    // gateway and interface, then empties the journal. Returns the number deleted, -1 when the
    // routes cannot be listed or the journal cannot be emptied (it is then kept).
    int recover();

    // The recorded routes, in the order they were added.
    std::vector<iph::RtEntry> entries() const;
    const std::string& path() const { return path_; }

    // Makes the journal the one the tunnel engine's facade reports its system routes to;
    // nullptr stops the reports. The journal must outlive the facade's use of it.
    static void attach(RouteJournal* journal);

private:
    bool save(const std::vector<iph::RtEntry>& routes) const;
    std::vector<iph::RtEntry> load() const;

    std::string path_;
    mutable std::mutex mutex_;
    std::vector<iph::RtEntry> routes_;
};

} // namespace tunnelsvc
