// One status snapshot of the VPN connection as the window classes see it, built from the
// status record the service sends. The port stays in network byte order, as the record
// carries it: displays byte-swap it, and compare it with the default port in that same form.
#pragma once

#include <cstdint>

class VpnStatus {
public:
    // All zero, texts empty.
    VpnStatus();
    // Copies the values; a null text leaves its member empty.
    VpnStatus(uint32_t vpnId, uint32_t engineStatus, bool persistent, int32_t errorCode, const char* server,
              int32_t port, const char* userName, bool owner, bool owningUser, bool safeLan, int64_t connectTime,
              const char* cipher, bool totpRequired);
    ~VpnStatus();
    VpnStatus(const VpnStatus&) = default;
    VpnStatus& operator=(const VpnStatus&) = default;

    // The default port 4090 in the form the record carries it.
    static int32_t defaultPortNetworkOrder();

    uint32_t vpnId = 0;
    uint32_t engineStatus = 0;
    bool persistent = false;
    int32_t errorCode = 0;
    char connection[256] = {}; // never filled
    char server[256] = {};
    int32_t port = 0; // 16-bit value in network byte order
    char userName[128] = {};
    bool owner = false;
    bool owningUser = false;
    bool safeLan = false;
    int64_t connectTime = 0;
    char cipher[32] = {};
    bool totpRequired = false;
};
