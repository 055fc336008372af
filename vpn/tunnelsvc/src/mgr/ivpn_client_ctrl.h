// The client controller interface: how one program (or one RPC client inside the service)
// watches and drives the one VPN connection. Every program sees the connection through the same
// status record, which travels between processes in the fixed 456-byte form of StatusDecoder.
#pragma once

#include "tunnelsvc/src/common/cert_vector.h"
#include "tunnelsvc/src/common/detect_certificate_context.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vpncmgr {

class IVpnClientCtrl {
public:
    enum CertAction : uint32_t { CA_DENY = 0, CA_ALLOW = 1 };

    // The connection as one controller sees it. Built on the stack, every byte cleared first.
    struct Status {
        enum EngineStatus : uint32_t {
            ES_Disconnected = 0,
            ES_Connecting = 1,
            ES_Ssl = 2,              // the server's certificate waits for the owner
            ES_Connected = 3,
            ES_Disconnecting = 4,
            ES_Error = 5,            // last attempt failed, no automatic retry
            ES_ErrorReconnect = 6,   // failed, the service reconnects by itself
            ES_RpcError = 7,         // set only by user programs that cannot reach the service
        };

        static constexpr std::size_t serverSize = 256;
        static constexpr std::size_t userSize = 128;
        static constexpr std::size_t cipherSize = 32;

        uint32_t vpnId;
        EngineStatus status;
        bool persistent;
        uint32_t errorCode;
        char server[serverSize];
        // The port's 32-bit slot: the port in network byte order, then an upper half that the
        // service leaves zero and the network form carries unchanged.
        uint16_t port;
        uint16_t portUpper;
        char user[userSize];
        bool isOwner;
        bool sameUserAsOwner;
        bool safeLan;
        uint32_t connectedSince;
        char cipher[cipherSize];
        bool totpRequired;
    };

    // Conversion between Status and its network form.
    class StatusDecoder {
    public:
        // Integers big-endian; flags 32-bit 0 or 1 in the sender's byte order; the port slot and
        // the texts byte for byte. No header, no padding.
        struct StatusSafe {
            static constexpr std::size_t size = 456;
            static constexpr std::size_t offVpnId = 0;
            static constexpr std::size_t offStatus = 4;
            static constexpr std::size_t offPersistent = 8;
            static constexpr std::size_t offErrorCode = 12;
            static constexpr std::size_t offPortSlot = 16;
            static constexpr std::size_t offIsOwner = 20;
            static constexpr std::size_t offSameUserAsOwner = 24;
            static constexpr std::size_t offSafeLan = 28;
            static constexpr std::size_t offConnectedSince = 32;
            static constexpr std::size_t offTotpRequired = 36;
            static constexpr std::size_t offServer = 40;
            static constexpr std::size_t offUser = 296;
            static constexpr std::size_t offCipher = 424;

            uint8_t bytes[size];
        };

        // Fills all 456 bytes.
        static void toNetwork(StatusSafe* out, const Status* in);
        // The reverse; a flag is true for any non-zero word.
        static void fromNetwork(Status* out, const StatusSafe* in);
    };

    // Display name of a status; "unknown" above 7.
    static const char* decodeStatus(Status::EngineStatus status);

    // Controllers are made and freed through these (the general allocator).
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;

    virtual ~IVpnClientCtrl();

    // Results: 0 success, non-zero refusal or failure.
    virtual int notifyVCC(const char* text, bool broadcast) = 0;
    virtual int reloadConfig() = 0;
    // On success *chain is a copy the caller frees with vpn::certVectorFree.
    virtual int getServerCertificate(vpn::CertVector** chain, uint32_t vpnId) = 0;
    virtual int acceptCertificate(uint32_t vpnId, CertAction action) = 0;
    virtual int getStatus(Status* status) = 0;
    virtual int disconnect(uint32_t vpnId, bool persistent) = 0;
    virtual int connect(uint32_t* vpnId, const std::string& server, const std::string& user,
                        const std::string& password, bool persistent) = 0;
    // port in network byte order.
    virtual int detectRemoteCertificate(const std::string& host, uint16_t port) = 0;
    // *chain stays owned by the detection.
    virtual int getDetectedRemoteCertificate(DetectCertificateContext::Status& status,
                                             vpn::CertVector** chain) = 0;
    virtual int getVersion(std::string& driver, std::string& product) = 0;
    virtual int getTotpVerifyUrl(std::string& url) = 0;

    // A status record built for this controller; runs with the registry locked, so it must not
    // call back into the registry.
    virtual void statusChanged(const Status* status) = 0;
    // A notification text another program sent; same restriction.
    virtual void notification(const char* text) = 0;
};

} // namespace vpncmgr
