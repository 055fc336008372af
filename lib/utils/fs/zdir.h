// One-level directory lister: reads the names (and, on request, the types) of a
// directory's entries, "." and ".." included, without following links.
#pragma once

#include <fts.h>
#include <string>

namespace zanto::tiny {

class ZDir {
public:
    // Mode bit: look up each entry's file type.
    static constexpr unsigned COLLECT_TYPES = 1;

    // Entry types reported by readNextEntry.
    enum EntryType {
        TYPE_UNKNOWN = 0,
        TYPE_FILE = 1,
        TYPE_DIR = 2,
        TYPE_CHAR_DEVICE = 3,
        TYPE_BLOCK_DEVICE = 4,
        TYPE_FIFO = 5,
        TYPE_LINK = 6,
        TYPE_SOCKET = 7,
    };

    struct DirEntry {
        std::string name;
        int type = TYPE_UNKNOWN;
    };

    ZDir() = default;
    ~ZDir();
    ZDir(const ZDir&) = delete;
    ZDir& operator=(const ZDir&) = delete;

    // Opens path (a link to a directory included) and reads its entries. False when
    // already open, when path is null, or when path is not a readable directory.
    bool open(const char* path, unsigned mode);
    // Fills e with the next entry; null when not open or no entry is left.
    DirEntry* readNextEntry(DirEntry& e);
    // Reads the entries again; false when not open or the directory cannot be read.
    bool rewind();
    // False when not open or when closing fails (the lister then stays open).
    bool close();
    bool is_opened() const { return opened_; }

private:
    bool readChildren();

    bool opened_ = false;
    unsigned mode_ = 0;
    FTS* fts_ = nullptr;
    FTSENT* root_ = nullptr;
    FTSENT* next_ = nullptr;
};

} // namespace zanto::tiny
