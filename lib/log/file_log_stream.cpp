// Writing, reading and indexing one log file. All file access goes through descriptors with
// pread/pwrite or appends, so a reader never keeps a stale end of file and a writer always
// appends at the file's real end, whoever wrote before.
#include "log/file_log_stream.h"

#include "log/log_stamp.h"
#include "utils/fs/file_name.h"
#include "utils/fs/path_text.h"
#include "utils/sys/os_info.h"
#include "utils/thread/zclock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zanto::log {

namespace {

constexpr size_t INDEX_ENTRY = sizeof(uint64_t);
constexpr size_t REINDEX_BLOCK = 262144;
constexpr size_t READ_BLOCK = 1024;
constexpr uint32_t DISK_CHECK_INTERVAL_MS = 120000;
constexpr uint64_t ALLOWANCE_UNKNOWN_DISK = 1000000;
// Opening the current file gives up when it was rotated away this often between the open and
// the lock.
constexpr unsigned CURRENT_OPEN_ATTEMPTS = 1000;

// Writes all of data; false on any error or when the device takes nothing more.
bool writeAll(int fd, const void* data, size_t size, size_t& written)
{
    written = 0;
    const char* p = static_cast<const char*>(data);
    while (written < size) {
        ssize_t n = ::write(fd, p + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes at offset; false when fewer are there.
bool preadAll(int fd, void* data, size_t size, uint64_t offset)
{
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to size bytes at offset; the count read, -1 on error.
ssize_t preadSome(int fd, void* data, size_t size, uint64_t offset)
{
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool readEntry(int fd, uint64_t index, uint64_t& value)
{
    return preadAll(fd, &value, INDEX_ENTRY, index * INDEX_ENTRY);
}

void closeFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Cuts a regular file to nothing; other files (a device) are left as O_TRUNC leaves them.
bool emptyRegularFile(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ::ftruncate(fd, 0) == 0);
}

// Open-file-description lock on the whole file: shared by nobody, released on unlock or when
// the descriptor is closed.
bool ofdLock(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    while (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

} // namespace

LSFile::LSFile(StreamOwner* log, const StreamParam& param, bool openNow)
    : LogStream(log, param), writeMode("wb+"), readMode("rb"), lineEnd("\n")
{
    zanto::utils::Url target(param.url);
    if (!target.isValid()) return;
    if (!target.isLocal() || target.getFilename().empty()) {
        // A file URL that names no local file ("file://host", "file:///") is not OK; a URL of
        // another scheme leaves the stream without files.
        if (target.getProtocol() == "file") ok = false;
        return;
    }
    normalizePath();
    if (!ok) return;
    directory = zanto::utils::getParentDirectory(fullPath);
    if ((param.flags & FLAG_CREATE_DIRS) && createPath()) {
        ok = false;
        return;
    }
    newline = param.flags & FLAG_NEWLINE;
    timestamp = param.flags & FLAG_TIMESTAMP;
    threadId = param.flags & FLAG_THREAD_ID;
    noBracketStamp = param.flags & FLAG_NO_BRACKET_STAMP;
    if (param.flags & FLAG_APPEND) writeMode = "ab+";
    fileSchemeOk = true;
    if (openNow) reopen();
}

LSFile::~LSFile()
{
    close();
}

// Counted from the index while it is open, so that lines of other writers of the file count.
unsigned long long LSFile::countLines() const
{
    MutexRWGuard guard(this, GUARD_READ);
    const long long indexSize = fileSize(indexRead);
    return indexSize >= 0 ? static_cast<unsigned long long>(indexSize) / INDEX_ENTRY : lineCount;
}

unsigned long long LSFile::getCurrentSize()
{
    MutexRWGuard guard(this, GUARD_READ);
    return currentSize;
}

// ---------------------------------------------------------------------------------------------
// Paths

void LSFile::normalizePath()
{
    std::string path = getUrl().getPath();
    // "file://host" has no path at all: the stream is not OK rather than pointed anywhere.
    if (path.size() <= 1) {
        fullPath.clear();
        ok = false;
        return;
    }
    path.erase(0, 1);
    if (path[0] != '/') {
        std::string root = owner ? owner->getRelativePathsRoot() : std::string();
        if (!root.empty() && root.back() != '/') root += '/';
        path = root + path;
    }
    zanto::utils::FileName check(path, zanto::utils::FileName::DONT_GO_LOWER);
    if (!check.isValid()) path = check.getSafe();
    if (path.empty()) {
        fullPath.clear();
        ok = false;
        return;
    }
    fullPath = path;
    getNamesForIndex(getIndex());
}

bool LSFile::createPath()
{
    const std::string& path = fullPath;
    if (path.empty()) return true;
    auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    if (isSeparator(path.back())) return true;
    size_t lastSeparator = std::string::npos;
    for (size_t i = isSeparator(path[0]) ? 1 : 0; i < path.size(); ++i) {
        if (!isSeparator(path[i])) continue;
        lastSeparator = i;
        // An existing directory is no error; anything else shows in the check below.
        ::mkdir(path.substr(0, i).c_str(), 0700);
    }
    if (lastSeparator == std::string::npos) return false;
    struct stat st {};
    const std::string dir = path.substr(0, lastSeparator);
    return ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

void LSFile::getNamesForIndex(unsigned n)
{
    textPath = fullPath;
    if (getUrl().getFilename().find('.') == std::string::npos) textPath += ".log";
    if (n > 0) {
        textPath += '.';
        textPath += std::to_string(n);
    }
    indexPath = textPath + ".idx";
}

bool LSFile::fileExists()
{
    getNamesForIndex(getIndex());
    struct stat st {};
    return !textPath.empty() && ::stat(textPath.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------
// Opening, indexing, closing

long long LSFile::fileSize(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

bool LSFile::openText(int openFlags)
{
    textWrite = ::open(textPath.c_str(), openFlags, 0600);
    struct stat opened {};
    if (textWrite < 0 || ::fstat(textWrite, &opened) != 0) return false;
    openDevice = opened.st_dev;
    openInode = opened.st_ino;
    return true;
}

// A rotation renames the parts under the lock of the current file and moves the current
// text last: once the lock is held on the file the path still names, no name of the log
// changes until it is released. Every repetition means another writer finished a rotation
// between the open and the lock.
bool LSFile::openCurrentText(int openFlags, bool& locked)
{
    locked = false;
    for (unsigned attempt = 0; attempt < CURRENT_OPEN_ATTEMPTS; ++attempt) {
        closeFd(textWrite); // also drops a lock taken on a file that was rotated away
        if (!openText(openFlags)) return false;
        // Without file locks the files are opened as before; appends then fail.
        if (!lockAppend()) return true;
        if (statPath(nullptr)) return locked = true;
    }
    closeFd(textWrite);
    return false;
}

void LSFile::reopen(bool reindexEmpty)
{
    if (reopenLocked(reindexEmpty)) unlockAppend();
}

bool LSFile::reopenLocked(bool reindexEmpty, bool followingRotation)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    if (!fileSchemeOk) return false;
    normalizePath();
    close();
    knownEnd = -1;
    if (fullPath.empty()) return false;
    // Writes always go to the real end. "wb+" empties the files once the text is known to be
    // the current one: O_TRUNC would empty whatever the name gave, a file being rotated away
    // included.
    const int writeFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
    const bool emptyOnOpen = writeMode == "wb+" && !followingRotation;
    bool locked = false;
    const bool textOpened = getIndex() == 0 ? openCurrentText(writeFlags, locked) : openText(writeFlags);
    if (textOpened && (!emptyOnOpen || emptyRegularFile(textWrite))) {
        indexWrite = ::open(indexPath.c_str(), writeFlags | (emptyOnOpen ? O_TRUNC : 0), 0600);
        textRead = ::open(textPath.c_str(), O_RDONLY | O_CLOEXEC);
        indexRead = ::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (indexWrite < 0 || textRead < 0 || indexRead < 0) {
        ok = false;
        close(); // releases the lock with the text's handle
        return false;
    }

    long long indexSize = fileSize(indexRead);
    long long textSize = fileSize(textRead);
    if (indexSize > 0) {
        uint64_t first = 0;
        // Sizes that are not whole entries and a missing marker both mean a broken index.
        if (indexSize % INDEX_ENTRY != 0 || !readEntry(indexRead, 0, first) || first != 1) reindex();
    } else if (indexSize == 0) {
        if (!reindexEmpty) return locked;
        if (textSize > 0) reindex();
    }
    indexSize = fileSize(indexRead);
    textSize = fileSize(textRead);
    if (indexSize >= 0 && textSize >= 0) {
        lineCount = static_cast<unsigned long long>(indexSize) / INDEX_ENTRY;
        currentSize = static_cast<unsigned long long>(textSize);
    }
    return locked;
}

bool LSFile::reindex()
{
    if (indexWrite < 0 || textWrite < 0) return false;
    if (::ftruncate(indexWrite, 0) != 0) return false;
    const long long size = fileSize(textWrite);
    if (size < 0) return false;
    if (size == 0) {
        lineCount = 0;
        return true;
    }
    std::vector<uint64_t> entries{1};
    std::vector<char> block(REINDEX_BLOCK);
    size_t written = 0;
    for (uint64_t offset = 0; offset < static_cast<uint64_t>(size);) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(REINDEX_BLOCK, size - offset));
        const ssize_t got = preadSome(textWrite, block.data(), want, offset);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const uint64_t at = offset + static_cast<uint64_t>(i);
            // A final "\n" ends the last line; it starts no new one.
            if (block[i] == '\n' && at + 1 < static_cast<uint64_t>(size)) entries.push_back(at + 1);
        }
        offset += static_cast<uint64_t>(got);
        if (!writeAll(indexWrite, entries.data(), entries.size() * INDEX_ENTRY, written)) return false;
        entries.clear();
    }
    return entries.empty() || writeAll(indexWrite, entries.data(), entries.size() * INDEX_ENTRY, written);
}

void LSFile::close()
{
    closeFd(textRead);
    closeFd(indexRead);
    closeFd(textWrite);
    closeFd(indexWrite);
}

bool LSFile::clear()
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    if (textRead < 0 || indexRead < 0 || textWrite < 0 || indexWrite < 0) return false;
    const bool locked = lockCurrent();
    const bool emptied = emptyFiles();
    if (locked) unlockAppend();
    return emptied;
}

bool LSFile::emptyFiles()
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    if (textRead < 0 || indexRead < 0 || textWrite < 0 || indexWrite < 0) return false;
    const bool emptied = ::ftruncate(indexWrite, 0) == 0 && ::ftruncate(textWrite, 0) == 0;
    // The counters follow the files in every case, so a size limit does not fire again.
    lineCount = 0;
    currentSize = 0;
    return emptied;
}

// ---------------------------------------------------------------------------------------------
// Rotation of a single file

void LSFile::remove(unsigned index)
{
    const std::string victim = index == 0 ? textPath + ".idx" : textPath + "." + std::to_string(index);
    ::unlink(victim.c_str());
}

void LSFile::rename(unsigned index)
{
    if (index == 0) {
        close();
        ::rename(textPath.c_str(), (textPath + ".1").c_str());
    } else {
        ::rename((textPath + "." + std::to_string(index)).c_str(),
                 (textPath + "." + std::to_string(index + 1)).c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

bool LSFile::lockAppend()
{
    return textWrite >= 0 && ofdLock(textWrite, F_WRLCK);
}

void LSFile::unlockAppend()
{
    if (textWrite >= 0) ofdLock(textWrite, F_UNLCK);
}

bool LSFile::statPath(long long* size) const
{
    struct stat named {};
    if (::stat(textPath.c_str(), &named) != 0 || named.st_dev != openDevice || named.st_ino != openInode)
        return false;
    if (size) *size = named.st_size;
    return true;
}

// One query serves both purposes: the file the path names is ours (identity noted when it was
// opened), and its size is the offset of the next line, as nobody else appends under the lock.
bool LSFile::pathMoved()
{
    knownEnd = -1;
    if (textWrite < 0) return false;
    long long size = -1;
    if (!statPath(&size)) return true;
    knownEnd = size;
    return false;
}

bool LSFile::lockCurrent()
{
    if (!lockAppend()) return false;
    if (!pathMoved()) return true;
    // Another process rotated the file: follow the name.
    unlockAppend();
    return reopenLocked(true, true);
}

bool LSFile::logToStream(const std::string& text, long time)
{
    if (textRead < 0 || indexRead < 0 || textWrite < 0 || indexWrite < 0) return false;
    if (!lockCurrent()) return false;
    const bool written = appendLocked(text, time);
    unlockAppend();
    return written;
}

void LSFile::buildPrefixes(long time, char* stamp, char* id) const
{
    stamp[0] = '\0';
    id[0] = '\0';
    if (timestamp) {
        // Formatted once per second: most lines of a busy log share the stamp.
        thread_local time_t cachedSecond = -1;
        thread_local char cached[STAMP_LENGTH + 1];
        const time_t when =
            time != 0 ? static_cast<time_t>(time) : zanto::tiny::clockSource().wallClock().tv_sec;
        if (when != cachedSecond) {
            tm local{};
            zanto::tiny::z_localtime_r(&when, &local);
            formatDate(cached, sizeof cached, local);
            cachedSecond = when;
        }
        memcpy(stamp, cached, sizeof cached);
    }
    if (threadId) snprintf(id, ID_SIZE, "[%zu]", static_cast<size_t>(zanto::utils::OSInfo::getThreadID()));
}

bool LSFile::appendLocked(const std::string& text, long time)
{
    if (textWrite < 0 || indexWrite < 0) return false;
    // The guard fills notice only when the message gives way to the "no free space" line.
    std::string notice;
    if (!checkDiskFreeSpace(notice)) return false;
    const std::string& message = notice.empty() ? text : notice;
    // The real end, whoever wrote last.
    const long long end = knownEnd >= 0 ? knownEnd : fileSize(textWrite);
    knownEnd = -1;
    if (end < 0) return false;

    char stamp[STAMP_LENGTH + 1];
    char id[ID_SIZE];
    buildPrefixes(time, stamp, id);
    const size_t stampLength = strlen(stamp);
    const size_t idLength = strlen(id);

    // Buffers kept between messages: appends are serialised by the stream's locks.
    std::vector<uint64_t>& entries = entryBuffer;
    std::string& out = lineBuffer;
    entries.clear();
    out.clear();
    uint64_t offset = static_cast<uint64_t>(end);
    bool printStamp = timestamp;
    bool addEnd = newline;
    size_t pos = 0;
    for (;;) {
        entries.push_back(offset ? offset : 1);
        if (timestamp && noBracketStamp && pos < message.size() && message[pos] == '[') printStamp = false;
        size_t lineEndPos = message.find('\n', pos);
        bool last = false;
        if (lineEndPos == std::string::npos) {
            lineEndPos = message.size();
            last = true;
        } else {
            ++lineEndPos;
            if (lineEndPos == message.size()) {
                last = true;
                addEnd = false;
            }
        }
        const size_t before = out.size();
        if (printStamp) out.append(stamp, stampLength);
        out.append(id, idLength);
        if (printStamp || idLength) out += ' ';
        out.append(message, pos, lineEndPos - pos);
        offset += out.size() - before;
        pos = lineEndPos;
        if (last) break;
    }
    if (addEnd) out += lineEnd;

    // Entries first, then the text; a failure of either takes both back to where the
    // message began, so no entry ever points past the text.
    size_t indexWritten = 0, textWritten = 0;
    const bool indexOk = writeAll(indexWrite, entries.data(), entries.size() * INDEX_ENTRY, indexWritten);
    const bool textOk = indexOk && writeAll(textWrite, out.data(), out.size(), textWritten);
    if (!textOk) {
        const long long indexNow = fileSize(indexWrite);
        if (indexNow >= 0) {
            const int cut = ::ftruncate(indexWrite, indexNow - static_cast<long long>(indexWritten));
            (void)cut; // nothing more can be done about a file that cannot be cut either
        }
        if (textWritten > 0) {
            const int cut = ::ftruncate(textWrite, end);
            (void)cut;
        }
        return false;
    }
    lineCount += entries.size();
    currentSize = static_cast<unsigned long long>(end) + out.size();
    writtenSinceCheck += out.size();
    return true;
}

bool LSFile::checkDiskFreeSpace(std::string& text)
{
    const uint32_t now = zanto::tiny::millisec();
    const bool due = !diskChecked || (!noSpace && writtenSinceCheck > checkAllowance) ||
                     static_cast<uint32_t>(now - lastDiskCheck) > DISK_CHECK_INTERVAL_MS;
    if (!due) return !noSpace;

    diskChecked = true;
    lastDiskCheck = now;
    writtenSinceCheck = 0;
    uint64_t available = 0, total = 0, free = 0;
    const std::string where = directory.empty() ? "." : directory;
    if (!zanto::utils::OSInfo::getDiskFree(where.c_str(), &available, &total, &free)) {
        checkAllowance = ALLOWANCE_UNKNOWN_DISK;
        return true;
    }
    if (available >= DISK_RESERVE) {
        checkAllowance = (available - DISK_RESERVE) / 100;
        if (noSpace && available > DISK_RESERVE) noSpace = false;
        return !noSpace;
    }
    checkAllowance = 0;
    if (noSpace) return false;
    noSpace = true;
    text = NO_SPACE_TEXT;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// CR and LF inside a line read back become spaces; the line end itself stays.
void blankInnerBreaks(char* text, size_t length, size_t keep)
{
    if (length <= keep) return;
    for (size_t i = 0; i < length - keep; ++i)
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
}

} // namespace

bool LSFile::readFromStream(std::string& line, unsigned long long index)
{
    if (indexRead < 0 || textRead < 0) return false;
    // Other writers of the file may have added lines since we last looked.
    const long long indexSize = fileSize(indexRead);
    const long long textSize = fileSize(textRead);
    if (indexSize < 0 || textSize < 0) return false;
    lineCount = static_cast<unsigned long long>(indexSize) / INDEX_ENTRY;
    currentSize = static_cast<unsigned long long>(textSize);
    if (index >= lineCount) return false;

    uint64_t start = 0;
    if (!readEntry(indexRead, index, start)) return false;
    if (index == 0) start = 0;
    uint64_t end = currentSize;
    if (index + 1 < lineCount) {
        if (!readEntry(indexRead, index + 1, end)) return false;
    }
    if (start >= end || end > currentSize) return false;
    if (end - start > MAX_LINE_LENGTH) return false;

    line.resize(static_cast<size_t>(end - start));
    // The last line runs to the end of the file, which may have moved since the size query.
    if (index + 1 == lineCount) {
        const ssize_t got = preadSome(textRead, line.data(), line.size(), start);
        if (got <= 0) return false;
        line.resize(static_cast<size_t>(got));
    } else if (!preadAll(textRead, line.data(), line.size(), start)) {
        return false;
    }
    blankInnerBreaks(line.data(), line.size(), lineEnd.size());
    return true;
}

unsigned LSFile::readFromStream(char** lines, unsigned size, unsigned long long from,
                                unsigned long long count)
{
    if (indexRead < 0 || textRead < 0 || !lines || size == 0) return 0;
    const long long indexSize = fileSize(indexRead);
    if (indexSize < 0) return 0;
    lineCount = static_cast<unsigned long long>(indexSize) / INDEX_ENTRY;
    if (from > lineCount) return 0;
    const unsigned long long n = count > lineCount - from ? lineCount - from : count;
    if (n == 0) return 0;
    uint64_t start = 0;
    if (!readEntry(indexRead, from, start)) return 0;
    if (from == 0) start = 0;

    const size_t cap = size - 1;
    for (unsigned long long i = 0; i < n; ++i) {
        uint64_t end = 0;
        size_t length = cap;
        const bool hasNext = readEntry(indexRead, from + i + 1, end);
        if (hasNext) length = end > start ? static_cast<size_t>(std::min<uint64_t>(end - start, cap)) : 0;
        char* buffer = lines[i];
        ssize_t got = length ? preadSome(textRead, buffer, length, start) : 0;
        if (got < 0) got = 0;
        buffer[got] = '\0';
        const size_t endLength = lineEnd.size();
        if (static_cast<size_t>(got) > endLength) {
            if (memcmp(buffer + got - endLength, lineEnd.data(), endLength) == 0) {
                got -= static_cast<ssize_t>(endLength);
                buffer[got] = '\0';
            }
            blankInnerBreaks(buffer, static_cast<size_t>(got), 0);
        }
        start = end;
    }
    return static_cast<unsigned>(n);
}

} // namespace zanto::log
