// Starting another of our desktop programs (TunnelWatch, TunnelMenu, TunnelPane) from the
// installation directory. ProgramLauncher is the role the window classes hold; SpawnLauncher
// starts the program in a session of its own and does not wait for it; FakeProgramLauncher
// records the requests in tests.
#pragma once

#include "client/linux/TunnelPaneCore/detached_programs.h"

#include <string>
#include <vector>

namespace tunnelpane {

constexpr const char* kProgramDirectory = "/usr/local/zanto/vpnclient";

class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;
    // Starts the program of that name ("TunnelWatch"); true when it was started.
    virtual bool launch(const std::string& program) = 0;
};

class SpawnLauncher : public ProgramLauncher {
public:
    explicit SpawnLauncher(std::string directory = kProgramDirectory);

    bool launch(const std::string& program) override;
    // Waits for every program started so far (tests).
    void waitForStarted();

private:
    std::string directory_;
    DetachedPrograms programs_;
};

class FakeProgramLauncher : public ProgramLauncher {
public:
    bool launch(const std::string& program) override
    {
        launched.push_back(program);
        return succeed;
    }
    std::vector<std::string> launched;
    bool succeed = true;
};

} // namespace tunnelpane
