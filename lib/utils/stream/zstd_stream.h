// Streams over the standard library's streams: ZStdIStream reads a std::istream
// (writes are accepted and discarded), ZStdOStream writes into a std::ostream
// (reads meet the end at once). Neither owns its standard stream.
#pragma once

#include <iosfwd>

#include "utils/stream/zstream.h"

namespace zanto::utils {

class ZStdIStream : public ZFileStream {
public:
    explicit ZStdIStream(std::istream& in) : in_(&in) {}

    int i_read(char* buf, unsigned size) override;
    int i_write(const char* buf, unsigned len) override;
    // whence 0 from the start, 1 from the current position, 2 from the end; others count as 0.
    int i_seek(long offset, int whence) override;
    long i_tell() override;

private:
    std::istream* in_;
};

class ZStdOStream : public ZStream {
public:
    explicit ZStdOStream(std::ostream& out) : out_(&out) {}

    int i_read(char* buf, unsigned size) override;
    int i_write(const char* buf, unsigned len) override;

private:
    std::ostream* out_;
};

} // namespace zanto::utils
