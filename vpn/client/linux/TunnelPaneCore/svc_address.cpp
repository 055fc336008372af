#include "client/linux/TunnelPaneCore/svc_address.h"

#include "client/linux/TunnelPaneCore/trace.h"
#include "tunnelsvc/src/store/config_helpers.h"

#include <fstream>

namespace tunnelpane {

std::string getSvcAddress()
{
    std::string address = "127.0.0.1";
    std::string directory;
    if (vpn::getUserDir(directory)) {
        const std::string path = directory + "/svc.ip";
        std::ifstream in(path);
        if (in.is_open()) {
            std::string line;
            std::getline(in, line);
            // The first line is taken as it stands, without trimming, so an empty file gives an
            // empty address in place of the default.
            address = line;
            trace("svc.ip file: %s", path.c_str());
        }
    }
    trace("svc.ip address: %s", address.c_str());
    return address;
}

} // namespace tunnelpane
