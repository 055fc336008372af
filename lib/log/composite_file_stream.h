// The stream of the "file" scheme: the current log file together with its rotated copies,
// presented as one log numbered from the oldest line of the oldest copy to the newest line
// of the current file. The current file (part 0) is always open; at most one rotated part is
// open for reading. Writers in several processes share the files: appends, reads, clearing
// and rotation run under the current file's lock (LSFile), and the parts are opened by name
// only under it.
#pragma once

#include "log/file_log_stream.h"

#include <boost/shared_ptr.hpp>
#include <vector>

namespace zanto::log {

// One numbered file of a composite stream (0 = current, n = the n-th rotated copy).
class LSFilePart : public LSFile {
public:
    // Computes the part's names without opening it.
    LSFilePart(StreamOwner* log, const StreamParam& param, unsigned number);

    unsigned getIndex() const override { return partNumber; }
    // Closes the part and deletes its text and index (the argument is not used).
    void remove(unsigned index) override;
    // Moves the part to the next number, index first, then text, and closes it (the argument
    // is not used). The current file's lock, held by its text handle, thus lasts until both
    // names are free.
    void rename(unsigned index) override;

private:
    unsigned partNumber;
};

class LSFileComposite : public LogStream {
public:
    LSFileComposite(StreamOwner* log, const StreamParam& param);

    unsigned readableLines() const override { return 0xFFFFFFFFu; }
    unsigned long long countLines() const override;
    IpConfig::ProtocolType getProtocolType() override { return IpConfig::ProtocolNone; }
    bool clear() override;
    bool isOk() const override;
    unsigned long long getCurrentSize() override;
    bool logToStream(const std::string& text, long time) override;
    bool readFromStream(std::string& line, unsigned long long index) override;
    unsigned readFromStream(char** lines, unsigned size, unsigned long long from,
                            unsigned long long count) override;
    void remove(unsigned index) override;
    void rename(unsigned index) override;
    // Rebuilds the parts; takes both locks, as readers may be walking them.
    void reopen() override;
    // Makes rotated part n the one open for reading.
    void reopenPart(unsigned n);

protected:
    bool rotateTargets(unsigned count) override;

private:
    // Rebuilds the parts; true when the current file's lock is held on return (see
    // LSFile::reopenLocked), so that the copies were opened under it. Following a rotation,
    // the current file is never emptied.
    bool openParts(bool followingRotation);
    // Rebuilds the parts after a rotation, this stream's or another's, and lets the current
    // file's lock go.
    void followRotation();
    // Takes the current file's lock, which keeps every name of the log in place, rebuilding
    // the parts first when another writer rotated the files since they were opened. The part
    // that holds the lock, or null without a current file or a lock.
    boost::shared_ptr<LSFilePart> lockCurrent();
    // The part holding composite line `index`; its number and local index, false when none.
    bool locate(unsigned long long index, unsigned& number, unsigned long long& local) const;

    std::vector<boost::shared_ptr<LSFilePart>> parts;
    unsigned openPart = 0;
};

} // namespace zanto::log
