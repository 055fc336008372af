/*
 * Checks answer for six sets of machine facts against all four known questions in one table, and
 * checks that other questions get NoAnswer, including one that differs only in case.
 */
#include "vm_detect.h"

#include <gtest/gtest.h>

using namespace vmd;

namespace {

MachineFacts bareMetal()
{
    return MachineFacts{"OptiPlex 7090", "Dell Inc.", "Dell Inc.", false, ""};
}

} // namespace

TEST(VmDetectTest, AnswersPerMachineAndQuestion)
{
    const MachineFacts vmware{"VMware Virtual Platform", "VMware, Inc.", "Intel Corporation", true,
                              "VMwareVMware"};
    // CPUID is masked here, so detection has to rest on the DMI names alone.
    const MachineFacts vmwareMaskedCpuid{"VMware7,1", "VMware, Inc.", "", false, ""};
    const MachineFacts parallels{"Parallels Virtual Platform", "Parallels Software International Inc.", "",
                                 true, "prl hyperv  "};
    // Recognised through the "qemu" in its system vendor; classify does not look at this CPUID
    // signature.
    const MachineFacts kvm{"Standard PC (Q35 + ICH9, 2009)", "QEMU", "", true, "KVMKVMKVM"};
    // Only the hypervisor bit is set, which classify maps to Other.
    const MachineFacts unnamedHypervisor{"", "", "", true, "SomeHv"};

    struct Case {
        const char* name;
        MachineFacts facts;
        // Expected exit codes for the questions "vmware", "parallels", "unknownvm" and the empty
        // one, in that order.
        int vmwareAnswer, parallelsAnswer, unknownAnswer, emptyAnswer;
    } cases[] = {
        {"bare metal", bareMetal(), 0, 0, 71, 0},
        {"vmware", vmware, 2, 71, 1, 2},
        {"vmware without cpuid", vmwareMaskedCpuid, 2, 71, 1, 2},
        {"parallels", parallels, 71, 7, 1, 7},
        {"kvm", kvm, 71, 71, 1, 1},
        {"unnamed hypervisor", unnamedHypervisor, 71, 71, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.vmwareAnswer, answer("vmware", c.facts)) << c.name;
        EXPECT_EQ(c.parallelsAnswer, answer("parallels", c.facts)) << c.name;
        EXPECT_EQ(c.unknownAnswer, answer("unknownvm", c.facts)) << c.name;
        EXPECT_EQ(c.emptyAnswer, answer("", c.facts)) << c.name;
    }
}

TEST(VmDetectTest, UnknownQuestionGetsNoAnswer)
{
    EXPECT_EQ(NoAnswer, answer("VMWARE", bareMetal()));
    EXPECT_EQ(NoAnswer, answer("xen", bareMetal()));
}
