/*
 * Adapts standard streams to ZStream: reads and writes go straight to the held std::istream or
 * std::ostream, and seeks map whence onto seekdir.
 */
#include "utils/stream/zstd_stream.h"

#include <istream>
#include <ostream>

namespace zanto::utils {

int ZStdIStream::i_read(char* buf, unsigned size)
{
    in_->read(buf, size);
    return static_cast<int>(in_->gcount());
}

int ZStdIStream::i_write(const char*, unsigned len)
{
    return static_cast<int>(len);
}

int ZStdIStream::i_seek(long offset, int whence)
{
    std::ios_base::seekdir dir = std::ios_base::beg;
    if (whence == 1)
        dir = std::ios_base::cur;
    else if (whence == 2)
        dir = std::ios_base::end;
    // Clears the eof and fail flags left by reading to the end, which would otherwise make seekg
    // fail.
    in_->clear();
    in_->seekg(offset, dir);
    return in_->good() ? 0 : -1;
}

long ZStdIStream::i_tell()
{
    in_->clear();
    return static_cast<long>(in_->tellg());
}

int ZStdOStream::i_read(char*, unsigned)
{
    return 0;
}

int ZStdOStream::i_write(const char* buf, unsigned len)
{
    out_->write(buf, len);
    // Any flag set, even eof, counts as failure.
    return out_->rdstate() != std::ios_base::goodbit ? -1 : static_cast<int>(len);
}

} // namespace zanto::utils
