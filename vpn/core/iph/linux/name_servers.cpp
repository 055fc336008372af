// Name servers and WINS servers of the tunnel on Linux. The tunnel's DNS servers go in front
// of the machine's own in /etc/resolv.conf, which is rewritten in place (under "ip netns exec"
// it is a bind mount that cannot be renamed over). Before the first change the original bytes,
// the tunnel's lines and the content written are kept in the state directory:
//   resolv.conf.saved    the file as it was
//   resolv.conf.lines    the lines the tunnel added
//   resolv.conf.written  the file as the tunnel left it
// Removal writes the saved bytes back when the file is still as written; when another program
// rewrote it meanwhile, only the tunnel's lines are taken out, so that program's change stays.
// WINS has no counterpart on Linux: the servers go to the state file "wins" and the log.
#include "core/iph/iph.h"
#include "core/iph/linux/name_server_state.h"
#include "core/iph/linux/resolv_conf.h"
#include "core/iph/linux/system_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace iph {
namespace {

const char* const kResolvConf = "/etc/resolv.conf";
const char* const kSaved = "resolv.conf.saved";
const char* const kLines = "resolv.conf.lines";
const char* const kWritten = "resolv.conf.written";
const char* const kWins = "wins";

std::string quad(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

bool readFile(const std::string& path, std::string& content)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writeAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Rewrites an existing file in place, keeping its inode, owner and mode.
bool rewriteInPlace(const std::string& path, const std::string& content)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok =
        writeAll(fd, content) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0;
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// A state file: written to a temporary file, flushed and renamed, so a crash leaves the old
// file or the new one, never a part.
bool writeStateFile(const std::string& path, const std::string& content)
{
    const std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
    int error = errno;
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    if (ok) error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class NameServerState {
public:
    NameServerState() { syslog::open(); }
    ~NameServerState()
    {
        // At exit the machine's own name servers come back.
        std::lock_guard<std::mutex> lock(mutex_);
        if (dnsActive_) restoreDns();
    }

    void setDirectory(const std::string& directory)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        directory_ = directory;
        if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
        recovered_ = false;
        dnsActive_ = false;
    }

    std::string directory()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return directory_;
    }

    int recover()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return recoverOnce();
    }

    int dnsSet(std::uint32_t dns1, std::uint32_t dns2, const std::string& domain)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recoverOnce();
        // A second call replaces the first one's lines; while they cannot be taken out, the file
        // is no original to keep.
        if (!restoreDns()) {
            syslog::line("Updating setup store failed (netDnsKey)");
            return kNoMemory;
        }

        std::string original;
        if (!readFile(kResolvConf, original)) {
            syslog::line(std::string("Cannot read ") + kResolvConf + ": " + errorText(errno));
            syslog::line("Updating setup store failed (netDnsKey)");
            return kNoMemory;
        }
        std::vector<std::string> servers{quad(dns1)};
        if (dns2 != 0) servers.push_back(quad(dns2));
        std::string searchDomain;
        if (!domain.empty()) {
            if (resolv::isValidHostName(domain))
                searchDomain = domain;
            else
                syslog::line("DNS suffix of the tunnel is not a valid host name; not used");
        }
        if (!resolv::nameServers(original).empty()) syslog::line("User has his own DNS, prepending ours");

        const resolv::TunnelLines lines = resolv::tunnelLines(original, servers, searchDomain);
        const std::string written = resolv::withTunnelLines(original, lines);
        if (!makeDirectory() || !writeStateFile(path(kSaved), original) ||
            !writeStateFile(path(kLines), lines.serialize()) || !writeStateFile(path(kWritten), written)) {
            syslog::line("Cannot keep the name-server state in " + directory_ + ": " + errorText(errno));
            removeDnsState();
            syslog::line("Updating setup store failed (netDnsKey)");
            return kNoMemory;
        }
        if (!rewriteInPlace(kResolvConf, written)) {
            syslog::line(std::string("Cannot rewrite ") + kResolvConf + ": " + errorText(errno));
            // Whatever part was written goes back to the original.
            if (rewriteInPlace(kResolvConf, original)) removeDnsState();
            syslog::line("Updating setup store failed (netDnsKey)");
            return kNoMemory;
        }
        dnsActive_ = true;
        syslog::line("dnsSet successfully ended = = = = = = = = = = = = = =");
        return kOk;
    }

    int dnsRestore()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recoverOnce();
        return restoreDns() ? kOk : kNoMemory;
    }

    int winsSet(std::uint32_t wins1, std::uint32_t wins2)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recoverOnce();
        std::string text = quad(wins1) + "\n";
        std::string logged = quad(wins1);
        if (wins2 != 0) {
            text += quad(wins2) + "\n";
            logged += ", " + quad(wins2);
        }
        if (!makeDirectory() || !writeStateFile(path(kWins), text)) {
            syslog::line("Cannot keep the WINS servers in " + directory_ + ": " + errorText(errno));
            return kNoMemory;
        }
        syslog::labelled("WINS servers", logged);
        return kOk;
    }

    int winsRestore()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recoverOnce();
        removeWins();
        return kOk;
    }

private:
    std::string path(const char* name) const { return directory_ + name; }

    bool makeDirectory() const
    {
        if (::mkdir(directory_.c_str(), 0700) == 0 || errno == EEXIST) return true;
        return false;
    }

    int recoverOnce()
    {
        if (recovered_) return kOk;
        recovered_ = true;
        bool ok = true;
        if (exists(path(kSaved)) || exists(path(kLines))) {
            syslog::line("Restoring the name servers a previous run left in " + std::string(kResolvConf));
            ok = restoreDns();
        }
        removeWins();
        return ok ? kOk : kNoMemory;
    }

    // Takes the tunnel's settings out of resolv.conf; true when nothing is left to undo. On a
    // failure the state stays, so that a later call or the next start can finish the work.
    bool restoreDns()
    {
        std::string saved;
        std::string linesText;
        std::string written;
        if (!readFile(path(kLines), linesText)) {
            removeDnsState(); // nothing of ours went into the file without this record
            dnsActive_ = false;
            return true;
        }
        const bool haveSaved = readFile(path(kSaved), saved);
        const bool haveWritten = readFile(path(kWritten), written);
        std::string current;
        if (!readFile(kResolvConf, current)) {
            syslog::line(std::string("Cannot read ") + kResolvConf + ": " + errorText(errno));
            return false;
        }
        std::string restored;
        if (haveSaved && haveWritten && current == written) {
            restored = saved;
        } else {
            bool found = false;
            restored = resolv::withoutTunnelLines(current, resolv::TunnelLines::parse(linesText), found);
            if (found)
                syslog::line("User has his own DNS, removing ours");
            else
                syslog::line("None of our DNS serves is present.");
        }
        if (restored != current && !rewriteInPlace(kResolvConf, restored)) {
            syslog::line(std::string("Cannot rewrite ") + kResolvConf + ": " + errorText(errno));
            return false;
        }
        removeDnsState();
        dnsActive_ = false;
        return true;
    }

    void removeDnsState() const
    {
        // The lines record goes first: without it, the rest means nothing.
        ::unlink(path(kLines).c_str());
        ::unlink(path(kWritten).c_str());
        ::unlink(path(kSaved).c_str());
    }

    void removeWins() const
    {
        if (::unlink(path(kWins).c_str()) == 0) syslog::line("WINS servers of the tunnel removed");
    }

    std::mutex mutex_;
    std::string directory_ = "/run/tunnelsvc/";
    bool recovered_ = false;
    bool dnsActive_ = false; // this process changed resolv.conf
};

NameServerState& state()
{
    static NameServerState instance;
    return instance;
}

// The texts of the "nameserver" lines that hold IPv4 addresses.
int readServers(std::list<IpAddressWithInterface>& servers)
{
    std::string content;
    if (!readFile(kResolvConf, content)) return kNoMemory;
    const std::vector<std::string> texts = resolv::nameServers(content);
    if (texts.empty()) return kNoMemory;
    for (const std::string& text : texts) {
        if (text.size() > 31) continue;
        in_addr address;
        if (inet_pton(AF_INET, text.c_str(), &address) != 1 || address.s_addr == INADDR_NONE) continue;
        servers.push_back(IpAddressWithInterface{address.s_addr, -1});
    }
    return kOk;
}

} // namespace

void setNameServerStateDirectory(const std::string& directory)
{
    state().setDirectory(directory);
}

std::string nameServerStateDirectory()
{
    return state().directory();
}

int recoverNameServerSettings()
{
    return state().recover();
}

int dnsSet(std::uint32_t, std::uint32_t dns1, std::uint32_t dns2, const std::string& domain)
{
    syslog::line("dnsSet Call = = = = = = = = = = = = = = = = = =");
    if (dns1 == 0) return kZeroAddress;
    return state().dnsSet(dns1, dns2, domain);
}

int dnsRestore(std::uint32_t)
{
    return state().dnsRestore();
}

int winsSet(std::uint32_t, std::uint32_t wins1, std::uint32_t wins2)
{
    if (wins1 == 0) return kZeroAddress;
    return state().winsSet(wins1, wins2);
}

int winsRestore(std::uint32_t)
{
    return state().winsRestore();
}

int dnsServers(std::list<IpAddressWithInterface>& servers)
{
    servers.clear();
    return readServers(servers);
}

int dnsSearchDomains(std::list<std::string>& domains)
{
    domains.clear();
    std::string content;
    if (!readFile(kResolvConf, content)) return kOk;
    for (const std::string& domain : resolv::searchDomains(content))
        if (domain.size() <= 31) domains.push_back(domain);
    return kOk;
}

int winsServers(std::list<IpAddressWithInterface>& servers)
{
    servers.clear();
    return kOk;
}

} // namespace iph
