/*
 * Starts one of the programs in directory_ by bare name through DetachedPrograms. launch refuses
 * empty names, "." and "..", and any name with a '/', so the path cannot leave the directory; a
 * start error is traced with its strerror text and reported as false.
 */
#include "client/linux/TunnelPaneCore/program_launcher.h"

#include "client/linux/TunnelPaneCore/trace.h"

#include <cstring>

namespace tunnelpane {

SpawnLauncher::SpawnLauncher(std::string directory) : directory_(std::move(directory)) {}

bool SpawnLauncher::launch(const std::string& program)
{
    // Only a plain name: the program must come from the installation directory.
    if (program.empty() || program.find('/') != std::string::npos || program == "." || program == "..") {
        trace("launch(): refused to start \"%s\": not a program name.", program.c_str());
        return false;
    }
    const std::string path = directory_ + "/" + program;
    // start returns an errno value, 0 when the program was started.
    if (const int error = programs_.start({path}); error != 0) {
        trace("launch(): cannot start %s: %s", path.c_str(), std::strerror(error));
        return false;
    }
    return true;
}

// Blocks until every program started through programs_ so far has been waited for.
void SpawnLauncher::waitForStarted()
{
    programs_.waitForAll();
}

} // namespace tunnelpane
