#include "utils/sys/instance_lock.h"
#include "utils/sys/os_info.h"

#include "utils/net/inet_address.h"
#include "utils/thread/singleton.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iterator>
#include <linux/capability.h>
#include <linux/sched.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using zanto::utils::OSInfo;

namespace {

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Sets an environment variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { hadOld_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

} // namespace

TEST(OSInfoTest, NameAndVersionFromOsRelease)
{
    zt::test::TempDir dir;
    struct Case {
        const char* content;
        const char* name;
        int major, minor, build;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm)", 12, 0, 0},
        {"NAME=Fedora\nVERSION_ID=39.1.2\n", "Fedora (39.1.2)", 39, 1, 2},
        {"NAME=\"\"\nVERSION_ID='10.10'\n", "Linux (10.10)", 10, 10, 0},
        {"# comment\nNAME=Arch\n", "Arch", 0, 0, 0},
        {"PRETTY_NAME=\"Say \\\"hi\\\" OS\"\n", "Say \"hi\" OS", 0, 0, 0},
        {"", "Linux", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("os-release");
        zt::test::writeFile(path, c.content);
        OSInfo info(path);
        EXPECT_EQ(c.name, info.getName()) << c.content;
        EXPECT_EQ(c.major, info.getVersionMajor()) << c.content;
        EXPECT_EQ(c.minor, info.getVersionMinor()) << c.content;
        EXPECT_EQ(c.build, info.getVersionBuild()) << c.content;
    }
    OSInfo missing(dir.file("none"));
    EXPECT_EQ("Linux", missing.getName());
    EXPECT_EQ(0, missing.getVersionMajor());
}

TEST(OSInfoTest, SystemDescription)
{
    OSInfo* info = zanto::utils::SingletonFactory<OSInfo>::getInstance();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(info, zanto::utils::SingletonFactory<OSInfo>::getInstance());

    // The shell reads os-release as the format intends.
    const std::string pretty =
        trimmed(zt::test::runOrFail({"/bin/sh", "-c", ". /etc/os-release && printf %s \"$PRETTY_NAME\""}));
    if (!pretty.empty()) {
        EXPECT_EQ(pretty, info->getName());
    }

    EXPECT_EQ(std::stoi(trimmed(zt::test::runOrFail({"getconf", "_NPROCESSORS_ONLN"}))),
              info->getProcessorCount());
    EXPECT_EQ(trimmed(zt::test::runOrFail({"uname", "-r"})), info->getKernelVersion());
    EXPECT_EQ(0xC0C0, info->getCodeGroup());
    EXPECT_EQ(0x8000, info->getCode());
    EXPECT_EQ("MACOS.X64", info->getPlatform());
    EXPECT_EQ("MACOSX", info->getProduct());
    EXPECT_EQ("PACKAGE_BIN", info->getPackage());
    EXPECT_EQ("", info->getState());
    EXPECT_EQ("", info->getSuite());
    EXPECT_EQ(::getpid(), OSInfo::getProcessID());
    EXPECT_EQ(static_cast<unsigned long>(::pthread_self()), OSInfo::getThreadID());
    EXPECT_FALSE(OSInfo::isVirtualAppliance());
    EXPECT_FALSE(OSInfo::isWow64());

    zanto::utils::MemInfo mem;
    EXPECT_TRUE(OSInfo::getMemInfo(&mem));
    EXPECT_GT(mem.physicalMemory, 16u << 20);
    EXPECT_FALSE(OSInfo::getMemInfo(nullptr));

    std::string text = "x";
    EXPECT_FALSE(OSInfo::getHostFqDistinguishedName(text));
    EXPECT_EQ("", text);
    text = "x";
    EXPECT_FALSE(OSInfo::getNetbiosHostname(text));
    EXPECT_EQ("", text);
}

TEST(OSInfoTest, LocaleLanguageAndCountry)
{
    // A locale of our own, compiled into a private directory.
    zt::test::TempDir dir;
    const bool haveGerman =
        zt::test::haveProgram("localedef") &&
        zt::test::runCommand({"localedef", "-i", "de_AT", "-f", "UTF-8", dir.file("de_AT.UTF-8")}).exitCode ==
            0;

    const std::string before = std::setlocale(LC_ALL, nullptr);
    ScopedEnv locpath("LOCPATH", dir.path().c_str());
    struct Case {
        const char* locale;
        const char* language;
        const char* country;
    } cases[] = {{"C", "", ""}, {"POSIX", "", ""}, {"C.UTF-8", "C", ""}, {"de_AT.UTF-8", "de", "AT"}};
    for (const Case& c : cases) {
        if (std::string(c.locale) == "de_AT.UTF-8" && !haveGerman) continue;
        ScopedEnv lcAll("LC_ALL", c.locale);
        OSInfo info(dir.file("none"));
        EXPECT_STREQ(c.language, info.getSystemLocaleInfo().language) << c.locale;
        EXPECT_STREQ(c.country, info.getSystemLocaleInfo().country) << c.locale;
        EXPECT_STREQ(c.language, info.getUserLocaleInfo().language) << c.locale;
        EXPECT_STREQ(c.country, info.getUserLocaleInfo().country) << c.locale;
        EXPECT_EQ(before, std::setlocale(LC_ALL, nullptr)) << "the process locale is restored";
    }
}

TEST(OSInfoTest, HostNames)
{
    utsname uts{};
    ASSERT_EQ(0, ::uname(&uts));
    EXPECT_EQ(uts.nodename, OSInfo::getHostname());
    char small[4];
    OSInfo::getHostname(small, sizeof small);
    EXPECT_EQ(std::string(uts.nodename).substr(0, 3), small);

    char buffer[OSInfo::MAX_FQDN_LENGTH];
    OSInfo::getHostbyname(buffer, sizeof buffer);
    const std::string canonical = OSInfo::getHostByName();
    if (std::string(buffer) == "unspecified.host") {
        EXPECT_EQ("", canonical);
    } else {
        EXPECT_EQ(buffer, canonical);
    }
}

TEST(OSInfoTest, DiskFigures)
{
    std::string type;
    EXPECT_TRUE(OSInfo::getDiskType("/dev/shm", type));
    EXPECT_EQ("tmpfs", type);
    EXPECT_FALSE(OSInfo::getDiskType(nullptr, type));
    EXPECT_FALSE(OSInfo::getDiskType("/nonexistent/path", type));
    EXPECT_TRUE(OSInfo::getDiskType("/proc", type));
    EXPECT_EQ(trimmed(zt::test::runOrFail({"stat", "-f", "-c", "%T", "/proc"})), type);

    uint64_t available = 1, total = 1, free = 1;
    EXPECT_FALSE(OSInfo::getDiskFree("/nonexistent/path", &available, &total, &free));
    EXPECT_EQ(1u, total) << "outputs untouched on failure";
    // coreutils reads the same statistics: fundamental block size and block counts. Other
    // processes write meanwhile, so the free space is read before and after ours.
    struct Figures {
        unsigned long long blockSize = 0, blocks = 0, freeBlocks = 0, availableBlocks = 0;
    } before, after;
    auto readFigures = [](Figures& f) {
        const std::string text = zt::test::runOrFail({"stat", "-f", "-c", "%S %b %f %a", "/"});
        return std::sscanf(text.c_str(), "%llu %llu %llu %llu", &f.blockSize, &f.blocks, &f.freeBlocks,
                           &f.availableBlocks) == 4;
    };
    ASSERT_TRUE(readFigures(before));
    ASSERT_TRUE(OSInfo::getDiskFree("/", &available, &total, &free));
    ASSERT_TRUE(readFigures(after));
    EXPECT_EQ(after.blockSize * after.blocks, total);
    EXPECT_LE(available, free);
    const double slack = 64.0 * 1024 * 1024;
    const double low = static_cast<double>(std::min(before.freeBlocks, after.freeBlocks) * after.blockSize) - slack;
    const double high = static_cast<double>(std::max(before.freeBlocks, after.freeBlocks) * after.blockSize) + slack;
    EXPECT_GE(static_cast<double>(free), low);
    EXPECT_LE(static_cast<double>(free), high);
    if (::geteuid() == 0) {
        EXPECT_EQ(free, available) << "root may use the reserved blocks";
    }
}

TEST(OSInfoTest, InterfacesOfANamespace)
{
    ZT_REQUIRE_ROOT();
    zt::test::NetNamespace ns;
    const std::string a = zt::test::uniqueName("va"), b = zt::test::uniqueName("vb");
    ASSERT_EQ(0, ns.run({"ip", "link", "add", a, "address", "02:11:22:33:44:5a", "type", "veth", "peer",
                         "name", b, "address", "02:11:22:33:44:5b"})
                     .exitCode);
    ASSERT_EQ(0, ns.run({"ip", "addr", "add", "10.77.1.2/24", "dev", a}).exitCode);
    ASSERT_EQ(0, ns.run({"ip", "link", "set", a, "up"}).exitCode);

    std::map<std::string, std::string> macs = {{"stale", "x"}};
    std::vector<zanto::utils::Inet4Address> addresses(1); // kept: the list is appended to
    {
        zt::test::NetNamespace::Enter inside(ns);
        EXPECT_TRUE(OSInfo::getMACAddresses(macs));
        EXPECT_TRUE(OSInfo::getIPAddresses(addresses));
    }
    EXPECT_EQ((std::map<std::string, std::string>{{a, "02:11:22:33:44:5A"}, {b, "02:11:22:33:44:5B"}}), macs)
        << "loopback's all-zero address is left out";

    std::vector<uint32_t> values;
    for (const auto& address : addresses)
        values.push_back(ntohl(address.getAddressNet()));
    EXPECT_EQ((std::vector<uint32_t>{0, 0x7f000001, 0x0a4d0102}), values);
}

TEST(OSInfoTest, DistributionTest)
{
    zt::test::TempDir dir;
    const std::string file = dir.file("release");
    zt::test::writeFile(file, "Example Linux release 8.4.2 (Green)\r\nsecond line\n");

    std::string major, minor, build, firstLine;
    EXPECT_TRUE(OSInfo::distributionTest(file, "(example) (linux) release (\\d+)\\.(\\d+)\\.(\\d+)", major,
                                         minor, build, firstLine));
    EXPECT_EQ("8", major);
    EXPECT_EQ("4", minor);
    EXPECT_EQ("2", build);
    EXPECT_EQ("Example Linux release 8.4.2 (Green)", firstLine);

    unsigned numbers[3] = {7, 7, 7};
    EXPECT_TRUE(OSInfo::distributionTest(file, "(EXAMPLE).*(release) (\\d+)", numbers[0], numbers[1],
                                         numbers[2], firstLine));
    EXPECT_EQ(8u, numbers[0]);
    EXPECT_EQ(7u, numbers[1]) << "an empty group leaves the number alone";

    EXPECT_FALSE(OSInfo::distributionTest(file, "Windows", major, minor, build, firstLine));
    EXPECT_EQ("", major);
    EXPECT_FALSE(OSInfo::distributionTest(file, "(unclosed", major, minor, build, firstLine));
    EXPECT_FALSE(OSInfo::distributionTest(dir.file("none"), ".*", major, minor, build, firstLine));

    unsigned value = 5;
    EXPECT_TRUE(zanto::utils::fromString(std::string("42"), value));
    EXPECT_EQ(42u, value);
    EXPECT_FALSE(zanto::utils::fromString(std::string("x1"), value));
    EXPECT_EQ(42u, value);
}

TEST(OSInfoTest, SysErrorIsErrno)
{
    OSInfo::setSysError(EBADF);
    EXPECT_EQ(EBADF, errno);
    errno = ETIMEDOUT;
    EXPECT_EQ(ETIMEDOUT, OSInfo::sysError());
}

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(own_.c_str(), 0700);
        ::mkdir(shared_.c_str(), 0700);
        zanto::utils::setInstanceLockDirectories(own_ + "/", shared_ + "/");
    }
    void TearDown() override { zanto::utils::setInstanceLockDirectories("", ""); }

    zt::test::TempDir dir_;
    std::string own_ = dir_.file("own");
    std::string shared_ = dir_.file("shared");
};

TEST_F(InstanceLockTest, SecondProcessSeesTheHolder)
{
    const std::string name = zt::test::uniqueName("lock") + ".lock";
    EXPECT_FALSE(zanto::utils::isInstanceRunning(name));
    EXPECT_NE(0, ::access((own_ + "/" + name).c_str(), F_OK)) << "probing creates nothing";

    // A child that takes the lock the way our programs do, then waits for its end.
    int toChild[2], fromChild[2];
    ASSERT_EQ(0, ::pipe(toChild));
    ASSERT_EQ(0, ::pipe(fromChild));
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        const char ok = zanto::utils::setInstanceIsRunning(name) ? '1' : '0';
        (void)!::write(fromChild[1], &ok, 1);
        char c;
        (void)!::read(toChild[0], &c, 1);
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char ok = 0;
    ASSERT_EQ(1, ::read(fromChild[0], &ok, 1));
    EXPECT_EQ('1', ok);

    EXPECT_TRUE(zanto::utils::isInstanceRunning(name));
    EXPECT_FALSE(zanto::utils::setInstanceIsRunning(name));
    struct stat st {};
    ASSERT_EQ(0, ::stat((own_ + "/" + name).c_str(), &st));
    EXPECT_EQ(0, st.st_size);

    ::close(toChild[1]);
    ::waitpid(holder, nullptr, 0);
    ::close(fromChild[0]);
    EXPECT_FALSE(zanto::utils::isInstanceRunning(name));

    // Now this process takes it; probing it from here closes a descriptor of the same
    // file, which must not drop the lock.
    EXPECT_TRUE(zanto::utils::setInstanceIsRunning(name));
    EXPECT_TRUE(zanto::utils::isInstanceRunning(name));
    EXPECT_TRUE(zanto::utils::isInstanceRunning(name));
}

namespace {

// A forked child, of root or of uid 65534, that runs setUp and then either ends or, to keep
// the locks setUp took, stays until it is killed. Forked, so that a lock of root is another
// process's: a record-lock query does not see the asking process's own locks.
class PlantingChild {
public:
    static constexpr uid_t kNobody = 65534;

    PlantingChild(uid_t uid, const std::function<bool()>& setUp, bool stay)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const bool ok =
                (uid == 0 || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)) &&
                setUp();
            const char report = ok ? '1' : '0';
            (void)!::write(ready[1], &report, 1);
            if (stay)
                for (;;)
                    ::pause();
            ::_exit(ok ? 0 : 1);
        }
        ::close(ready[1]);
        char report = 0;
        const ssize_t got = pid_ > 0 ? ::read(ready[0], &report, 1) : -1;
        ::close(ready[0]);
        EXPECT_TRUE(got == 1 && report == '1') << "the child of uid " << uid << " could not set up";
        if (!stay) finish();
    }
    ~PlantingChild() { finish(); }
    PlantingChild(const PlantingChild&) = delete;
    PlantingChild& operator=(const PlantingChild&) = delete;

    pid_t pid() const { return pid_; }

private:
    void finish()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
};

bool createFile(const std::string& path, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool ok = fd >= 0 && ::fchmod(fd, mode) == 0; // past the umask
    if (fd >= 0) ::close(fd);
    return ok;
}

// Opens the file and locks it whole; the descriptor stays open for the process's life.
bool lockFile(const std::string& path, short type, int command)
{
    const int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fd >= 0 && ::fcntl(fd, command, &lock) == 0;
}

// A process this test started that stays until the end of the row: killed and reaped then.
class OwnedProcess {
public:
    explicit OwnedProcess(pid_t pid) : pid_(pid) {}
    ~OwnedProcess()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// The pid that a record-lock query of this process names as the holder of path: 0 one it cannot
// name, -1 no lock or the query failed.
pid_t recordLockPid(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool asked = fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0;
    if (fd >= 0) ::close(fd);
    return !asked || lock.l_type == F_UNLCK ? -1 : lock.l_pid;
}

// The "Uid:" line of /proc/<pid>/status (real, effective, saved, file-system uids).
std::string uidLine(pid_t pid)
{
    const std::string status = zt::test::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nUid:");
    return at == std::string::npos ? "(no Uid line)"
                                   : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

// The machine's fs.protected_hardlinks, for failure messages.
std::string protectedHardlinks()
{
    return trimmed(zt::test::readFile("/proc/sys/fs/protected_hardlinks"));
}

// A child made with clone3: fork's way when pid is 0, else with exactly that pid (set_tid), and
// sharing this process's descriptor table when sharedFiles. Returns as fork does; -1 with errno.
pid_t cloneChild(pid_t pid, bool sharedFiles)
{
    clone_args args{};
    args.flags = sharedFiles ? CLONE_FILES : 0;
    args.exit_signal = SIGCHLD;
    if (pid > 0) {
        args.set_tid = reinterpret_cast<uintptr_t>(&pid);
        args.set_tid_size = 1;
    }
    return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

// A process of root that gets the pid a dead holder left on a lock, and waits to be killed.
// Only system calls run in it: the raw clone skips what fork does for the C library.
pid_t giveRootProcessPid(pid_t pid)
{
    const pid_t child = cloneChild(pid, false);
    if (child == 0)
        for (;;)
            ::pause();
    return child;
}

// The set-user-ID-root programs of a base system that wait at a password prompt; the first one
// installed (set-user-ID, root's, on a file system that honours it), or "" when there is none.
std::vector<std::string> setuidPromptProgram()
{
    const std::vector<std::vector<std::string>> candidates = {
        {"/bin/su", "root"}, {"/usr/bin/passwd"}, {"/usr/bin/chfn"}, {"/usr/bin/newgrp", "root"}};
    for (const auto& argv : candidates) {
        struct stat st {};
        struct statvfs fs {};
        if (::stat(argv[0].c_str(), &st) == 0 && (st.st_mode & S_ISUID) != 0 && st.st_uid == 0 &&
            ::statvfs(argv[0].c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) == 0)
            return argv;
    }
    return {};
}

// uid 65534's process that write-locks path (creating it when asked) on a descriptor without
// close-on-exec, then executes a set-user-ID-root program, which keeps the lock and waits at its
// password prompt: standard input is a pipe this side keeps open. The constructor returns once
// the prompt is out, so the exec is done; an empty pid() says why in failure().
class SetuidProgramHolder {
public:
    SetuidProgramHolder(const std::vector<std::string>& program, const std::string& path, bool create)
    {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            failure_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        std::vector<char*> argv;
        for (const std::string& word : program)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        char locale[] = "LC_ALL=C";
        char* envp[] = {locale, nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const int fd = ::setgroups(0, nullptr) == 0 && ::setgid(PlantingChild::kNobody) == 0 &&
                                   ::setuid(PlantingChild::kNobody) == 0
                               ? ::open(path.c_str(), O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0644)
                               : -1;
            if (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 && ::dup2(input[0], 0) == 0 &&
                ::dup2(output[1], 1) == 1 && ::dup2(output[1], 2) == 2)
                ::execve(argv[0], argv.data(), envp);
            const char* error = std::strerror(errno);
            (void)!::write(output[1], error, std::strlen(error));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        process_ = std::make_unique<OwnedProcess>(pid);
        // The prompt ends the wait; so do an end of output and a time-out, which say what was seen.
        std::string seen;
        char chunk[256];
        pollfd ready{output[0], POLLIN, 0};
        while (seen.find("assword:") == std::string::npos) {
            const ssize_t got = ::poll(&ready, 1, 30000) == 1 ? ::read(output[0], chunk, sizeof chunk) : -1;
            if (got <= 0) break;
            seen.append(chunk, static_cast<size_t>(got));
        }
        ::close(output[0]);
        if (seen.find("assword:") == std::string::npos) failure_ = program[0] + " said \"" + seen + "\"";
    }
    ~SetuidProgramHolder()
    {
        process_.reset();
        if (input_ >= 0) ::close(input_);
    }
    SetuidProgramHolder(const SetuidProgramHolder&) = delete;
    SetuidProgramHolder& operator=(const SetuidProgramHolder&) = delete;

    pid_t pid() const { return failure_.empty() && process_ ? process_->pid() : 0; }
    const std::string& failure() const { return failure_; }

private:
    std::unique_ptr<OwnedProcess> process_;
    int input_ = -1;
    std::string failure_;
};

// The reason's name, for failure messages.
const char* nameOf(zanto::utils::LockIgnored reason)
{
    using zanto::utils::LockIgnored;
    switch (reason) {
    case LockIgnored::None:
        return "None";
    case LockIgnored::NotRegular:
        return "NotRegular";
    case LockIgnored::NotOpened:
        return "NotOpened";
    case LockIgnored::NotQueried:
        return "NotQueried";
    case LockIgnored::NotRootsFile:
        return "NotRootsFile";
    case LockIgnored::Linked:
        return "Linked";
    case LockIgnored::HolderUnnamed:
        return "HolderUnnamed";
    case LockIgnored::HolderUnread:
        return "HolderUnread";
    case LockIgnored::HolderNotRoot:
        return "HolderNotRoot";
    case LockIgnored::HolderIsSelf:
        return "HolderIsSelf";
    case LockIgnored::HolderChanged:
        return "HolderChanged";
    }
    return "?";
}

// What a probe found, brought back from the process that made it; kind points into the
// library's constant texts, which a forked process shares.
struct ProbeReport {
    bool running;
    zanto::utils::LockIgnored ignored;
    const char* kind;
    uid_t owner;
    nlink_t links;
    mode_t mode;
    pid_t holder;
    uid_t holderUids[3];
    int error;
    char path[512];
};

ProbeReport reportOf(const zanto::utils::InstanceLockProbe& found)
{
    ProbeReport sent{found.running, found.ignored, found.kind, found.owner, found.links,
                     found.mode,    found.holder,  {},         found.error, {}};
    std::copy(std::begin(found.holderUids), std::end(found.holderUids), std::begin(sent.holderUids));
    found.path.copy(sent.path, sizeof sent.path - 1);
    return sent;
}

zanto::utils::InstanceLockProbe probeOf(const ProbeReport& got)
{
    zanto::utils::InstanceLockProbe probe;
    probe.running = got.running;
    probe.ignored = got.ignored;
    probe.path = got.path;
    probe.kind = got.kind;
    probe.owner = got.owner;
    probe.links = got.links;
    probe.mode = got.mode;
    probe.holder = got.holder;
    std::copy(std::begin(got.holderUids), std::end(got.holderUids), std::begin(probe.holderUids));
    probe.error = got.error;
    return probe;
}

// Probes lockName from a process that has the given pid, as when a dead holder's pid comes to
// the prober. A forked helper makes that process, so the raw clone happens in a process of one
// thread and the C library is in order in the prober.
bool probeWithPid(pid_t pid, const std::string& lockName, zanto::utils::InstanceLockProbe& probe,
                  std::string& failure)
{
    int report[2];
    if (::pipe(report) != 0) {
        failure = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(report[0]);
        const pid_t prober = cloneChild(pid, false);
        if (prober == 0) {
            const ProbeReport sent = reportOf(zanto::utils::probeInstanceLock(lockName));
            ::_exit(::write(report[1], &sent, sizeof sent) == sizeof sent ? 0 : 1);
        }
        int status = 0;
        ::_exit(prober > 0 && ::waitpid(prober, &status, 0) == prober && WIFEXITED(status)
                    ? WEXITSTATUS(status)
                : prober < 0 ? 2
                             : 3);
    }
    ::close(report[1]);
    ProbeReport got{};
    const ssize_t length = helper > 0 ? ::read(report[0], &got, sizeof got) : -1;
    ::close(report[0]);
    int status = 0;
    if (helper > 0) ::waitpid(helper, &status, 0);
    if (length != sizeof got) {
        failure = "no probe from pid " + std::to_string(pid) + " (helper status " + std::to_string(status) +
                  (WIFEXITED(status) && WEXITSTATUS(status) == 2 ? ": the pid is taken" : "") + ")";
        return false;
    }
    probe = probeOf(got);
    return true;
}

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of this thread's effective set for a
// scope, as the service's unit runs it; they stay permitted and come back at the end.
class WithoutDacOverride {
public:
    WithoutDacOverride()
    {
        EXPECT_EQ(0, ::syscall(SYS_capget, &header_, saved_)) << std::strerror(errno);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        EXPECT_EQ(0, ::syscall(SYS_capset, &header_, reduced)) << std::strerror(errno);
    }
    ~WithoutDacOverride() { EXPECT_EQ(0, ::syscall(SYS_capset, &header_, saved_)) << std::strerror(errno); }
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

} // namespace

// The firewall product's lock counts only when root's regular file is locked by a process whose
// real, effective and saved uids are 0 and that is not the prober. What stands at "rivanet.lock"
// in a directory every user may write (mode 1777, as /tmp), made by uid 65534 where the row says
// so, probed without CAP_DAC_OVERRIDE; in both layouts: the own directory apart (root's) and the
// own directory being the shared one (not root).
TEST_F(InstanceLockTest, SharedLockCountsOnlyWhenRootHoldsIt)
{
    using Child = PlantingChild;
    using zanto::utils::LockIgnored;
    constexpr uid_t kNobody = Child::kNobody;
    constexpr uid_t kUnknown = zanto::utils::kUnknownOwner;
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0711));
    ASSERT_EQ(0, ::chmod(shared_.c_str(), 01777));
    const std::string path = shared_ + "/rivanet.lock";
    const std::string target = dir_.file("target");
    const std::string keep = shared_ + "/.keep";
    const std::vector<std::string> setuidProgram = setuidPromptProgram();
    enum class Holder { None, Planted, Unnamed };

    struct Plant {
        std::vector<std::unique_ptr<Child>> children;
        std::vector<std::unique_ptr<OwnedProcess>> processes;
        std::unique_ptr<SetuidProgramHolder> setuidProgram;
        pid_t holder = 0;  // the pid the probe should name
        pid_t probeAs = 0; // probe from a process of this pid, not from the test
        nlink_t links = 1; // the links of what stands at the path, checked when it is ignored
        std::string skipped;
    };
    struct Row {
        const char* what;
        std::function<void(Plant&)> plant;
        bool running;
        LockIgnored ignored;
        const char* kind; // what stood there; this and the rest checked when something is ignored
        uid_t owner;
        Holder holder;
        int error;
        std::array<uid_t, 3> holderUids = {kUnknown, kUnknown, kUnknown}; // checked for HolderNotRoot
    };
    auto run = [](uid_t uid, const std::function<bool()>& setUp) { Child once(uid, setUp, false); };
    auto hold = [](Plant& p, uid_t uid, std::function<bool()> setUp) {
        p.children.push_back(std::make_unique<Child>(uid, setUp, true));
        p.holder = p.children.back()->pid();
    };
    // uid 65534 links the file at the path beside it, as it may a file it can read and write
    // also under fs.protected_hardlinks=1 (Debian's default); the link stays until root removes it.
    auto linkAsNobody = [&](Plant& p) {
        run(kNobody, [&] { return ::link(path.c_str(), keep.c_str()) == 0; });
        ASSERT_TRUE(zt::test::pathExists(keep)) << "fs.protected_hardlinks " << protectedHardlinks();
        p.links = 2;
    };
    // uid 65534 locks the file (root's, or one it makes) and executes a set-user-ID-root program
    // that keeps the lock, waiting at its prompt.
    auto holdAcrossSetuidExec = [&](Plant& p, bool rootsFile) {
        if (setuidProgram.empty()) {
            p.skipped = "no set-user-ID-root program with a prompt is installed (su, passwd, chfn, newgrp)";
            return;
        }
        if (rootsFile) {
            ASSERT_TRUE(createFile(path, 0666));
        }
        p.setuidProgram = std::make_unique<SetuidProgramHolder>(setuidProgram, path, !rootsFile);
        ASSERT_GT(p.setuidProgram->pid(), 0) << p.setuidProgram->failure();
        p.holder = p.setuidProgram->pid();
        const std::string uids = uidLine(p.holder);
        if (uids.rfind("Uid:\t65534\t0\t0\t", 0) != 0)
            p.skipped =
                setuidProgram[0] + " did not run set-user-ID root (" + uids + "): no_new_privs or nosuid";
    };
    // uid 65534's child that shares its descriptor table (clone(CLONE_FILES)) write-locks the
    // file (root's, or one uid 65534 makes) and ends: the lock stays and names the dead pid.
    auto lockByDeadChild = [&](Plant& p, bool rootsFile) {
        if (rootsFile) {
            ASSERT_TRUE(createFile(path, 0666));
        }
        const std::function<bool()> setUp = [&path, rootsFile] {
            const int fd = ::open(path.c_str(), O_RDWR | (rootsFile ? 0 : O_CREAT | O_EXCL), 0644);
            const pid_t child = fd >= 0 ? cloneChild(0, true) : -1;
            if (child == 0) ::_exit(lockFile(path, F_WRLCK, F_SETLK) ? 0 : 1);
            int status = 0;
            return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
        };
        p.children.push_back(std::make_unique<Child>(kNobody, setUp, true));
        p.holder = recordLockPid(path);
        if (p.holder == 0) {
            p.skipped = "a dead holder's pid is not named: the test runs in a pid namespace of its own";
            return;
        }
        ASSERT_GT(p.holder, 0) << "the dead child's lock is gone";
        ASSERT_NE(p.children.back()->pid(), p.holder);
        ASSERT_TRUE(::kill(p.holder, 0) != 0 && errno == ESRCH) << "pid " << p.holder << " lives on";
    };
    // A process of root gets the dead holder's pid, as a root service started on demand may.
    auto givePidToRoot = [&](Plant& p) {
        const pid_t pid = giveRootProcessPid(p.holder);
        ASSERT_EQ(p.holder, pid) << "pid " << p.holder << " not given: " << std::strerror(errno);
        p.processes.push_back(std::make_unique<OwnedProcess>(pid));
        ASSERT_EQ(p.holder, recordLockPid(path));
        ASSERT_EQ("Uid:\t0\t0\t0\t0", uidLine(pid));
    };
    const Row rows[] = {
        {"nothing", [](Plant&) {}, false, LockIgnored::None, nullptr, 0, Holder::None, 0},
        {"uid 65534's link to nothing",
         [&](Plant&) {
             run(kNobody, [&] { return ::symlink(dir_.file("missing").c_str(), path.c_str()) == 0; });
         },
         false, LockIgnored::NotRegular, "symbolic link", kNobody, Holder::None, 0},
        {"uid 65534's link to a file that a root process write-locks",
         [&](Plant& p) {
             hold(p, 0, [&] { return createFile(target, 0666) && lockFile(target, F_WRLCK, F_SETLK); });
             run(kNobody, [&] { return ::symlink(target.c_str(), path.c_str()) == 0; });
         },
         false, LockIgnored::NotRegular, "symbolic link", kNobody, Holder::None, 0},
        {"uid 65534's FIFO", [&](Plant&) { run(kNobody, [&] { return ::mkfifo(path.c_str(), 0644) == 0; }); },
         false, LockIgnored::NotRegular, "FIFO", kNobody, Holder::None, 0},
        {"uid 65534's file with its read lock",
         [&](Plant& p) {
             hold(p, kNobody, [&] { return createFile(path, 0644) && lockFile(path, F_RDLCK, F_SETLK); });
         },
         false, LockIgnored::NotRootsFile, "regular file", kNobody, Holder::Planted, 0},
        {"uid 65534's file of mode 000", [&](Plant&) { run(kNobody, [&] { return createFile(path, 0); }); },
         false, LockIgnored::NotOpened, "regular file", kNobody, Holder::None, EACCES},
        {"root's 0666 file write-locked by uid 65534 (record lock)",
         [&](Plant& p) {
             ASSERT_TRUE(createFile(path, 0666));
             hold(p, kNobody, [&] { return lockFile(path, F_WRLCK, F_SETLK); });
         },
         false,
         LockIgnored::HolderNotRoot,
         "regular file",
         0,
         Holder::Planted,
         0,
         {kNobody, kNobody, kNobody}},
        {"root's 0666 file write-locked by uid 65534 (open-file-description lock)",
         [&](Plant& p) {
             ASSERT_TRUE(createFile(path, 0666));
             hold(p, kNobody, [&] { return lockFile(path, F_WRLCK, F_OFD_SETLK); });
         },
         false, LockIgnored::HolderUnnamed, "regular file", 0, Holder::Unnamed, 0},
        {"a 0666 file that uid 65534 created, write-locked by a root process",
         [&](Plant& p) {
             run(kNobody, [&] { return createFile(path, 0666); });
             hold(p, 0, [&] { return lockFile(path, F_WRLCK, F_SETLK); });
         },
         false, LockIgnored::NotRootsFile, "regular file", kNobody, Holder::Planted, 0},
        {"root's 0666 file write-locked by a root process",
         [&](Plant& p) {
             ASSERT_TRUE(createFile(path, 0666));
             hold(p, 0, [&] { return lockFile(path, F_WRLCK, F_SETLK); });
         },
         true, LockIgnored::None, nullptr, 0, Holder::None, 0},
        {"root's 0666 file write-locked by a process of real and effective uid 0, saved uid 65534",
         [&](Plant& p) {
             ASSERT_TRUE(createFile(path, 0666));
             hold(p, 0, [&] { return ::setresuid(0, 0, kNobody) == 0 && lockFile(path, F_WRLCK, F_SETLK); });
         },
         false,
         LockIgnored::HolderNotRoot,
         "regular file",
         0,
         Holder::Planted,
         0,
         {0, 0, kNobody}},
        {"root's file with no lock", [&](Plant&) { ASSERT_TRUE(createFile(path, 0644)); }, false,
         LockIgnored::None, nullptr, 0, Holder::None, 0},
        // The product's lock is root's file of mode 0666: a link that a user made does not hide it.
        {"root's 0666 file write-locked by a root process, with a second link that uid 65534 made",
         [&](Plant& p) {
             ASSERT_TRUE(createFile(path, 0666));
             hold(p, 0, [&] { return lockFile(path, F_WRLCK, F_SETLK); });
             linkAsNobody(p);
         },
         true, LockIgnored::None, nullptr, 0, Holder::None, 0},
        {"root's 0666 file write-locked by uid 65534, with a second link that uid 65534 made",
         [&](Plant& p) {
             ASSERT_TRUE(createFile(path, 0666));
             hold(p, kNobody, [&] { return lockFile(path, F_WRLCK, F_SETLK); });
             linkAsNobody(p);
         },
         false,
         LockIgnored::HolderNotRoot,
         "regular file",
         0,
         Holder::Planted,
         0,
         {kNobody, kNobody, kNobody}},
        // As a user may link it where hard links are not protected; a lock that a root process
        // holds for its own reasons (as dpkg does through an upgrade) is not the product's.
        {"a hard link to root's own file that a root process write-locks",
         [&](Plant& p) {
             hold(p, 0, [&] { return createFile(target, 0644) && lockFile(target, F_WRLCK, F_SETLK); });
             ASSERT_EQ(0, ::link(target.c_str(), path.c_str())) << std::strerror(errno);
             p.links = 2;
         },
         false, LockIgnored::Linked, "regular file", 0, Holder::Planted, 0},
        {"the same file of root's, write-locked by a root process, moved to the path (one link)",
         [&](Plant& p) {
             hold(p, 0, [&] { return createFile(target, 0644) && lockFile(target, F_WRLCK, F_SETLK); });
             ASSERT_EQ(0, ::rename(target.c_str(), path.c_str())) << std::strerror(errno);
         },
         true, LockIgnored::None, nullptr, 0, Holder::None, 0},
        {"uid 65534's file, its write lock kept across the exec of a set-user-ID-root program",
         [&](Plant& p) { holdAcrossSetuidExec(p, false); }, false, LockIgnored::NotRootsFile, "regular file",
         kNobody, Holder::Planted, 0},
        {"root's 0666 file write-locked by uid 65534, kept across the exec of a set-user-ID-root program",
         [&](Plant& p) { holdAcrossSetuidExec(p, true); },
         false,
         LockIgnored::HolderNotRoot,
         "regular file",
         0,
         Holder::Planted,
         0,
         {kNobody, 0, 0}},
        {"uid 65534's file locked by its dead clone(CLONE_FILES) child, whose pid a root process then got",
         [&](Plant& p) {
             lockByDeadChild(p, false);
             if (p.skipped.empty()) givePidToRoot(p);
         },
         false, LockIgnored::NotRootsFile, "regular file", kNobody, Holder::Planted, 0},
        {"root's 0666 file locked by uid 65534's dead clone(CLONE_FILES) child, its pid free",
         [&](Plant& p) { lockByDeadChild(p, true); }, false, LockIgnored::HolderUnread, "regular file", 0,
         Holder::Planted, ENOENT},
        {"root's 0666 file locked by uid 65534's dead clone(CLONE_FILES) child, whose pid the prober then "
         "got",
         [&](Plant& p) {
             lockByDeadChild(p, true);
             p.probeAs = p.holder;
         },
         false, LockIgnored::HolderIsSelf, "regular file", 0, Holder::Planted, 0},
        // The case left: root's file of mode 0666 exists only where the firewall product left it.
        {"root's 0666 file locked by uid 65534's dead clone(CLONE_FILES) child, whose pid a root process "
         "then got",
         [&](Plant& p) {
             lockByDeadChild(p, true);
             if (p.skipped.empty()) givePidToRoot(p);
         },
         true, LockIgnored::None, nullptr, 0, Holder::None, 0},
    };

    std::vector<std::string> skipped;
    for (const bool ownApart : {true, false}) {
        zanto::utils::setInstanceLockDirectories(ownApart ? own_ + "/" : shared_ + "/", shared_ + "/");
        for (const Row& row : rows) {
            const std::string what = std::string(row.what) + (ownApart ? "" : ", own directory shared");
            SCOPED_TRACE(what);
            ::unlink(path.c_str());
            ::unlink(target.c_str());
            ::unlink(keep.c_str());
            Plant plant;
            row.plant(plant);
            if (!plant.skipped.empty()) {
                skipped.push_back(what + ": " + plant.skipped);
                continue;
            }
            zanto::utils::InstanceLockProbe probe;
            bool running = false;
            {
                WithoutDacOverride likeTheUnit;
                if (plant.probeAs > 0) {
                    std::string failure;
                    ASSERT_TRUE(probeWithPid(plant.probeAs, "rivanet.lock", probe, failure)) << failure;
                    running = probe.running;
                } else {
                    probe = zanto::utils::probeInstanceLock("rivanet.lock");
                    running = zanto::utils::isInstanceRunning("rivanet.lock");
                }
            }
            EXPECT_EQ(row.running, probe.running);
            EXPECT_EQ(row.running, running);
            EXPECT_EQ(path, probe.path);
            EXPECT_STREQ(nameOf(row.ignored), nameOf(probe.ignored)) << "kind " << probe.kind;
            if (row.ignored != LockIgnored::None) {
                EXPECT_STREQ(row.kind, probe.kind);
                EXPECT_EQ(row.owner, probe.owner);
                const pid_t holder = row.holder == Holder::Planted   ? plant.holder
                                     : row.holder == Holder::Unnamed ? -1
                                                                     : 0;
                EXPECT_EQ(holder, probe.holder);
                EXPECT_EQ(row.error, probe.error) << std::strerror(probe.error);
                EXPECT_EQ(plant.links, probe.links);
            }
            if (row.ignored == LockIgnored::Linked) {
                EXPECT_EQ(0644u, probe.mode) << std::oct << probe.mode;
            }
            if (row.ignored == LockIgnored::HolderNotRoot) {
                EXPECT_EQ(row.holderUids, (std::array<uid_t, 3>{probe.holderUids[0], probe.holderUids[1],
                                                                probe.holderUids[2]}));
            }
            if (&row == &rows[0]) {
                EXPECT_FALSE(zt::test::pathExists(path)) << "the probe creates nothing";
            }
        }
    }
    if (!skipped.empty()) {
        std::string reasons;
        for (const std::string& line : skipped)
            reasons += "\n  " + line;
        GTEST_SKIP() << "rows not run:" << reasons;
    }
}

namespace {

// The text at address in a stopped tracee, up to its end or 255 characters.
std::string tracedString(pid_t tracee, unsigned long long address)
{
    char text[256] = {};
    iovec local{text, sizeof text - 1};
    iovec remote{reinterpret_cast<void*>(address), sizeof text - 1};
    // A read that runs into an unmapped page stops there; the text ends before it.
    (void)::process_vm_readv(tracee, &local, 1, &remote, 1, 0);
    return text;
}

// Probes lockName in a forked child that this process traces, stopped at the entry of its open
// of statusPath, that is after the probe's first query named the holder and before it reads
// the holder's status. atStop runs while it stands there; then it goes on untraced. False with
// failure when it ended without that open or sent no probe.
bool probeStoppedAtOpen(const std::string& lockName, const std::string& statusPath,
                        const std::function<void()>& atStop, zanto::utils::InstanceLockProbe& probe,
                        std::string& failure)
{
    std::string opened;
    const std::optional<std::string> answer = zt::test::runStoppedAtSyscall(
        [&lockName] {
            const ProbeReport sent = reportOf(zanto::utils::probeInstanceLock(lockName));
            return std::string(reinterpret_cast<const char*>(&sent), sizeof sent);
        },
        [&](const zt::test::SyscallEntry& entry) {
            if (entry.number != SYS_openat) return false;
            const std::string path = tracedString(entry.child, entry.args[1]);
            opened += "\n  " + path;
            return path == statusPath;
        },
        atStop);
    if (!answer || answer->size() != sizeof(ProbeReport)) {
        failure = "the prober was not stopped at its open of " + statusPath + " or sent no probe; it opened:" + opened;
        return false;
    }
    ProbeReport got{};
    std::memcpy(&got, answer->data(), sizeof got);
    probe = probeOf(got);
    return true;
}

} // namespace

// The holder is asked again after its status is read: a holder that ends while it is probed may
// leave its pid to a process of root, which then must not be taken for the one that held the
// lock. The prober is stopped between its first query and the read of the holder's status.
TEST_F(InstanceLockTest, HolderAskedAgainAfterItsStatusIsRead)
{
    using zanto::utils::LockIgnored;
    constexpr uid_t kNobody = PlantingChild::kNobody;
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0711));
    ASSERT_EQ(0, ::chmod(shared_.c_str(), 01777));
    const std::string path = shared_ + "/rivanet.lock";
    struct Row {
        const char* what;
        bool endAndGivePidToRoot;
        LockIgnored ignored;
        std::array<uid_t, 3> holderUids;
    };
    const Row rows[] = {
        {"the holder stays", false, LockIgnored::HolderNotRoot, {kNobody, kNobody, kNobody}},
        {"the holder ends and a process of root gets its pid", true, LockIgnored::HolderChanged, {0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(path.c_str());
        ASSERT_TRUE(createFile(path, 0666));
        auto holder = std::make_unique<PlantingChild>(kNobody, [&] { return lockFile(path, F_WRLCK, F_SETLK); }, true);
        const pid_t pid = holder->pid();
        ASSERT_EQ(pid, recordLockPid(path));
        std::unique_ptr<OwnedProcess> taker;
        const auto atStop = [&] {
            if (!row.endAndGivePidToRoot) return;
            holder.reset(); // killed and reaped: its lock is gone and its pid free
            taker = std::make_unique<OwnedProcess>(giveRootProcessPid(pid));
            ASSERT_EQ(pid, taker->pid()) << "pid " << pid << " not given: " << std::strerror(errno);
            ASSERT_EQ("Uid:\t0\t0\t0\t0", uidLine(pid));
        };
        zanto::utils::InstanceLockProbe probe;
        std::string failure;
        ASSERT_TRUE(probeStoppedAtOpen("rivanet.lock", "/proc/" + std::to_string(pid) + "/status", atStop, probe,
                                       failure))
            << failure;
        EXPECT_FALSE(probe.running);
        EXPECT_STREQ(nameOf(row.ignored), nameOf(probe.ignored));
        EXPECT_EQ(pid, probe.holder);
        EXPECT_EQ(row.holderUids,
                  (std::array<uid_t, 3>{probe.holderUids[0], probe.holderUids[1], probe.holderUids[2]}));
    }
}

TEST_F(InstanceLockTest, PlantedLinkIsNotFollowed)
{
    const std::string target = dir_.file("victim");
    zt::test::writeFile(target, "keep");
    const std::string name = "planted.lock";
    ASSERT_EQ(0, ::symlink(target.c_str(), (own_ + "/" + name).c_str()));
    EXPECT_FALSE(zanto::utils::setInstanceIsRunning(name));
    EXPECT_EQ("keep", zt::test::readFile(target));
    EXPECT_TRUE(zanto::utils::isInstanceRunning(name));

    const std::string dangling = "dangling.lock";
    ASSERT_EQ(0, ::symlink(dir_.file("created-through-link").c_str(), (own_ + "/" + dangling).c_str()));
    EXPECT_FALSE(zanto::utils::setInstanceIsRunning(dangling));
    EXPECT_NE(0, ::access(dir_.file("created-through-link").c_str(), F_OK));
}

TEST_F(InstanceLockTest, ModeAndUmaskAreLeftAlone)
{
    const mode_t previous = ::umask(027);
    EXPECT_TRUE(zanto::utils::setInstanceIsRunning("mode.lock"));
    EXPECT_EQ(027u, ::umask(previous)) << "the process umask is not changed";
    struct stat st {};
    ASSERT_EQ(0, ::stat((own_ + "/mode.lock").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}
