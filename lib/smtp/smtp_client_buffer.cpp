/*
 * Forwards reads, syncs and writes to the connection's buffer; with no put area of its own, each
 * written byte reaches overflow(), where the line-start flag is kept and a leading dot is sent
 * twice while stuffing is on.
 */
#include "smtp/smtp_client_buffer.h"

namespace zanto::smtp {

SMTPClientBuffer::SMTPClientBuffer(std::streambuf* target) : target(target) {}

int SMTPClientBuffer::sync()
{
    return target->pubsync();
}

SMTPClientBuffer::int_type SMTPClientBuffer::underflow()
{
    return target->sgetc();
}

SMTPClientBuffer::int_type SMTPClientBuffer::uflow()
{
    return target->sbumpc();
}

SMTPClientBuffer::int_type SMTPClientBuffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    // If the extra dot is refused, the byte is dropped and the line no longer counts as at its
    // start.
    if (dotStuffing && atLineStart && byte == '.' &&
        traits_type::eq_int_type(target->sputc('.'), traits_type::eof())) {
        atLineStart = false;
        return traits_type::eof();
    }
    atLineStart = byte == '\n';
    return target->sputc(byte);
}

} // namespace zanto::smtp
