#include "utils/sys/instance_lock.h"
#include "utils/sys/os_info.h"
#include "utils/sys/process.h"

#include "utils/net/inet_address.h"
#include "utils/thread/singleton.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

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

    // Runs a process that holds a lock until its standard input closes.
    struct Holder {
        zanto::tiny::ZProcWrapper process{zanto::tiny::ZProcWrapper::StdInOut, -1, nullptr};
        explicit Holder(const char** argv)
        {
            EXPECT_TRUE(process.runProcess(argv));
            std::string line;
            process.readLineFromStdOut(line);
            EXPECT_EQ("ready\n", line);
        }
        void release()
        {
            process.stdInPipe().close(zanto::tiny::Pipe::WriteEnd);
            EXPECT_EQ(0, process.waitForProcess());
        }
    };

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

TEST_F(InstanceLockTest, ForeignHolderInTheSharedDirectory)
{
    const std::string path = shared_ + "/rivanet.lock";
    EXPECT_FALSE(zanto::utils::isInstanceRunning("rivanet.lock"));
    EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "the other product's lock is never created";

    const char* argv[] = {"/usr/bin/python3", "-c",
                          "import fcntl, sys\n"
                          "f = open(sys.argv[1], 'a')\n"
                          "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                          "print('ready', flush=True)\n"
                          "sys.stdin.read()\n",
                          path.c_str(), nullptr};
    Holder holder(argv);
    EXPECT_TRUE(zanto::utils::isInstanceRunning("rivanet.lock"));
    holder.release();
    EXPECT_FALSE(zanto::utils::isInstanceRunning("rivanet.lock"))
        << "an unlocked file is not a running instance";

    // A lock file that cannot be opened counts as running.
    ::unlink(path.c_str());
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    EXPECT_FALSE(zanto::utils::isInstanceRunning("rivanet.lock")) << "a FIFO opens and holds no lock";
    ::unlink(path.c_str());
    ASSERT_EQ(0, ::symlink("/nonexistent", path.c_str()));
    EXPECT_TRUE(zanto::utils::isInstanceRunning("rivanet.lock"));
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
