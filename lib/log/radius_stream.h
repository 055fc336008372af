// The stream of the "radius" scheme: every message becomes one RADIUS Accounting-Request
// (RFC 2866) sent over UDP to the host and port of the stream URL (default 127.0.0.1, port
// 1813); replies are drained and dropped, never awaited. A plain text travels in a vendor
// attribute; a structured value (LogValue) is mapped attribute by attribute onto standard
// attributes or vendor attributes.
//
// URL: host = server, password = shared secret, user = NAS identifier; with a user but no
// password the user is the secret and no NAS identifier is sent (NAS-IP-Address instead).
// The secret only signs requests: it is never written anywhere.
//
// The packet and `random` are used under the base's write lock.
#pragma once

#include "log/log_stream.h"
#include "log/udp_target.h"
#include "ssl/udp_socket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zanto::log {

class LSRadius : public LogStream {
public:
    static constexpr unsigned DEFAULT_PORT = 1813;
    static constexpr const char* DEFAULT_HOST = "127.0.0.1";

    // Resolves the host (it is tried again at each write while it does not resolve) and binds
    // the socket to an ephemeral port; a failed bind or buffer allocation makes it not OK.
    LSRadius(StreamOwner* log, const StreamParam& param);

    // Every repetition of a message is sent as its own request, and no repeat summary is.
    unsigned getFlags() const override { return LogStream::getFlags() | FLAG_SEE_REPEATS; }
    IpConfig::ProtocolType getProtocolType() override { return IpConfig::ProtocolUdp; }
    // The text (its first 247 bytes) as vendor type 254, Acct-Session-Id "0", Start. True when
    // the whole request went out; false while the host does not resolve. time is not used.
    bool logToStream(const std::string& text, long time) override;
    // The value's attributes mapped onto the request; the list is deleted afterwards. False
    // for an absent value or an empty list, and when the request did not go out whole.
    bool logToStreamVal(LogValue* value) override;

    unsigned getRandom() const { return random; }
    // Adds v to the identifier seed.
    void setRandom(int v) { random += static_cast<unsigned>(v); }

    // Request building; attributes that do not fit are left out.
    void buildPacket();
    void addAttribute(unsigned char type, const unsigned char* data, unsigned long length);
    void addIntAttribute(unsigned char type, int value);
    void addVendorSpecific(unsigned char vendorType, unsigned int vendorId, const unsigned char* data,
                           int length);
    // Writes the request authenticator: MD5 of the packet (authenticator zeroed) and the secret.
    void getAccountingVector();
    // Numbers, signs and sends the request, then drains waiting replies. True when the whole
    // request went out.
    bool talk();

private:
    size_t packetLength() const;
    void setPacketLength(size_t length);

    zanto::utils::UdpSocket socket;
    UdpTarget target;
    std::unique_ptr<unsigned char[]> packet;
    std::unique_ptr<unsigned char[]> reply;
    unsigned random;
    std::string secret;
    std::string nasIdentifier;
};

} // namespace zanto::log
