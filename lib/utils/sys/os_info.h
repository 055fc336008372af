// OSInfo: what the program runs on (OS name and version, kernel, processors, locale, host
// names, disk space, addresses, memory, virtual machine) and the library-wide access to the
// last system error. One process-wide instance through SingletonFactory (destroyed at exit);
// most operations are static.
#pragma once

#include "utils/sys/format_error.h"
#include "utils/sys/vm_info.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zanto::utils {

class Inet4Address;

struct LocaleInfo {
    char language[9] = {};
    char country[9] = {};
};

struct MemInfo {
    uint64_t physicalMemory = 0; // bytes
};

// Windows-only description; only reset on this platform.
struct _Win32Info {
    unsigned majorVersion = 0;
    unsigned minorVersion = 0;
    unsigned buildNumber = 0;
    unsigned platformId = 0;
    std::string servicePack;
};

class OSInfo {
public:
    using SysErrorType = zanto::tiny::FormatError::SysErrorType;
    static constexpr int MAX_FQDN_LENGTH = 256;

    // Reads the OS description once; use SingletonFactory<OSInfo>::getInstance().
    OSInfo();
    // The same, with the OS description taken from the given os-release file.
    explicit OSInfo(const std::string& osReleasePath);

    const std::string& getName() const { return name; }
    int getCode() const { return code; }
    int getCodeGroup() const { return codeGroup; }
    int getVersionMajor() const { return versionMajor; }
    int getVersionMinor() const { return versionMinor; }
    int getVersionBuild() const { return versionBuild; }
    const std::string& getPlatform() const { return platform; }
    const std::string& getState() const { return state; }
    const std::string& getProduct() const { return product; }
    const std::string& getSuite() const { return suite; }
    const std::string& getKernelVersion() const { return kernelVersion; }
    const std::string& getPackage() const { return package; }
    const LocaleInfo& getSystemLocaleInfo() const { return systemLocaleInfo; }
    const LocaleInfo& getUserLocaleInfo() const { return userLocaleInfo; }
    int getProcessorCount() const { return processorCount; }

    // Re-reads the language and country from the environment's locale. Changes the
    // process-wide locale while it runs: must not race with other locale users.
    void updateLocaleInfo();
    // The virtual-machine answer of the probe at probePath, cached per probe path.
    const VirtInfo& getVirtInfo(const std::string& probePath);
    void fillVirtInfo(const std::string& probePath);

    static int getProcessID();
    static unsigned long getThreadID();
    // Node name; "unspecified.host" when uname fails.
    static void getHostname(char* buffer, size_t size);
    // Canonical name of the node name; "unspecified.host" when it cannot be found.
    static void getHostbyname(char* buffer, size_t size);
    // The same as strings, empty instead of "unspecified.host".
    static std::string getHostname();
    static std::string getHostByName();
    static bool getHostFqDistinguishedName(std::string& out);
    static bool getNetbiosHostname(std::string& out);
    // Byte counts of the file system holding path; availableToCaller counts the blocks
    // reserved for root only when the caller is root.
    static bool getDiskFree(const char* path, uint64_t* availableToCaller, uint64_t* total, uint64_t* free);
    // File-system type name ("tmpfs", "ext2/ext3", ...).
    static bool getDiskType(const char* path, std::string& type);
    // Appends every IPv4 interface address; the text argument is not used.
    static bool getIPAddresses(std::vector<Inet4Address>& out, const std::string& unused = std::string());
    // Interface name -> "AA:BB:CC:DD:EE:FF" for every interface with a non-zero hardware address.
    static bool getMACAddresses(std::map<std::string, std::string>& out);
    static bool getMemInfo(MemInfo* info);

    // The calling thread's errno; the type is not used.
    static int sysError(SysErrorType type = zanto::tiny::FormatError::SocketError);
    static void setSysError(int value, SysErrorType type = zanto::tiny::FormatError::SocketError);

    static bool isVirtualAppliance() { return false; }
    static bool isWow64() { return false; }
    static void getWin32OSInfo(_Win32Info* info);

    // Searches the whole file for pattern (case-insensitive Perl syntax); on a match the
    // capture groups 3, 4 and 5 and the file's first line are returned.
    static bool distributionTest(const std::string& fileName, const std::string& pattern, std::string& major,
                                 std::string& minor, std::string& build, std::string& firstLine);
    static bool distributionTest(const std::string& fileName, const std::string& pattern, unsigned& major,
                                 unsigned& minor, unsigned& build, std::string& firstLine);

private:
    void readOsRelease(const std::string& path);

    std::string name;
    int code = 0;
    int codeGroup = 0;
    int versionMajor = 0;
    int versionMinor = 0;
    int versionBuild = 0;
    std::string platform;
    std::string state;
    std::string product;
    std::string suite;
    LocaleInfo systemLocaleInfo;
    LocaleInfo userLocaleInfo;
    VirtInfo virtInfo;
    bool virtInfoValid = false;
    std::string virtInfoHelper;
    std::string kernelVersion;
    std::string package;
    int processorCount = 0;
};

// Reads a number by stream extraction; out is left alone when that fails.
// Instantiated for unsigned int.
template <typename T> bool fromString(const std::string& text, T& out);
extern template bool fromString<unsigned int>(const std::string& text, unsigned int& out);

} // namespace zanto::utils
