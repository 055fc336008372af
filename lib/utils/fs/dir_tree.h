// Depth-first walk of a directory, optionally recursive, that returns only the
// entries passing its filters: case-insensitive regular expressions (Perl syntax)
// that include or exclude an entry by its name, its path relative to the root, or
// its full path. One directory is open per level, so the walk can be stepped,
// descended and ascended by hand, or advanced with ++ until end().
#pragma once

#include <boost/regex_fwd.hpp>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace zanto::tiny {
struct DIR;
}

namespace zanto::utils {

class DirTree {
public:
    // What a filter's expression is searched in; a negative kind excludes on a match.
    enum FilterKind { FULL_PATH = 1, RELATIVE_PATH = 2, NAME = 3 };

    struct Filter {
        int kind;
        std::shared_ptr<const boost::regex> expression;
    };

    // Result of addFilter for a pattern that is empty or does not compile.
    static constexpr unsigned int INVALID_FILTER = 0xFFFFFFFF;

    DirTree();
    // A null path means the current directory.
    DirTree(bool files, bool recursive, const std::string& path);
    DirTree(bool files, bool recursive, const char* path);
    DirTree(const std::string& filter, bool exclude, bool files, bool recursive, const std::string& path);
    ~DirTree();
    DirTree(const DirTree&) = delete;
    DirTree& operator=(const DirTree&) = delete;

    // Starts a walk of path (relative paths from the current directory) and positions
    // on its first passing entry. With files false only directories are returned; with
    // recursive, ++ descends into directories. False when the root cannot be opened.
    bool open(bool files, bool recursive, const std::string& path);
    void close();

    // Filter 0, excluding "." and "..", is always present and cannot be removed.
    unsigned int addFilter(const std::string& pattern, bool exclude);
    void clearFilters();
    void clearFilter(unsigned int index);

    // Whether an entry of that name at the deepest level passes the filters.
    bool filterMatch(const std::string& name) const;

    bool end() const;

    // The current entry; empty, 0 or false when the walk is not positioned.
    std::string getName() const;
    std::string getRelName() const;
    std::string getFullName() const;
    unsigned short getAttr() const; // mode word, links followed
    time_t getTime() const;         // status-change time, links followed
    bool isDir() const;
    bool isFile() const;

    // Move to the next passing entry of the deepest level; false when it is exhausted.
    bool next();
    bool nextFile();
    bool nextDir();

    // Enter the current directory / leave the deepest level.
    bool down();
    bool up();

    DirTree& operator++();

private:
    enum class Want { ModeDefault, File, Dir };

    struct Level {
        std::unique_ptr<tiny::DIR> dir;
        dev_t device;
        ino_t inode;
    };

    bool positioned() const { return !levels_.empty() && current_.size() == levels_.size(); }
    bool passes(const std::string& name, Want want) const;
    bool advance(Want want);
    bool pushLevel(const std::string& path);
    void popLevel();
    std::string relPathOf(const std::string& name) const;
    std::string fullPathOf(const std::string& relPath) const;
    bool statCurrent(struct stat& st) const;

    std::vector<Level> levels_;
    std::vector<std::string> current_; // names of the current entries, one per positioned level
    std::string root_;
    int mode_ = 0;
    std::vector<Filter> filters_;
};

} // namespace zanto::utils
