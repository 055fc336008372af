#include "utils/sys/vm_info.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using zanto::utils::VirtInfo;
using zanto::utils::VmInfo;

namespace {

// A stand-in probe: answers "vmware" and "unknownvm" with fixed exit codes (or a shell
// command) and records each question it was asked in a log file.
struct StandInProbe {
    zt::test::TempDir dir;
    std::string path = dir.file("probe");
    std::string log = dir.file("asked");

    StandInProbe(const std::string& vmware, const std::string& unknownvm)
    {
        zt::test::writeFile(path, "#!/bin/sh\n"
                                  "echo \"$1\" >> '" +
                                      log +
                                      "'\n"
                                      "case \"$1\" in\n"
                                      "  vmware) " +
                                      vmware +
                                      ";;\n"
                                      "  unknownvm) " +
                                      unknownvm +
                                      ";;\n"
                                      "esac\n"
                                      "exit 99\n");
        ::chmod(path.c_str(), 0755);
    }
    std::string asked() const { return ::access(log.c_str(), F_OK) == 0 ? zt::test::readFile(log) : ""; }
};

std::string exitWith(int code)
{
    return "exit " + std::to_string(code);
}

} // namespace

TEST(VmInfoTest, AnswerTableFromTwoProbes)
{
    struct Case {
        int vmware;
        int unknownvm; // -1: must not be asked
        bool isVirtual;
        const char* type;
        float confidence;
    } cases[] = {
        {0, -1, false, "Native OS", 0.8f},
        {8, -1, false, "Virtualization undetected", 0.8f},
        {255, -1, false, "Virtualization undetected", 0.8f},
        {71, 8, false, "Virtualization undetected", 0.8f},
        {71, 71, false, "Native OS", 0.8f},
        {71, 3, true, "Unknown MAC virtualization", 0.5f},
        {1, -1, true, "Unknown MAC virtualization", 0.5f},
        {2, -1, true, "VmWare (unknown version)", 0.8f},
        {4, -1, true, "VmWare Workstation", 0.8f},
        {7, -1, true, "Parallels", 0.8f},
        {9, -1, true, "Native OS", 0.8f},
    };
    for (const Case& c : cases) {
        StandInProbe probe(exitWith(c.vmware), exitWith(c.unknownvm < 0 ? 99 : c.unknownvm));
        const std::string label = std::to_string(c.vmware) + "/" + std::to_string(c.unknownvm);
        const VirtInfo info = VmInfo::getVirtInfo("ignored", probe.path);
        EXPECT_EQ(c.isVirtual, info.isVirtual) << label;
        EXPECT_EQ(c.type, info.type) << label;
        EXPECT_FLOAT_EQ(c.confidence, info.confidence) << label;
        EXPECT_EQ(c.unknownvm < 0 ? "vmware\n" : "vmware\nunknownvm\n", probe.asked()) << label;
        EXPECT_EQ(c.type, VmInfo::machineVirtInfo.type) << label;
        EXPECT_EQ(probe.path, VmInfo::vmdpath);
    }
}

TEST(VmInfoTest, MachineTypeFromTwoProbes)
{
    struct Case {
        int vmware, unknownvm, expected;
    } cases[] = {{0, 99, 0}, {8, 99, 8}, {71, 8, 8}, {71, 71, 0}, {71, 5, 1}, {4, 99, 4}};
    for (const Case& c : cases) {
        StandInProbe probe(exitWith(c.vmware), exitWith(c.unknownvm));
        VmInfo::vmdpath = probe.path;
        EXPECT_EQ(c.expected, VmInfo::getVirtualMachineType()) << c.vmware << "/" << c.unknownvm;
    }
}

TEST(VmInfoTest, ProbeThatFailsOrHangsGivesNoAnswer)
{
    const VirtInfo missing = VmInfo::getVirtInfo("", "/nonexistent/vmd");
    EXPECT_FALSE(missing.isVirtual);
    EXPECT_EQ("Virtualization undetected", missing.type);

    StandInProbe crashing("kill -SEGV $$", exitWith(71));
    EXPECT_EQ(VmInfo::Undetected,
              (VmInfo::vmdpath = crashing.path, VmInfo::checkVmType(VmInfo::VmwareUnknown)));

    // The probe would sleep twice the bound.
    const auto bound = zt::test::scaled(std::chrono::seconds(30));
    StandInProbe hanging("exec sleep " + std::to_string(2 * bound.count() / 1000), exitWith(71));
    const auto start = std::chrono::steady_clock::now();
    const VirtInfo info = VmInfo::getVirtInfo("", hanging.path);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ("Virtualization undetected", info.type);
    EXPECT_FALSE(info.isVirtual);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1990));
    EXPECT_LT(elapsed, bound) << elapsed.count() << " ms";
    EXPECT_EQ("vmware\n", hanging.asked()) << "no second probe after no answer";
}

TEST(VmInfoTest, ProbePathResolution)
{
    // A probe named vmd in the working directory is never run by default.
    StandInProbe planted(exitWith(4), exitWith(71));
    const std::string planted_vmd = planted.dir.file("vmd");
    ASSERT_EQ(0, ::rename(planted.path.c_str(), planted_vmd.c_str()));
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir(planted.dir.path().c_str()));

    VmInfo::vmdpath.clear();
    VmInfo::checkVmType(VmInfo::VmwareUnknown);
    EXPECT_EQ(VmInfo::defaultProbePath(), VmInfo::vmdpath);
    EXPECT_EQ('/', VmInfo::vmdpath[0]);
    EXPECT_EQ("", planted.asked());

    // A relative path that a caller passes is taken from the working directory.
    VmInfo::vmdpath = "vmd";
    EXPECT_EQ(4, VmInfo::checkVmType(VmInfo::VmwareUnknown));
    EXPECT_EQ("vmware\n", planted.asked());
    ASSERT_EQ(0, ::chdir(cwd));
}

TEST(VmInfoTest, OurProbeAnswersWithinItsContract)
{
#ifdef ZT_VMD_BINARY
    // A run of the probe that overruns its limit of 2 s (as on a loaded machine) is killed and
    // gives no answer: Undetected from checkVmType and getVirtualMachineType, the type
    // "Virtualization undetected" (not virtual) from getVirtInfo. Only the probe's answers are
    // held to its contract; an Undetected sooner than the limit is a probe that failed.
    VmInfo::vmdpath = ZT_VMD_BINARY;
    for (VmInfo::VmType kind : {VmInfo::VmwareUnknown, VmInfo::UnknownVm, VmInfo::Parallels}) {
        const auto start = std::chrono::steady_clock::now();
        const int code = VmInfo::checkVmType(kind);
        if (code == VmInfo::Undetected &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1990))
            continue;
        EXPECT_TRUE(code == 0 || code == 1 || code == 2 || code == 7 || code == 71) << kind << ": " << code;
    }
    // Both ways of asking agree on whether this is a virtual machine, compared when both got
    // their answers: asked again (a few rounds) while one of them got none.
    const std::string noAnswer = VmInfo::vmTypeToString(VmInfo::Undetected);
    for (int round = 0; round < 3; ++round) {
        const int machine = VmInfo::getVirtualMachineType();
        const VirtInfo info = VmInfo::getVirtInfo("", ZT_VMD_BINARY);
        if (machine == VmInfo::Undetected || info.type == noAnswer) continue;
        EXPECT_EQ(machine != VmInfo::NoVm, info.isVirtual) << machine << " / " << info.type;
        return;
    }
    GTEST_SKIP() << "the probe gave no answer within its limit in three rounds: nothing to compare";
#else
    GTEST_SKIP() << "probe binary not known to this build";
#endif
}

TEST(VmInfoTest, TypeNames)
{
    struct Case {
        int type;
        const char* name;
    } cases[] = {{0, "Native OS"},
                 {1, "Unknown virtual machine"},
                 {2, "VmWare (unknown version)"},
                 {3, "VmWare Express"},
                 {4, "VmWare Workstation"},
                 {5, "VmWare ESX"},
                 {6, "VmWare GSX"},
                 {7, "Parallels"},
                 {8, "Virtualization undetected"},
                 {71, "Native OS"}};
    for (const Case& c : cases)
        EXPECT_STREQ(c.name, VmInfo::vmTypeToString(static_cast<VmInfo::VmType>(c.type))) << c.type;
}
