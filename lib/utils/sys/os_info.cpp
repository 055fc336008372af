/*
 * Describes the host the program runs on: the constructor takes the processor count, the kernel
 * release and the machine from sysconf and uname, then the OS name and version from an os-release
 * file, and the language and country from the environment's locale. Virtual-machine detection is
 * handed to VmInfo with that OS name and cached per probe path. Host-name, disk, address, MAC and
 * memory queries are static wrappers over uname, getaddrinfo, statvfs, statfs, getifaddrs and
 * sysinfo, and the system error is the thread's errno.
 */
#include "utils/sys/os_info.h"

#include "utils/base/str_edit.h"
#include "utils/net/inet_address.h"
#include "utils/thread/zthread.h"

#include <boost/regex.hpp>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zanto::utils {

namespace {

constexpr const char* kDefaultOsRelease = "/etc/os-release";
constexpr const char* kDefaultName = "Linux";
// Copied into host-name buffers on failure; the string overloads compare against it to return an
// empty string instead.
constexpr const char* kUnspecifiedHost = "unspecified.host";
constexpr int kCode32 = 0x80;
constexpr int kCode64 = 0x8000;
constexpr int kCodeGroup = 0xC0C0;

// A value of an os-release line: unquoted, or in single or double quotes with
// backslash escapes inside double quotes.
std::string osReleaseValue(const std::string& raw)
{
    // Single quotes are stripped with no escape handling, so 'a\b' gives a\b.
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return raw.substr(1, raw.size() - 2);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        std::string value;
        for (size_t i = 1; i + 1 < raw.size(); ++i) {
            // A backslash takes the next character literally, so "a\"b" yields a"b; a backslash
            // just before the closing quote has nothing to escape and is kept, so "a\" yields a\.
            if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
            value += raw[i];
        }
        return value;
    }
    return raw;
}

// The destination must hold 9 bytes, as the LocaleInfo arrays do.
void copyLocaleToken(char* out, const char* begin, size_t length)
{
    // Each text holds at most 8 characters.
    const size_t n = length < 8 ? length : 8;
    std::memcpy(out, begin, n);
    out[n] = '\0';
}

// Names that coreutils' "stat -f" also uses for these file-system magic numbers.
const char* fileSystemName(unsigned long magic)
{
    switch (magic) {
    case TMPFS_MAGIC:
        return "tmpfs";
    case EXT4_SUPER_MAGIC:
        // ext2, ext3 and ext4 share one superblock magic, so all of them get this one name.
        return "ext2/ext3";
    case XFS_SUPER_MAGIC:
        return "xfs";
    case BTRFS_SUPER_MAGIC:
        return "btrfs";
    case OVERLAYFS_SUPER_MAGIC:
        return "overlayfs";
    case PROC_SUPER_MAGIC:
        return "proc";
    case SYSFS_MAGIC:
        return "sysfs";
    case NFS_SUPER_MAGIC:
        return "nfs";
    case MSDOS_SUPER_MAGIC:
        return "msdos";
    case RAMFS_MAGIC:
        return "ramfs";
    case SQUASHFS_MAGIC:
        return "squashfs";
    case DEVPTS_SUPER_MAGIC:
        return "devpts";
    case CGROUP2_SUPER_MAGIC:
        return "cgroup2fs";
    case 0x65735546: // FUSE
        return "fuseblk";
    case 0x5346544e: // NTFS
        return "ntfs";
    case 0x2011BAB0: // exFAT
        return "exfat";
    case 0x01021997: // 9p
        return "v9fs";
    default:
        return nullptr;
    }
}

} // namespace

OSInfo::OSInfo() : OSInfo(kDefaultOsRelease) {}

OSInfo::OSInfo(const std::string& osReleasePath)
{
    updateLocaleInfo();
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; at least one processor is always reported.
    processorCount = processors > 0 ? static_cast<int>(processors) : 1;

    // These defaults stand when uname fails or the os-release file is missing; readOsRelease runs
    // last and changes only the name and the version fields.
    name = kDefaultName;
    platform = "MACOS.X86";
    product = "MACOSX";
    code = kCode32;
    codeGroup = kCodeGroup;
    package = "PACKAGE_BIN";

    utsname uts{};
    if (::uname(&uts) == 0) {
        kernelVersion = uts.release;
        if (std::strcmp(uts.machine, "x86_64") == 0) {
            code = kCode64;
            platform = "MACOS.X64";
        }
    }
    readOsRelease(osReleasePath);
}

void OSInfo::readOsRelease(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return;
    std::string prettyName, osName, versionId, line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Keys are compared exactly, so a line with spaces around '=' matches none of them.
        if (eq == std::string::npos || line[0] == '#') continue;
        const std::string key = line.substr(0, eq);
        const std::string value = osReleaseValue(line.substr(eq + 1));
        if (key == "PRETTY_NAME")
            prettyName = value;
        else if (key == "NAME")
            osName = value;
        else if (key == "VERSION_ID")
            versionId = value;
    }
    // PRETTY_NAME wins; otherwise NAME (or "Linux") plus VERSION_ID, so NAME=Fedora and
    // VERSION_ID=39 give "Fedora (39)".
    if (!prettyName.empty()) {
        name = prettyName;
    } else {
        name = osName.empty() ? kDefaultName : osName;
        if (!versionId.empty()) name += " (" + versionId + ")";
    }
    // sscanf fills only the fields it matches: "22.04" sets major 22 and minor 4 and leaves build
    // at 0, and an empty VERSION_ID leaves all three untouched.
    std::sscanf(versionId.c_str(), "%d.%d.%d", &versionMajor, &versionMinor, &versionBuild);
}

void OSInfo::updateLocaleInfo()
{
    systemLocaleInfo = LocaleInfo();
    userLocaleInfo = LocaleInfo();

    // The current name is copied because the next setlocale call may overwrite the storage the
    // returned pointer refers to.
    char saved[30] = {};
    if (const char* current = std::setlocale(LC_ALL, nullptr))
        std::snprintf(saved, sizeof saved, "%s", current);

    // Switches the whole process to the environment's locale; the name it returns is parsed before
    // the restore below can overwrite it.
    const char* localeName = std::setlocale(LC_ALL, "");
    if (localeName != nullptr && std::strcmp(localeName, "C") != 0 && std::strcmp(localeName, "POSIX") != 0) {
        // language[_country][.charset][@modifier]
        const size_t languageLength = std::strcspn(localeName, "_.@");
        copyLocaleToken(systemLocaleInfo.language, localeName, languageLength);
        if (localeName[languageLength] == '_') {
            const char* country = localeName + languageLength + 1;
            copyLocaleToken(systemLocaleInfo.country, country, std::strcspn(country, "_.@"));
        }
        // In the "C" or "POSIX" locale both infos stay empty; otherwise the user locale is a copy
        // of the system one.
        userLocaleInfo = systemLocaleInfo;
    }
    // Restores the saved locale so this call leaves no lasting change; nothing is restored when no
    // current name could be read.
    if (saved[0] != '\0') std::setlocale(LC_ALL, saved);
}

const VirtInfo& OSInfo::getVirtInfo(const std::string& probePath)
{
    // The probe runs again only when nothing was probed yet or a different path is asked for; the
    // same path returns the stored answer.
    if (!virtInfoValid || probePath != virtInfoHelper) {
        fillVirtInfo(probePath);
        virtInfoHelper = probePath;
        virtInfoValid = true;
    }
    return virtInfo;
}

void OSInfo::fillVirtInfo(const std::string& probePath)
{
    // The OS name read from os-release is passed to the probe; only three fields of the answer are
    // copied into the cache.
    const VirtInfo answer = VmInfo::getVirtInfo(name, probePath);
    virtInfo.isVirtual = answer.isVirtual;
    virtInfo.type = answer.type;
    virtInfo.confidence = answer.confidence;
}

int OSInfo::getProcessID()
{
    return zanto::tiny::processID();
}

unsigned long OSInfo::getThreadID()
{
    return zanto::tiny::threadID();
}

void OSInfo::getHostname(char* buffer, size_t size)
{
    utsname uts{};
    strncpys(buffer, ::uname(&uts) == 0 ? uts.nodename : kUnspecifiedHost, size);
}

void OSInfo::getHostbyname(char* buffer, size_t size)
{
    utsname uts{};
    if (::uname(&uts) != 0) {
        strncpys(buffer, kUnspecifiedHost, size);
        return;
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    // AI_CANONNAME sets the canonical name in the first result only; on failure nothing needs
    // freeing.
    if (::getaddrinfo(uts.nodename, nullptr, &hints, &result) != 0 || result == nullptr) {
        strncpys(buffer, kUnspecifiedHost, size);
        return;
    }
    strncpys(buffer, result->ai_canonname != nullptr ? result->ai_canonname : kUnspecifiedHost, size);
    ::freeaddrinfo(result);
}

std::string OSInfo::getHostname()
{
    char buffer[MAX_FQDN_LENGTH];
    getHostname(buffer, sizeof buffer);
    return std::strcmp(buffer, kUnspecifiedHost) == 0 ? std::string() : std::string(buffer);
}

std::string OSInfo::getHostByName()
{
    char buffer[MAX_FQDN_LENGTH];
    getHostbyname(buffer, sizeof buffer);
    return std::strcmp(buffer, kUnspecifiedHost) == 0 ? std::string() : std::string(buffer);
}

bool OSInfo::getHostFqDistinguishedName(std::string& out)
{
    out.clear();
    return false;
}

bool OSInfo::getNetbiosHostname(std::string& out)
{
    out.clear();
    return false;
}

bool OSInfo::getDiskFree(const char* path, uint64_t* availableToCaller, uint64_t* total, uint64_t* free)
{
    struct statvfs fs {};
    if (path == nullptr || ::statvfs(path, &fs) != 0) return false;
    const uint64_t blockSize = fs.f_frsize;
    if (total != nullptr) *total = blockSize * fs.f_blocks;
    if (free != nullptr) *free = blockSize * fs.f_bfree;
    if (availableToCaller != nullptr)
        *availableToCaller = blockSize * (::geteuid() == 0 ? fs.f_bfree : fs.f_bavail);
    return true;
}

bool OSInfo::getDiskType(const char* path, std::string& type)
{
    struct statfs fs {};
    if (path == nullptr || ::statfs(path, &fs) != 0) return false;
    const unsigned long magic = static_cast<unsigned long>(fs.f_type);
    if (const char* known = fileSystemName(magic)) {
        type = known;
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "UNKNOWN (0x%lx)", magic);
        type = text;
    }
    return true;
}

bool OSInfo::getIPAddresses(std::vector<Inet4Address>& out, const std::string&)
{
    ifaddrs* list = nullptr;
    // Addresses are appended in host byte order without clearing out, and true is returned even
    // when no IPv4 address exists.
    if (::getifaddrs(&list) != 0) return false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        out.emplace_back(ntohl(v4->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    return true;
}

bool OSInfo::getMACAddresses(std::map<std::string, std::string>& out)
{
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            entry->ifa_name == nullptr)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // AF_PACKET entries carry the link-layer address; ones shorter than 6 bytes and all-zero
        // ones such as loopback's are skipped.
        if (link->sll_halen < 6) continue;
        const unsigned char* b = link->sll_addr;
        if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", b[0], b[1], b[2], b[3], b[4],
                      b[5]);
        out.emplace(entry->ifa_name, text); // an existing entry is kept
    }
    ::freeifaddrs(list);
    return !out.empty();
}

bool OSInfo::getMemInfo(MemInfo* info)
{
    if (info == nullptr) return false;
    info->physicalMemory = 0;
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return false;
    // totalram counts units of mem_unit bytes; widening before the product keeps it from
    // overflowing a 32-bit long.
    info->physicalMemory = static_cast<uint64_t>(si.totalram) * si.mem_unit;
    return true;
}

int OSInfo::sysError(SysErrorType)
{
    // errno is per thread, so this reads, and setSysError writes, only the calling thread's value.
    return errno;
}

void OSInfo::setSysError(int value, SysErrorType)
{
    errno = value;
}

void OSInfo::getWin32OSInfo(_Win32Info* info)
{
    if (info != nullptr) *info = _Win32Info();
}

bool OSInfo::distributionTest(const std::string& fileName, const std::string& pattern, std::string& major,
                              std::string& minor, std::string& build, std::string& firstLine)
{
    // The three version outputs are cleared on every path, but firstLine changes only on a match.
    major.clear();
    minor.clear();
    build.clear();
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    boost::regex expression;
    try {
        expression.assign(pattern, boost::regex::perl | boost::regex::icase);
    } catch (const boost::regex_error&) {
        return false; // a pattern that does not compile matches nothing
    }
    boost::smatch match;
    if (!boost::regex_search(text, match, expression)) return false;
    // Groups beyond the pattern's count, and groups that took no part in the match, give an empty
    // string.
    auto group = [&match](size_t i) { return i < match.size() ? match[i].str() : std::string(); };
    major = group(3);
    minor = group(4);
    build = group(5);
    // With no line break, find_first_of returns npos and substr takes the whole text.
    firstLine = text.substr(0, text.find_first_of("\r\n"));
    return true;
}

bool OSInfo::distributionTest(const std::string& fileName, const std::string& pattern, unsigned& major,
                              unsigned& minor, unsigned& build, std::string& firstLine)
{
    std::string majorText, minorText, buildText;
    if (!distributionTest(fileName, pattern, majorText, minorText, buildText, firstLine)) return false;
    // fromString leaves the number untouched for empty or non-numeric text, so such a group keeps
    // the caller's earlier value; its result is not checked.
    fromString(majorText, major);
    fromString(minorText, minor);
    fromString(buildText, build);
    return true;
}

template <typename T> bool fromString(const std::string& text, T& out)
{
    std::istringstream in(text);
    T value;
    if (!(in >> value)) return false;
    out = value;
    return true;
}

// The template is defined only here; this explicit instantiation backs the header's extern
// declaration, so other types would fail to link.
template bool fromString<unsigned int>(const std::string& text, unsigned int& out);

} // namespace zanto::utils
