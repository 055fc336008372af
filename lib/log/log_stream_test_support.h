// Test helpers for the file streams: an owning log that only supplies the root of relative
// paths, a time-zone override, the independent index checker and file inspection.
#pragma once

#include "log/stream_owner.h"
#include "test_support.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zanto::log::test {

// A log without manager whose relative paths are taken from root.
class RootOwner : public StreamOwner {
public:
    explicit RootOwner(std::string root) : root(std::move(root)) {}
    std::string getName() const override { return "debug"; }
    LogMan* getLogMan() const override { return nullptr; }
    StreamHooks* getStreamHooks() const override { return nullptr; }
    std::string getRelativePathsRoot() const override { return root; }

private:
    std::string root;
};

// TZ set for one scope.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        const char* old = getenv("TZ");
        hadOld = old != nullptr;
        if (old) saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (hadOld) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld = false;
    std::string saved;
};

// Runs the Python index checker on a text file and its index; its output is the line count
// on success and the first difference otherwise.
inline zt::test::CommandResult checkIndex(const std::string& text, const std::string& index, bool stamps)
{
    std::vector<std::string> argv = {"/usr/bin/python3", zt::test::sourceDir() + "/lib/log/index_check.py"};
    if (stamps) argv.push_back("--stamps");
    argv.push_back(text);
    argv.push_back(index);
    return zt::test::runCommand(argv);
}

// The index entries of a file, as stored.
inline std::vector<uint64_t> indexEntries(const std::string& path)
{
    const std::string bytes = zt::test::readFile(path);
    std::vector<uint64_t> entries(bytes.size() / 8);
    for (size_t i = 0; i < entries.size(); ++i)
        for (int b = 7; b >= 0; --b)
            entries[i] = (entries[i] << 8) | static_cast<unsigned char>(bytes[i * 8 + b]);
    return entries;
}

inline long long sizeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline unsigned modeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

} // namespace zanto::log::test
