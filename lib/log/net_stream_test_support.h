// Test helpers for the network log streams: the Python UDP collector, waiting on a file that a
// peer writes, and stream parameters for a URL.
#pragma once

#include "log/log_params.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace zanto::log::test {

// The UTF-8 byte order mark a syslog message text starts with.
inline const std::string BOM = "\xEF\xBB\xBF";

inline StreamParam streamParam(const std::string& url, unsigned flags = 0)
{
    return StreamParam(zanto::utils::Url(url), flags, 0, RotateNone, 0, NEVER_ROTATE, 0, 0, 1);
}

// text with every key of values replaced by its value (configuration files of the peers).
inline std::string fillTemplate(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& [key, value] : values)
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

inline std::string collectorScript()
{
    return zt::test::sourceDir() + "/lib/log/udp_collector.py";
}

// lib/log/udp_collector.py running beside the test, on loopback or inside a namespace.
class UdpCollector {
public:
    // extra: options of the collector (--syslog, --radius-secret-file F, --bind, --port).
    explicit UdpCollector(const std::vector<std::string>& extra = {},
                          const zt::test::NetNamespace* ns = nullptr)
        : process(command(extra, ns))
    {
        const std::optional<std::string> ready = process.waitForLine("ready ");
        if (!ready) {
            ADD_FAILURE() << "collector did not start: " << process.output();
            return;
        }
        port_ = zt::test::numberAfter(*ready, "ready ");
    }

    int port() const { return port_; }

    // The lines printed for datagram n (from 1), keyed by their first word; empty after a time-out.
    std::map<std::string, std::string> datagram(int n, int timeoutMs = 10000)
    {
        // Datagrams are numbered, so any line from the first on is right (and they may be asked
        // for out of order).
        std::map<std::string, std::string> lines;
        if (!process.waitForOutput("end " + std::to_string(n) + "\n", timeoutMs, 0)) return lines;
        const std::string first = "datagram " + std::to_string(n) + " ";
        const std::string end = "end " + std::to_string(n);
        bool inside = false;
        for (const std::string& line : process.lines()) {
            inside = inside || line.rfind(first, 0) == 0;
            if (!inside) continue;
            if (line == end) break;
            const size_t space = line.find(' ');
            lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        }
        return lines;
    }

    // The bytes of datagram n in hex; "timeout" when it did not come.
    std::string hex(int n, int timeoutMs = 10000)
    {
        auto lines = datagram(n, timeoutMs);
        if (lines.empty()) return "timeout";
        return field(lines["datagram"], "hex");
    }

    const std::string& output() const { return process.output(); }

    // The value of key=value in a line of space-separated pairs; "" when missing.
    static std::string field(const std::string& line, const std::string& key)
    {
        std::istringstream words(line);
        std::string word;
        while (words >> word)
            if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
        return {};
    }

private:
    static std::vector<std::string> command(const std::vector<std::string>& extra,
                                            const zt::test::NetNamespace* ns)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", "-u", collectorScript()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return ns ? ns->exec(argv) : argv;
    }

    zt::test::ChildProcess process;
    int port_ = -1;
};

// Waits until done(content of path) holds, woken by changes in the file's directory; false
// after timeoutMs.
inline bool waitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                        int timeoutMs = 10000)
{
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    const std::string dir = path.substr(0, path.rfind('/'));
    inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool result = false;
    for (;;) {
        std::string content;
        if (zt::test::pathExists(path)) {
            FILE* file = fopen(path.c_str(), "rb");
            if (file) {
                char buffer[4096];
                size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
                    content.append(buffer, n);
                fclose(file);
            }
        }
        if (done(content)) {
            result = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left)) > 0) {
            char events[4096];
            while (read(fd, events, sizeof events) > 0) {
            }
        }
    }
    close(fd);
    return result;
}

inline size_t countOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

} // namespace zanto::log::test
