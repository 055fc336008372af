#include "log/radius_stream.h"

#include "log/radius_protocol.h"
#include "utils/crypto/random.h"
#include "utils/crypto/stream_digest.h"
#include "utils/sys/os_info.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <new>

namespace zanto::log {

using namespace radius;

namespace {

// Where a log-value attribute identifier goes: a standard attribute, or a vendor type.
struct AttributeSlot {
    bool vendor;
    uint8_t type;
};

// Log-value identifiers with a standard attribute or a vendor type of their own.
constexpr struct {
    unsigned identifier;
    AttributeSlot slot;
} FIXED_SLOTS[] = {
    {21, {false, CALLED_STATION_ID}},  {22, {false, CALLING_STATION_ID}},  {24, {false, ACCT_STATUS_TYPE}},
    {26, {false, ACCT_INPUT_OCTETS}},  {27, {false, ACCT_OUTPUT_OCTETS}},  {28, {false, ACCT_SESSION_ID}},
    {31, {false, ACCT_INPUT_PACKETS}}, {32, {false, ACCT_OUTPUT_PACKETS}}, {55, {true, 33}},
};

// 46..54 are vendor types 23..31 and 56..61 vendor types 1..6; everything else is vendor type
// 254, as a text is.
AttributeSlot slotFor(unsigned identifier)
{
    for (const auto& fixed : FIXED_SLOTS)
        if (fixed.identifier == identifier) return fixed.slot;
    if (identifier >= 46 && identifier <= 54) return {true, static_cast<uint8_t>(identifier - 23)};
    if (identifier >= 56 && identifier <= 61) return {true, static_cast<uint8_t>(identifier - 55)};
    return {true, VENDOR_TYPE_TEXT};
}

void putUint32(unsigned char* out, uint32_t value)
{
    const uint32_t net = htonl(value);
    std::memcpy(out, &net, sizeof net);
}

} // namespace

LSRadius::LSRadius(StreamOwner* log, const StreamParam& param)
    : LogStream(log, param), target(url.getHost().empty() ? std::string(DEFAULT_HOST) : url.getHost(),
                                    portOrDefault(url, DEFAULT_PORT)),
      packet(new (std::nothrow) unsigned char[MAX_PACKET]),
      reply(new (std::nothrow) unsigned char[MAX_PACKET]), random(zanto::utils::Random().getUInt())
{
    if (!packet || !reply) {
        ok = false;
        return;
    }
    const std::string user = url.getUser();
    const std::string password = url.getPassword();
    if (!user.empty() && password.empty()) {
        secret = user;
    } else {
        secret = password;
        nasIdentifier = user;
    }
    target.resolve();
    if (!socket.bind(0)) ok = false;
}

size_t LSRadius::packetLength() const
{
    return (static_cast<size_t>(packet[OFFSET_LENGTH]) << 8) | packet[OFFSET_LENGTH + 1];
}

void LSRadius::setPacketLength(size_t length)
{
    packet[OFFSET_LENGTH] = static_cast<unsigned char>(length >> 8);
    packet[OFFSET_LENGTH + 1] = static_cast<unsigned char>(length & 0xFF);
}

void LSRadius::buildPacket()
{
    std::memset(packet.get(), 0, HEADER_LENGTH);
    packet[OFFSET_CODE] = CODE_ACCOUNTING_REQUEST;
    setPacketLength(HEADER_LENGTH);
    if (!nasIdentifier.empty()) {
        addAttribute(NAS_IDENTIFIER, reinterpret_cast<const unsigned char*>(nasIdentifier.data()),
                     nasIdentifier.size());
    } else {
        // NAS-IP-Address carries the server's address, as collectors already expect.
        unsigned char address[4];
        putUint32(address, target.address());
        addAttribute(NAS_IP_ADDRESS, address, sizeof address);
    }
    addIntAttribute(NAS_PORT, zanto::utils::OSInfo::getProcessID());
    addIntAttribute(NAS_PORT_TYPE, NAS_PORT_TYPE_VIRTUAL);
}

void LSRadius::addAttribute(unsigned char type, const unsigned char* data, unsigned long length)
{
    const size_t at = packetLength();
    if (length > MAX_ATTRIBUTE_VALUE || at + ATTRIBUTE_HEADER + length > MAX_PACKET) return;
    packet[at] = type;
    packet[at + 1] = static_cast<unsigned char>(ATTRIBUTE_HEADER + length);
    if (length > 0) std::memcpy(&packet[at + ATTRIBUTE_HEADER], data, length);
    setPacketLength(at + ATTRIBUTE_HEADER + length);
}

void LSRadius::addIntAttribute(unsigned char type, int value)
{
    unsigned char bytes[4];
    putUint32(bytes, static_cast<uint32_t>(value));
    addAttribute(type, bytes, sizeof bytes);
}

void LSRadius::addVendorSpecific(unsigned char vendorType, unsigned int vendorId, const unsigned char* data,
                                 int length)
{
    const size_t at = packetLength();
    if (length < 0 || static_cast<size_t>(length) > MAX_VENDOR_DATA) return;
    const size_t size = VENDOR_HEADER + static_cast<size_t>(length);
    if (at + size > MAX_PACKET) return;
    packet[at] = VENDOR_SPECIFIC;
    packet[at + 1] = static_cast<unsigned char>(size);
    putUint32(&packet[at + 2], vendorId);
    packet[at + 6] = vendorType;
    packet[at + 7] = static_cast<unsigned char>(length + ATTRIBUTE_HEADER);
    if (length > 0) std::memcpy(&packet[at + VENDOR_HEADER], data, static_cast<size_t>(length));
    setPacketLength(at + size);
}

void LSRadius::getAccountingVector()
{
    std::memset(&packet[OFFSET_AUTHENTICATOR], 0, AUTHENTICATOR_LENGTH);
    zanto::crypto::StreamDigestMD5 md5(false);
    md5.write(reinterpret_cast<const char*>(packet.get()), static_cast<std::streamsize>(packetLength()));
    md5.write(secret.data(), static_cast<std::streamsize>(secret.size()));
    const std::string digest = md5.getDigest(true);
    std::memcpy(&packet[OFFSET_AUTHENTICATOR], digest.data(), std::min(digest.size(), AUTHENTICATOR_LENGTH));
}

bool LSRadius::talk()
{
    const size_t length = packetLength();
    packet[OFFSET_IDENTIFIER] = static_cast<unsigned char>(((length >> 8) + random) & 0xFF);
    getAccountingVector();
    const unsigned char* authenticator = &packet[OFFSET_AUTHENTICATOR];
    random += authenticator[0] + static_cast<unsigned>(authenticator[3]) * authenticator[5];
    const bool sent = target.send(socket, packet.get(), length);
    if (sent) socket.readFromQueue(reinterpret_cast<char*>(reply.get()), MAX_PACKET);
    return sent;
}

bool LSRadius::logToStream(const std::string& text, long time)
{
    (void)time;
    if (!packet || !target.resolve()) return false;
    // The text up to its first NUL, at most what one vendor attribute carries.
    const size_t carried = std::min(std::strlen(text.c_str()), MAX_VENDOR_DATA);
    buildPacket();
    addVendorSpecific(VENDOR_TYPE_TEXT, VENDOR_ID, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(carried));
    static const unsigned char sessionId[] = {'0'};
    addAttribute(ACCT_SESSION_ID, sessionId, sizeof sessionId);
    addIntAttribute(ACCT_STATUS_TYPE, ACCT_STATUS_START);
    return talk();
}

bool LSRadius::logToStreamVal(LogValue* value)
{
    if (!isOk() || !value) return false;
    std::unique_ptr<LogAttribute> list(value->getAttributes());
    if (!list || list->type == 0) return false;
    if (!target.resolve()) return false;
    buildPacket();
    for (const LogAttribute* attribute = list.get(); attribute; attribute = attribute->next) {
        unsigned char number[4];
        const unsigned char* data = nullptr;
        size_t length = 0;
        if (attribute->type == LogAttribute::TypeInteger || attribute->type == LogAttribute::TypeInteger2) {
            putUint32(number, attribute->value);
            data = number;
            length = sizeof number;
        } else if (attribute->type == LogAttribute::TypeOctets) {
            if (!attribute->data && attribute->value != 0) continue;
            data = static_cast<const unsigned char*>(attribute->data);
            length = attribute->value;
        } else {
            continue;
        }
        const AttributeSlot slot = slotFor(attribute->attribute);
        if (slot.vendor) {
            if (length <= MAX_VENDOR_DATA)
                addVendorSpecific(slot.type, VENDOR_ID, data, static_cast<int>(length));
        } else {
            addAttribute(slot.type, data, length);
        }
    }
    return talk();
}

} // namespace zanto::log
