#include "log/composite_file_stream.h"

#include <boost/make_shared.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zanto::log {

namespace {

// The current file and at most this many rotated copies are tracked.
constexpr unsigned MAX_COPIES = 1000;

bool pathExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Releases the current file's lock at the end of a scope.
class CurrentFileLock {
public:
    explicit CurrentFileLock(boost::shared_ptr<LSFilePart> part) : part(std::move(part)) {}
    ~CurrentFileLock()
    {
        if (part) part->unlockAppend();
    }
    CurrentFileLock(const CurrentFileLock&) = delete;
    CurrentFileLock& operator=(const CurrentFileLock&) = delete;

    LSFilePart* get() const { return part.get(); }

private:
    boost::shared_ptr<LSFilePart> part;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// One numbered file

LSFilePart::LSFilePart(StreamOwner* log, const StreamParam& param, unsigned number)
    : LSFile(log, param, false), partNumber(number)
{
    if (ok && !fullPath.empty()) getNamesForIndex(partNumber);
}

void LSFilePart::remove(unsigned index)
{
    (void)index;
    close();
    ::unlink(textPath.c_str());
    ::unlink(indexPath.c_str());
}

// While the text keeps its name, a writer that opens it waits for the lock; once the text
// has moved, a writer may create the next current file and its index under the old names,
// which must then be free.
void LSFilePart::rename(unsigned index)
{
    (void)index;
    ++partNumber;
    const std::string oldText = textPath;
    const std::string oldIndex = indexPath;
    getNamesForIndex(partNumber);
    ::rename(oldIndex.c_str(), indexPath.c_str());
    ::rename(oldText.c_str(), textPath.c_str());
    close();
}

// ---------------------------------------------------------------------------------------------
// The composite

LSFileComposite::LSFileComposite(StreamOwner* log, const StreamParam& param) : LogStream(log, param)
{
    reopen();
}

void LSFileComposite::reopen()
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    if (openParts(false)) parts[0]->unlockAppend();
}

void LSFileComposite::followRotation()
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    if (openParts(true)) parts[0]->unlockAppend();
}

bool LSFileComposite::openParts(bool followingRotation)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    unsigned n = 2;
    if (rotation != RotateNone || maxSize != 0)
        n = rotateCount + 1 > MAX_COPIES ? MAX_COPIES + 1 : rotateCount + 2;
    parts.resize(n);

    const StreamParam current = getStreamParam();
    StreamParam copies = current;
    copies.flags |= FLAG_APPEND; // opening a rotated copy never empties it
    bool locked = false;
    for (unsigned i = 0; i < n; ++i) {
        if (!parts[i]) parts[i] = boost::make_shared<LSFilePart>(owner, i == 0 ? current : copies, i);
        LSFilePart& part = *parts[i];
        if (i == 0) {
            locked = part.reopenLocked(true, followingRotation);
            continue;
        }
        part.normalizePath();
        if (!pathExists(part.getTextPath())) continue;
        part.reopen(false);
        part.close();
    }
    openPart = 0;
    return locked;
}

boost::shared_ptr<LSFilePart> LSFileComposite::lockCurrent()
{
    if (parts.empty() || !parts[0] || !parts[0]->lockAppend()) return {};
    if (!parts[0]->pathMoved()) return parts[0];
    // Another process rotated the files: take up the new numbering.
    parts[0]->unlockAppend();
    return openParts(true) ? parts[0] : nullptr;
}

void LSFileComposite::reopenPart(unsigned n)
{
    if (n == 0 || n == openPart || n >= parts.size()) return;
    if (openPart != 0 && openPart < parts.size() && parts[openPart]) parts[openPart]->close();
    if (parts[n]) {
        parts[n]->reopen();
    } else {
        n = 0;
    }
    openPart = n;
}

unsigned long long LSFileComposite::countLines() const
{
    MutexRWGuard guard(this, GUARD_READ);
    unsigned long long total = 0;
    for (const auto& part : parts)
        if (part) total += part->countLines();
    return total;
}

bool LSFileComposite::isOk() const
{
    MutexRWGuard guard(this, GUARD_READ);
    for (const auto& part : parts)
        if (part && !part->isOk()) return false;
    return true;
}

unsigned long long LSFileComposite::getCurrentSize()
{
    MutexRWGuard guard(this, GUARD_READ);
    return !parts.empty() && parts[0] ? parts[0]->getCurrentSize() : 0;
}

bool LSFileComposite::logToStream(const std::string& text, long time)
{
    const CurrentFileLock current(lockCurrent());
    return current.get() && current.get()->appendLocked(text, time);
}

bool LSFileComposite::locate(unsigned long long index, unsigned& number, unsigned long long& local) const
{
    for (size_t i = parts.size(); i-- > 0;) {
        if (!parts[i]) continue;
        const unsigned long long lines = parts[i]->countLines();
        if (index < lines) {
            number = static_cast<unsigned>(i);
            local = index;
            return true;
        }
        index -= lines;
    }
    return false;
}

// Reads hold the current file's lock: no other process renames a part while it is opened
// by name or read, and the line counts belong to the files they are read from.
bool LSFileComposite::readFromStream(std::string& line, unsigned long long index)
{
    MutexRWGuard guard(this, GUARD_READ);
    const CurrentFileLock current(lockCurrent());
    unsigned number = 0;
    unsigned long long local = 0;
    if (!locate(index, number, local)) return false;
    reopenPart(number);
    return parts[number]->readFromStream(line, local);
}

unsigned LSFileComposite::readFromStream(char** lines, unsigned size, unsigned long long from,
                                         unsigned long long count)
{
    MutexRWGuard guard(this, GUARD_READ);
    const CurrentFileLock current(lockCurrent());
    unsigned number = 0;
    unsigned long long local = 0;
    if (!locate(from, number, local)) return 0;
    unsigned long long done = 0;
    for (unsigned i = number + 1; i-- > 0;) {
        if (!parts[i]) continue;
        reopenPart(i);
        done += parts[i]->readFromStream(lines + done, size, local, count - done);
        local = 0;
        if (done >= count) return static_cast<unsigned>(count);
    }
    return static_cast<unsigned>(done);
}

bool LSFileComposite::clear()
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    const CurrentFileLock current(lockCurrent());
    bool cleared = true;
    for (unsigned i = 0; i < parts.size(); ++i) {
        if (!parts[i]) continue;
        reopenPart(i);
        if (!parts[i]->emptyFiles()) cleared = false;
    }
    return cleared;
}

void LSFileComposite::remove(unsigned index)
{
    if (index >= parts.size() || !parts[index]) return;
    parts[index]->remove(index);
    parts[index].reset();
    if (openPart == index) openPart = 0;
}

void LSFileComposite::rename(unsigned index)
{
    if (index >= parts.size() || !parts[index]) return;
    parts[index]->rename(index);
    parts[index].reset();
    if (openPart == index) openPart = 0;
}

// Rotation holds the current file's lock, as appends and reads do: no other process appends,
// reads, opens a part by name or rebuilds an index while the names change, and afterwards it
// finds that the path moved. The lock goes when the current file, moved last, is closed. A
// process that finds the files rotated already only takes up the new numbering. Either way the
// file then named current may hold another writer's lines already, and is kept.
bool LSFileComposite::rotateTargets(unsigned count)
{
    LSFilePart* current = parts.empty() ? nullptr : parts[0].get();
    const bool locked = current && current->lockAppend();
    if (locked && current->pathMoved()) {
        current->unlockAppend();
        followRotation();
        return false;
    }
    remove(count);
    for (unsigned i = count; i-- > 0;)
        rename(i);
    remove(0);
    followRotation();
    return true;
}

} // namespace zanto::log
