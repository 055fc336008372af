// vmd: answers whether this machine is a virtual machine of the kind named by its one
// argument ("vmware", "parallels", "unknownvm" or empty), by its exit code only.
// Facts: the DMI names the firmware reports and the CPU's hypervisor report.
#include "vm_detect.h"

#include <cpuid.h>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string readDmi(const char* name)
{
    std::ifstream in(std::string("/sys/class/dmi/id/") + name);
    std::string value;
    std::getline(in, value);
    return value;
}

void readCpuid(vmd::MachineFacts& facts)
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return;
    facts.hypervisorBit = (ecx & (1u << 31)) != 0;
    if (!facts.hypervisorBit) return;
    // The hypervisor leaves are not covered by __get_cpuid's range check.
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    char vendor[13];
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &ecx, 4);
    std::memcpy(vendor + 8, &edx, 4);
    vendor[12] = '\0';
    facts.hypervisorVendor = vendor;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2) return vmd::NoAnswer;
    vmd::MachineFacts facts;
    facts.productName = readDmi("product_name");
    facts.systemVendor = readDmi("sys_vendor");
    facts.boardVendor = readDmi("board_vendor");
    readCpuid(facts);
    return vmd::answer(argc == 2 ? argv[1] : "", facts);
}
