// libFuzzer target over the XML event parser: any input must parse or fail cleanly,
// without reading or writing past a buffer. The first byte picks how many bytes each
// read hands out, so pushed-back bytes also meet refill boundaries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/stream/xml_parser.h"
#include "utils/stream/zstream.h"

namespace {

using zanto::utils::xml_attr;

class ByteInput : public zanto::utils::ZStream {
public:
    ByteInput(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
    int i_read(char* buf, unsigned size) override
    {
        const size_t n = std::min({static_cast<size_t>(size), chunk_, size_ - pos_});
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    int i_write(const char*, unsigned len) override { return static_cast<int>(len); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t chunk_;
};

// Touches everything the parser hands out and writes texts back escaped.
class Consumer : public zanto::utils::ZXmlParser {
public:
    explicit Consumer(zanto::utils::ZStream& sink) : sink_(sink) {}
    bool start_element(const char* name, const xml_attr* attrs) override { return touch(name, attrs); }
    bool processing_instruction(const char* name, const xml_attr* attrs) override
    {
        return touch(name, attrs);
    }
    bool end_element(const char* name) override { return std::strlen(name) < 4096; }
    bool text(const char* t) override
    {
        zanto::utils::fputs_xml(sink_, t);
        return true;
    }

private:
    bool touch(const char* name, const xml_attr* attrs)
    {
        size_t total = std::strlen(name);
        for (const xml_attr* a = attrs; a != nullptr; a = a->next) {
            total += std::strlen(a->name) + std::strlen(a->value);
            zanto::utils::get_xml_attr(attrs, a->name);
        }
        return total < 1u << 20;
    }
    zanto::utils::ZStream& sink_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const unsigned pick = data[0] % 8;
    const size_t chunk = pick == 7 ? 4096 : pick + 1;
    ByteInput in(data + 1, size - 1, chunk);
    ByteInput sink(nullptr, 0, 1);
    Consumer parser(sink);
    parser.parse(in);
    return std::strlen(parser.get_error_text()) < 256 ? 0 : -1;
}
