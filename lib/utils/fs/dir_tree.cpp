/*
 * Implements the DirTree walk. levels_ holds one open directory stream per depth, with that
 * directory's device and inode, and current_ holds the name of the current entry at each depth
 * that has one. open() builds an absolute root text and opens the first level; advance() reads the
 * deepest stream until an entry passes the mode and the filters. down() and up() push and pop
 * levels, and operator++ combines them into a pre-order walk. Entries are checked with stat, so
 * symbolic links are followed and entries whose target cannot be read are skipped.
 */
#include "utils/fs/dir_tree.h"

#include "utils/fs/dir_stream.h"

#include <boost/regex.hpp>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::utils {

namespace {

constexpr int kModeFiles = 1;
constexpr int kModeRecursive = 2;
constexpr std::size_t kCwdBuffer = 512;

std::shared_ptr<const boost::regex> compile(const std::string& pattern)
{
    // Every pattern uses Perl syntax and ignores case, so "\\.txt$" also matches "deep.TXT".
    return std::make_shared<const boost::regex>(pattern, boost::regex::perl | boost::regex::icase);
}

} // namespace

DirTree::DirTree()
{
    // Filter 0 excludes by name exactly "." and "..", which every listing returns; clearFilters
    // and clearFilter both keep it.
    filters_.push_back({-NAME, compile("^\\.\\.?$")});
}

DirTree::DirTree(bool files, bool recursive, const std::string& path) : DirTree()
{
    open(files, recursive, path);
}

DirTree::DirTree(bool files, bool recursive, const char* path) : DirTree()
{
    // A null path becomes an empty text, which open takes as the current directory.
    open(files, recursive, path == nullptr ? std::string() : std::string(path));
}

DirTree::DirTree(const std::string& filter, bool exclude, bool files, bool recursive, const std::string& path)
    : DirTree()
{
    addFilter(filter, exclude);
    open(files, recursive, path);
}

DirTree::~DirTree()
{
    close();
}

bool DirTree::open(bool files, bool recursive, const std::string& path)
{
    // Dropping every level first means a failed open leaves levels_ empty and end() true.
    close();
    // Bit 1 means files, bit 2 means recursion; files false with recursive true gives 2:
    // directories only, descending.
    mode_ = (files ? kModeFiles : 0) + (recursive ? kModeRecursive : 0);

    if (!path.empty() && path.front() == '/') {
        root_ = path;
    } else {
        char cwd[kCwdBuffer];
        // getcwd fails when the current directory's name needs more than 512 bytes, and open then
        // fails.
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        root_ = cwd;
        // One separator between, and none at the end: a root text with "//" (from "/", or a
        // path given with several trailing separators) would fail full-path filters.
        if (!path.empty()) {
            if (root_.back() != '/') root_ += '/';
            root_ += path;
        }
    }
    // Example: "inner//" from "/home/u" becomes "/home/u/inner"; backslashes are stripped too, and
    // "/" alone keeps its one character.
    while (root_.size() > 1 && (root_.back() == '/' || root_.back() == '\\'))
        root_.pop_back();

    if (!pushLevel(root_)) return false;
    // When no entry passes, current_ stays empty and end() is already true.
    advance(Want::ModeDefault);
    return true;
}

void DirTree::close()
{
    levels_.clear();
    current_.clear();
}

unsigned int DirTree::addFilter(const std::string& pattern, bool exclude)
{
    if (pattern.empty()) return INVALID_FILTER;
    std::shared_ptr<const boost::regex> expression;
    int kind = NAME;
    try {
        expression = compile(pattern);
        // An expression that can match a text beginning with "/" is meant for full paths.
        boost::cmatch ignored;
        const char slash[] = "/";
        if (boost::regex_match(slash, slash + 1, ignored, *expression,
                               boost::match_default | boost::match_partial)) {
            kind = FULL_PATH;
        } else if (pattern.find('/') != std::string::npos) {
            kind = RELATIVE_PATH;
        }
    } catch (const std::exception&) {
        // boost::regex throws for a pattern that does not compile, such as "(unbalanced".
        return INVALID_FILTER;
    }
    filters_.push_back({exclude ? -kind : kind, std::move(expression)});
    // The index counts filter 0, so the first added filter gets 1; clearFilter later shifts down
    // the indices of the filters after the one it removes.
    return static_cast<unsigned int>(filters_.size() - 1);
}

void DirTree::clearFilters()
{
    filters_.resize(1);
}

void DirTree::clearFilter(unsigned int index)
{
    // Index 0 and indices past the end are ignored.
    if (index == 0 || index >= filters_.size()) return;
    filters_.erase(filters_.begin() + index);
}

std::string DirTree::relPathOf(const std::string& name) const
{
    std::string rel;
    // Joins the current names of every level above the deepest, giving the deepest directory's
    // path relative to the root. Example: levels for the root and "a", current_ {"a","x"}: the
    // relative path of "sub" is "a/sub".
    for (std::size_t i = 0; i + 1 < levels_.size() && i < current_.size(); ++i) {
        rel += current_[i];
        rel += '/';
    }
    return rel + name;
}

std::string DirTree::fullPathOf(const std::string& relPath) const
{
    // "/" already ends in a separator: "etc" gives "/etc", not "//etc".
    return root_ == "/" ? root_ + relPath : root_ + "/" + relPath;
}

bool DirTree::filterMatch(const std::string& name) const
{
    const std::string rel = relPathOf(name);
    const std::string full = fullPathOf(rel);
    bool haveInclusion = false;
    bool included = false;
    // A matching exclusion rejects at once; otherwise the entry passes when an inclusion matched
    // or there is none. regex_search matches anywhere in the text, so unanchored patterns match
    // substrings.
    for (const Filter& filter : filters_) {
        const int kind = filter.kind < 0 ? -filter.kind : filter.kind;
        const std::string& text = kind == FULL_PATH ? full : kind == RELATIVE_PATH ? rel : name;
        bool match = false;
        try {
            match = boost::regex_search(text, *filter.expression);
        } catch (const std::exception&) {
            return false; // the expression library gave up on this text
        }
        if (filter.kind < 0) {
            if (match) return false;
        } else {
            haveInclusion = true;
            if (match) included = true;
        }
    }
    return included || !haveInclusion;
}

bool DirTree::end() const
{
    // Also true when the deepest level is exhausted while upper levels stay open; up() or ++ can
    // still continue from there.
    return levels_.empty() || current_.size() < levels_.size();
}

bool DirTree::passes(const std::string& name, Want want) const
{
    struct stat st;
    if (stat(fullPathOf(relPathOf(name)).c_str(), &st) != 0) return false;
    switch (want) {
    case Want::ModeDefault:
        // Only the default want consults mode_: without files, only directories pass; File and Dir
        // ignore it.
        if ((mode_ & kModeFiles) == 0 && !S_ISDIR(st.st_mode)) return false;
        break;
    case Want::File:
        if (!S_ISREG(st.st_mode)) return false;
        break;
    case Want::Dir:
        if (!S_ISDIR(st.st_mode)) return false;
        break;
    }
    return filterMatch(name);
}

bool DirTree::advance(Want want)
{
    tiny::DIR* dir = levels_.back().dir.get();
    while (struct dirent* entry = tiny::readdirstat(dir)) {
        if (!passes(entry->d_name, want)) continue;
        // Replace the deepest name when the level is positioned; append it when the level was just
        // opened.
        if (current_.size() == levels_.size())
            current_.back() = entry->d_name;
        else
            current_.emplace_back(entry->d_name);
        return true;
    }
    // Dropping the deepest name marks the level done for positioned() and end().
    if (current_.size() == levels_.size()) current_.pop_back();
    return false;
}

bool DirTree::pushLevel(const std::string& path)
{
    std::unique_ptr<tiny::DIR> dir(tiny::openDirStream(path.c_str()));
    if (!dir) return false;
    struct stat st;
    // down() compares this device and inode to refuse entering a directory that is already open;
    // on failure the unique_ptr still closes the stream.
    if (fstat(tiny::getDirfd(dir.get()), &st) != 0) return false;
    levels_.push_back({std::move(dir), st.st_dev, st.st_ino});
    return true;
}

void DirTree::popLevel()
{
    // The parent's name stays, so the walk is positioned on the directory that was left.
    if (current_.size() == levels_.size()) current_.pop_back();
    levels_.pop_back();
}

bool DirTree::statCurrent(struct stat& st) const
{
    return positioned() && stat(getFullName().c_str(), &st) == 0;
}

std::string DirTree::getName() const
{
    return positioned() ? current_.back() : std::string();
}

std::string DirTree::getRelName() const
{
    if (!positioned()) return {};
    std::string rel;
    for (const std::string& name : current_) {
        if (!rel.empty()) rel += '/';
        rel += name;
    }
    return rel;
}

std::string DirTree::getFullName() const
{
    return positioned() ? fullPathOf(getRelName()) : std::string();
}

unsigned short DirTree::getAttr() const
{
    struct stat st;
    // st_mode cut to 16 bits; type and permission bits such as S_IFREG | 0640 fit.
    return statCurrent(st) ? static_cast<unsigned short>(st.st_mode) : 0;
}

time_t DirTree::getTime() const
{
    struct stat st;
    return statCurrent(st) ? st.st_ctime : 0;
}

bool DirTree::isDir() const
{
    struct stat st;
    return statCurrent(st) && S_ISDIR(st.st_mode);
}

bool DirTree::isFile() const
{
    struct stat st;
    return statCurrent(st) && S_ISREG(st.st_mode);
}

bool DirTree::next()
{
    // Not positioned means the deepest level is exhausted; these then return false without
    // reading.
    return positioned() && advance(Want::ModeDefault);
}

bool DirTree::nextFile()
{
    return positioned() && advance(Want::File);
}

bool DirTree::nextDir()
{
    return positioned() && advance(Want::Dir);
}

bool DirTree::down()
{
    struct stat st;
    if (!statCurrent(st) || !S_ISDIR(st.st_mode)) return false;
    // Links are followed, so a link to a directory being walked would loop for ever.
    for (const Level& level : levels_) {
        // The target, links followed, is compared with every open level; a link to the root from
        // inside it matches the root level.
        if (level.device == st.st_dev && level.inode == st.st_ino) {
            errno = ELOOP;
            return false;
        }
    }
    if (!pushLevel(getFullName())) return false;
    // Returns true even when the new level has no passing entry; end() is then true with two
    // levels open, which ++ handles by popping.
    advance(Want::ModeDefault);
    return true;
}

bool DirTree::up()
{
    // The root level is never popped.
    if (levels_.size() < 2) return false;
    popLevel();
    return true;
}

DirTree& DirTree::operator++()
{
    if (levels_.empty()) return *this;
    for (;;) {
        if (positioned()) {
            // Pre-order: a directory is entered right after it is returned; when down() fails (a
            // loop or an unopenable directory) its next sibling is taken instead.
            if ((mode_ & kModeRecursive) != 0 && isDir()) {
                if (!down()) next();
            } else {
                next();
            }
        } else {
            if (levels_.size() == 1) return *this; // the root is exhausted
            // Leaving an exhausted inner level and moving on from the directory it belonged to.
            popLevel();
            next();
        }
        // Otherwise nothing passed at this depth; loop to climb further.
        if (positioned()) return *this;
    }
}

} // namespace zanto::utils
