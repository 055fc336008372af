// The stream of the "file" scheme: the current log file together with its rotated copies,
// presented as one log numbered from the oldest line of the oldest copy to the newest line
// of the current file. The current file (part 0) is always open; at most one rotated part is
// open for reading.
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
    // Moves the part to the next number, text and index (the argument is not used).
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
    // Rebuilds the parts when another writer rotated the files since they were opened.
    void followRotation();
    // The part holding composite line `index`; its number and local index, false when none.
    bool locate(unsigned long long index, unsigned& number, unsigned long long& local) const;

    std::vector<boost::shared_ptr<LSFilePart>> parts;
    unsigned openPart = 0;
};

} // namespace zanto::log
