// A log written as a text file with a line index beside it: the index file holds the start
// offset of every line as a little-endian 64-bit number (an offset of 0 stored as 1, so every
// index starts with 1), which lets lines be read by number and dates be bisected on a file of
// any size. The stream also refuses to fill the disk: below 10000000 free bytes it writes one
// last "There is no free space on the disk." line and then fails until space returns.
//
// Several processes may append to one file. The current text file's open-file-description
// lock guards its name and its index's name: an append (offset taken from the file's real
// end, index entry, text), an index rebuild and a rotation hold it, and the index is opened
// by name only once the lock is held on the file the path still names; a writer that finds
// the path now names another file (rotated by another process) reopens it first. The file
// lock comes after the stream's own locks: it is taken with them held, never the other way
// round. Files are created with mode 0600, directories with 0700.
#pragma once

#include "log/log_stamp.h"
#include "log/log_stream.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zanto::log {

class LSFile : public LogStream {
public:
    // Lines longer than this are not read back as one line.
    static constexpr unsigned MAX_LINE_LENGTH = 1048576;
    // Free bytes below which the disk counts as full.
    static constexpr uint64_t DISK_RESERVE = 10000000;
    // The line that takes the place of a message when the disk is found full.
    static constexpr const char* NO_SPACE_TEXT = "There is no free space on the disk.";

    // Opens the file at once when openNow is set. A file URL that names no local file makes
    // the stream not OK; a URL of another scheme leaves it without files (writes and reads
    // fail).
    LSFile(StreamOwner* log, const StreamParam& param, bool openNow = true);
    ~LSFile() override;

    unsigned readableLines() const override { return 0xFFFFFFFFu; }
    unsigned long long countLines() const override;
    IpConfig::ProtocolType getProtocolType() override { return IpConfig::ProtocolNone; }
    bool clear() override;
    unsigned long long getCurrentSize() override;
    bool logToStream(const std::string& text, long time) override;
    bool readFromStream(std::string& line, unsigned long long index) override;
    unsigned readFromStream(char** lines, unsigned size, unsigned long long from,
                            unsigned long long count) override;
    void remove(unsigned index) override;
    void rename(unsigned index) override;
    void reopen() override { reopen(true); }
    // The file's number: 0 for the current file, n for the n-th rotated copy.
    virtual unsigned getIndex() const { return 0; }

    // May the message be written? Queries the disk now and then; may replace the text by
    // the one "no free space" line.
    bool checkDiskFreeSpace(std::string& text);
    // Path of the file from the URL and the log's relative-paths root; an empty path makes
    // the stream not OK.
    void normalizePath();
    // Creates the missing directories of the path (mode 0700); true when that failed.
    bool createPath();
    // Sets textPath and indexPath for file number n.
    void getNamesForIndex(unsigned n);
    bool fileExists();
    // Opens the write and read pairs; an empty index beside a non-empty text is rebuilt only
    // with reindexEmpty, a broken one always.
    void reopen(bool reindexEmpty);
    // As reopen; the current file (number 0) is opened under its file lock, and true means
    // that lock is still held on return. A rotated copy takes no lock: its caller holds the
    // current file's. Following a rotation, the file now named holds lines of other writers
    // and is never emptied, whatever the mode.
    bool reopenLocked(bool reindexEmpty, bool followingRotation = false);
    // Rebuilds the index from the text.
    bool reindex();
    // Closes and forgets all four handles.
    void close();
    // Empties the text and its index under the caller's file lock; false without handles or
    // when a file could not be cut.
    bool emptyFiles();

    // The append protocol shared by writers of one file, for the composite stream:
    // lockAppend waits for the file lock (false without a write handle), pathMoved tells
    // whether the path now names another file than the one open (and, when it does not,
    // notes the file's size for the next append), appendLocked writes one message under the
    // lock, unlockAppend releases it.
    bool lockAppend();
    bool pathMoved();
    bool appendLocked(const std::string& text, long time);
    void unlockAppend();

    const std::string& getTextPath() const { return textPath; }
    const std::string& getIndexPath() const { return indexPath; }

protected:
    // Size of the file behind a descriptor, -1 on error.
    static long long fileSize(int fd);
    // Room for the "[%zu]" identifier.
    static constexpr size_t ID_SIZE = 32;
    // The prefixes of this message's lines: stamp (empty without FLAG_TIMESTAMP) and
    // identifier (empty without FLAG_THREAD_ID); stamp holds STAMP_LENGTH + 1 bytes.
    void buildPrefixes(long time, char* stamp, char* id) const;

    unsigned long long lineCount = 0;
    bool newline = false;
    bool timestamp = false;
    bool threadId = false;
    bool noBracketStamp = false;
    std::string fullPath;
    std::string directory;
    std::string writeMode; // "wb+" or "ab+"
    std::string readMode;  // "rb"
    int textRead = -1;
    int indexRead = -1;
    int textWrite = -1;
    int indexWrite = -1;
    std::string lineEnd;
    uint32_t lastDiskCheck = 0;
    uint64_t writtenSinceCheck = 0;
    uint64_t checkAllowance = 0;
    bool noSpace = false;
    unsigned long long currentSize = 0;
    std::string textPath;
    std::string indexPath;

private:
    // Whether the path names the file open for writing; its size when it does.
    bool statPath(long long* size) const;
    // Opens textWrite and notes the identity of the file opened.
    bool openText(int openFlags);
    // Opens textWrite on the current file and takes its lock (locked), following rotations
    // that move the file away before the lock is had; false when no file could be opened.
    bool openCurrentText(int openFlags, bool& locked);
    // The lock of an append or a clear, taken on the file the path names: a file that another
    // process rotated away is reopened under the name first.
    bool lockCurrent();

    bool fileSchemeOk = false; // the URL is a local file URL with a usable path
    bool diskChecked = false;  // lastDiskCheck holds a real query time
    dev_t openDevice = 0;      // identity of the text file open for writing
    ino_t openInode = 0;
    long long knownEnd = -1;           // its size as pathMoved saw it under the lock; -1 = unknown
    std::vector<uint64_t> entryBuffer; // index entries of the message being appended
    std::string lineBuffer;            // its text
};

} // namespace zanto::log
