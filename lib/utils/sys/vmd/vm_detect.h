// The decision of the "vmd" probe program: from the machine's DMI names and the CPU's
// hypervisor report to the exit code that answers one question ("vmware", "parallels",
// "unknownvm" or the empty word). Kept apart from the fact gathering so it can be tested.
#pragma once

#include <string>

namespace vmd {

// What the probe knows about the machine.
struct MachineFacts {
    std::string productName;      // DMI product name
    std::string systemVendor;     // DMI system vendor
    std::string boardVendor;      // DMI board vendor
    bool hypervisorBit = false;   // CPUID leaf 1, ECX bit 31
    std::string hypervisorVendor; // CPUID leaf 0x40000000 signature, when the bit is set
};

// Exit codes of the probe.
enum ExitCode : int {
    NoVirtualMachine = 0,
    UnknownVirtualMachine = 1,
    VmwareUnknownVersion = 2,
    ParallelsVm = 7,
    NoAnswer = 8,
    NotThisKind = 71,
};

enum class Kind { None, Vmware, Parallels, Other };

// The kind of machine the facts describe.
Kind classify(const MachineFacts& facts);

// The exit code for the question asked; NoAnswer for a question the probe does not know.
int answer(const std::string& question, const MachineFacts& facts);

} // namespace vmd
