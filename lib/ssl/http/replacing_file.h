// An output file that replaces its target only when complete: the data goes to a new file
// beside the target, which commit() renames over it. Until then the old target stays as it
// was; an object destroyed without a successful commit removes its temporary file.
#pragma once

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

namespace zanto::znetio {

class ReplacingFile {
public:
    explicit ReplacingFile(const std::string& target) : target_(target) {}
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary file: the target's permissions when it exists, else 0666 less the umask.
    // false with errorText() set when it cannot be created.
    bool open();
    std::ostream& stream() { return *stream_; }
    // Flushes, closes and renames over the target; false with errorText() set on any failure.
    bool commit();
    // Removes the temporary file; the target is untouched.
    void discard();

    const std::string& errorText() const { return errorText_; }
    const std::string& temporaryPath() const { return temporaryPath_; }

private:
    void fail(const char* what, int error);

    std::string target_;
    std::string temporaryPath_;
    std::string errorText_;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

} // namespace zanto::znetio
