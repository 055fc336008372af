// The launcher starts a program of the installation directory in a session of its own and
// refuses anything that is not a plain program name.
#include "client/linux/TunnelPaneCore/program_launcher.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(SpawnLauncher, StartsTheNamedProgramInANewSession)
{
    zt::test::TempDir directory;
    const std::string record = directory.file("record");
    // The script writes its session id and the parent's; a new session has its own.
    zt::test::writeFile(directory.file("TunnelWatch"),
                        "#!/bin/sh\nps -o sid= -p $$ | tr -d ' ' > '" + record + ".tmp'\n"
                        "mv '" + record + ".tmp' '" + record + "'\n");
    ::chmod(directory.file("TunnelWatch").c_str(), 0755);

    tunnelpane::SpawnLauncher launcher(directory.path());
    ASSERT_TRUE(launcher.launch("TunnelWatch"));
    launcher.waitForStarted();
    ASSERT_TRUE(zt::test::pathExists(record));
    const std::string sid = zt::test::readFile(record);
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));

    EXPECT_FALSE(launcher.launch("TunnelMenu")); // not installed
    for (const char* name : {"", "../TunnelWatch", "/bin/true", ".", ".."})
        EXPECT_FALSE(launcher.launch(name)) << name;
}

} // namespace
