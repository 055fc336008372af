/*
 * Turns gathered machine facts into a machine kind, then into the probe's exit code. classify
 * tests in a fixed order: VMware, then Parallels, then a list of generic virtual-machine names,
 * and last the CPUID hypervisor bit. The first match wins, so a machine whose names mention both
 * VMware and Parallels counts as VMware. answer calls classify once and maps the kind onto the
 * code for the question asked.
 */
#include "vm_detect.h"

#include <algorithm>
#include <cctype>

namespace vmd {

namespace {

// Only text is lower-cased, so word must already be lower case; a match anywhere counts, e.g.
// "VMware, Inc." contains "vmware".
bool containsNoCase(const std::string& text, const char* word)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

bool anyNameHas(const MachineFacts& facts, const char* word)
{
    return containsNoCase(facts.productName, word) || containsNoCase(facts.systemVendor, word) ||
           containsNoCase(facts.boardVendor, word);
}

} // namespace

Kind classify(const MachineFacts& facts)
{
    if (facts.hypervisorVendor == "VMwareVMware" || anyNameHas(facts, "vmware")) return Kind::Vmware;
    // rfind at position 0 is a prefix test, so a padded signature such as "prl hyperv  " still
    // matches.
    if (facts.hypervisorVendor.rfind("prl hyperv", 0) == 0 ||
        facts.hypervisorVendor.rfind("lrpepyh", 0) == 0 || anyNameHas(facts, "parallels"))
        return Kind::Parallels;
    // Names that DMI tables of common hypervisors carry even when CPUID is masked.
    static const char* const kVirtualNames[] = {"virtualbox", "kvm",        "qemu",
                                                "bochs",      "xen",        "virtual machine",
                                                "hvm domu",   "amazon ec2", "google compute engine"};
    for (const char* name : kVirtualNames)
        if (anyNameHas(facts, name)) return Kind::Other;
    return facts.hypervisorBit ? Kind::Other : Kind::None;
}

int answer(const std::string& question, const MachineFacts& facts)
{
    const Kind kind = classify(facts);
    if (question == "vmware") {
        // A bare-metal machine answers 0 to the vmware and parallels questions but 71 to
        // unknownvm, as the line below that branch shows.
        if (kind == Kind::None) return NoVirtualMachine;
        return kind == Kind::Vmware ? VmwareUnknownVersion : NotThisKind;
    }
    if (question == "parallels") {
        if (kind == Kind::None) return NoVirtualMachine;
        return kind == Kind::Parallels ? ParallelsVm : NotThisKind;
    }
    if (question == "unknownvm") return kind == Kind::None ? NotThisKind : UnknownVirtualMachine;
    if (question.empty()) {
        switch (kind) {
        case Kind::None:
            return NoVirtualMachine;
        case Kind::Vmware:
            return VmwareUnknownVersion;
        case Kind::Parallels:
            return ParallelsVm;
        case Kind::Other:
            return UnknownVirtualMachine;
        }
    }
    return NoAnswer;
}

} // namespace vmd
