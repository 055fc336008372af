/*
 * Asks the probe program at vmdpath about one kind of machine per run and takes its exit code as
 * the answer. A probe that cannot be resolved, started or waited on counts as Undetected.
 * getVirtualMachineType and getVirtInfo both ask about vmware first and ask the unknown kind only
 * when the first answer is NotThisKind. Both then map the codes to a number or a VirtInfo. The
 * path and the last VirtInfo are class statics shared by every call.
 */
#include "utils/sys/vm_info.h"

#include "utils/fs/path_text.h"
#include "utils/sys/process.h"

namespace zanto::utils {

#ifndef ZT_VMD_PATH
// Can be set at build time; checkVmType falls back to it only when vmdpath is empty.
#define ZT_VMD_PATH "/usr/local/zanto/vpnclient/vmd"
#endif

std::string VmInfo::vmdpath;
VirtInfo VmInfo::machineVirtInfo;

namespace {

// Seconds a probe may run before it is killed.
constexpr unsigned kProbeSeconds = 2;

const char* probeArgument(VmInfo::VmType type)
{
    switch (type) {
    case VmInfo::UnknownVm:
        return "unknownvm";
    case VmInfo::VmwareUnknown:
        return "vmware";
    case VmInfo::Parallels:
        return "parallels";
    // Kinds without their own probe word are passed an empty argument.
    default:
        return "";
    }
}

} // namespace

const char* VmInfo::defaultProbePath()
{
    return ZT_VMD_PATH;
}

int VmInfo::checkVmType(VmType type)
{
    // Never looked up in the working directory: the default is absolute.
    if (vmdpath.empty()) vmdpath = defaultProbePath();
    std::string program;
    // When fullPath cannot resolve vmdpath, nothing is run.
    if (!fullPath(program, vmdpath, false)) return Undetected;

    pid_t pid = -1;
    if (zanto::tiny::createProcess(program.c_str(), probeArgument(type), &pid) == -1) return Undetected;
    // A -1 from the wait becomes Undetected; any other exit code, including a probe's own 8, is
    // returned unchanged.
    const int code = zanto::tiny::waitForProcessKill(pid, kProbeSeconds);
    return code == -1 ? Undetected : code;
}

int VmInfo::getVirtualMachineType()
{
    const int vmware = checkVmType(VmwareUnknown);
    if (vmware == Undetected) return Undetected;
    // Any other answer, e.g. 4, is final and the second probe is skipped.
    if (vmware != NotThisKind) return vmware;
    const int unknown = checkVmType(UnknownVm);
    if (unknown == Undetected) return Undetected;
    // Every second answer besides NotThisKind and Undetected, e.g. 5, reduces to UnknownVm (1).
    return unknown == NotThisKind ? NoVm : UnknownVm;
}

VirtInfo VmInfo::getVirtInfo(const std::string&, const std::string& vmdPath)
{
    vmdpath = vmdPath;
    // Reset first so that no earlier answer survives; the lambda overwrites this static, which is
    // then returned.
    machineVirtInfo = VirtInfo{false, "unknown", 0.0f};

    auto answer = [](bool isVirtual, const char* type, float confidence) {
        machineVirtInfo = VirtInfo{isVirtual, type, confidence};
    };
    const int vmware = checkVmType(VmwareUnknown);
    if (vmware == NoVm) {
        answer(false, "Native OS", 0.8f);
    } else if (vmware == Undetected) {
        answer(false, "Virtualization undetected", 0.8f);
    } else if (vmware == NotThisKind) {
        const int unknown = checkVmType(UnknownVm);
        if (unknown == Undetected)
            answer(false, "Virtualization undetected", 0.8f);
        else if (unknown == NotThisKind)
            answer(false, "Native OS", 0.8f);
        else
            answer(true, "Unknown MAC virtualization", 0.5f);
    } else if (vmware == UnknownVm) {
        answer(true, "Unknown MAC virtualization", 0.5f);
    } else if (vmware >= VmwareUnknown && vmware <= Parallels) {
        answer(true, vmTypeToString(static_cast<VmType>(vmware)), 0.8f);
    } else {
        answer(true, "Native OS", 0.8f);
    }
    return machineVirtInfo;
}

const char* VmInfo::vmTypeToString(VmType type)
{
    switch (type) {
    case UnknownVm:
        return "Unknown virtual machine";
    case VmwareUnknown:
        return "VmWare (unknown version)";
    case VmwareExpress:
        return "VmWare Express";
    case VmwareWorkstation:
        return "VmWare Workstation";
    case VmwareEsx:
        return "VmWare ESX";
    case VmwareGsx:
        return "VmWare GSX";
    case Parallels:
        return "Parallels";
    case Undetected:
        return "Virtualization undetected";
    // NoVm and any unlisted value, e.g. 71 cast to VmType, map to Native OS.
    default:
        return "Native OS";
    }
}

} // namespace zanto::utils
