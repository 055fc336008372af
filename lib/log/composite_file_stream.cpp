#include "log/composite_file_stream.h"

#include <boost/make_shared.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::log {

namespace {

// The current file and at most this many rotated copies are tracked.
constexpr unsigned MAX_COPIES = 1000;

bool pathExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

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

void LSFilePart::rename(unsigned index)
{
    (void)index;
    ++partNumber;
    close();
    const std::string oldText = textPath;
    const std::string oldIndex = indexPath;
    getNamesForIndex(partNumber);
    ::rename(oldText.c_str(), textPath.c_str());
    ::rename(oldIndex.c_str(), indexPath.c_str());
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
    unsigned n = 2;
    if (rotation != RotateNone || maxSize != 0)
        n = rotateCount + 1 > MAX_COPIES ? MAX_COPIES + 1 : rotateCount + 2;
    parts.resize(n);

    const StreamParam current = getStreamParam();
    StreamParam copies = current;
    copies.flags |= FLAG_APPEND; // opening a rotated copy never empties it
    for (unsigned i = 0; i < n; ++i) {
        if (!parts[i]) parts[i] = boost::make_shared<LSFilePart>(owner, i == 0 ? current : copies, i);
        LSFilePart& part = *parts[i];
        if (i >= 1) {
            part.normalizePath();
            if (!pathExists(part.getTextPath())) continue;
        }
        part.reopen(i == 0);
        if (i >= 1) part.close();
    }
    openPart = 0;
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
    if (parts.empty() || !parts[0]) return false;
    for (int attempt = 0;; ++attempt) {
        if (!parts[0]->lockAppend()) return false;
        if (attempt == 2 || !parts[0]->pathMoved()) break;
        // Another process rotated the files: take up the new numbering.
        parts[0]->unlockAppend();
        reopen();
        if (parts.empty() || !parts[0]) return false;
    }
    const bool written = parts[0]->appendLocked(text, time);
    parts[0]->unlockAppend();
    return written;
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

void LSFileComposite::followRotation()
{
    if (!parts.empty() && parts[0] && parts[0]->renamedAway()) reopen();
}

bool LSFileComposite::readFromStream(std::string& line, unsigned long long index)
{
    MutexRWGuard guard(this, GUARD_READ);
    followRotation();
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
    followRotation();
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
    bool cleared = true;
    for (unsigned i = 0; i < parts.size(); ++i) {
        if (!parts[i]) continue;
        reopenPart(i);
        if (!parts[i]->clear()) cleared = false;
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

// Rotation holds the lock of the current file, as appends do, so another process never
// appends to a file while it is renamed, and finds afterwards that its path moved. A
// process that finds the files rotated already only takes up the new numbering.
bool LSFileComposite::rotateTargets(unsigned count)
{
    int lockFd = -1;
    if (!parts.empty() && parts[0]) {
        lockFd = ::open(parts[0]->getTextPath().c_str(), O_WRONLY | O_CLOEXEC);
        if (lockFd >= 0) {
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            while (fcntl(lockFd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
            }
        }
        if (parts[0]->pathMoved()) {
            if (lockFd >= 0) ::close(lockFd);
            reopen();
            return false;
        }
    }
    remove(count);
    for (unsigned i = count; i-- > 0;)
        rename(i);
    remove(0);
    if (lockFd >= 0) ::close(lockFd); // releases the lock
    reopen();
    return true;
}

} // namespace zanto::log
