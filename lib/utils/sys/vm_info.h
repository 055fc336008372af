// VmInfo: tells whether the machine is a virtual machine by running the probe program
// "vmd", which answers through its exit code. The process-wide answer is not locked:
// callers probe from one thread.
#pragma once

#include <string>

namespace zanto::utils {

struct VirtInfo {
    bool isVirtual = false;
    std::string type;
    float confidence = 0.0f;
};

class VmInfo {
public:
    enum VmType : int {
        NoVm = 0,
        UnknownVm = 1,
        VmwareUnknown = 2,
        VmwareExpress = 3,
        VmwareWorkstation = 4,
        VmwareEsx = 5,
        VmwareGsx = 6,
        Parallels = 7,
        Undetected = 8, // no answer: the probe did not start, or did not end normally in time
    };
    // The probe's answer when the machine is not of the kind asked for.
    static constexpr int NotThisKind = 71;

    // Runs the probe for one kind: its exit code, or 8.
    static int checkVmType(VmType type);
    // 0 for none, 1..7 for a virtual machine, 8 for no answer.
    static int getVirtualMachineType();
    // Stores vmdPath as the probe path, probes and returns the new answer. The first
    // argument is not used.
    static VirtInfo getVirtInfo(const std::string& unused, const std::string& vmdPath);
    static const char* vmTypeToString(VmType type);

    // The probe path used when none was set: absolute, fixed when the library is built.
    static const char* defaultProbePath();

    static std::string vmdpath;
    static VirtInfo machineVirtInfo;
};

} // namespace zanto::utils
