// Codes that label the tunnel engine's error lines (the code argument of vpncore::logErr).
// They are never returned; each comment names the lines that carry the code.
#pragma once

namespace vpncore {

enum ErrorCode : int {
    kErrSocketCreate = 7501,    // "Unable to create socket (...) for UDP tunnel: %s"
    kErrSocketBind = 7502,      // "Unable to bind socket (...) for UDP tunnel: %s"
    kErrSocketInfo = 7503,      // "Unable to get socket info: %s"
    kErrSocketObject = 7504,    // "Unable to create socket object (...) for UDP tunnel: %s"
    kErrEventSocket = 7505,     // "Unable to create event socket: %s"
    kErrThreadCreate = 7506,    // receiver, reader or timer thread not created
    kErrPrimaryIpSet = 7507,    // primary IP: other address already set
    kErrAdapterPacket = 7508,   // a frame from the adapter too short or invalid
    kErrAdapterWrite = 7509,    // "Unable to send packet(s) to driver - write failed"
    kErrDhcpTooShort = 7510,    // DHCP packet too short
    kErrDhcpMagicCookie = 7511, // DHCP magic cookie invalid
    kErrDhcpOptionsIncomplete = 7512,
    kErrDhcpOptionsInvalid = 7513,
    kErrDhcpMessageType = 7514,     // unknown DHCP message type
    kErrDhcpOperation = 7515,       // DHCP operation invalid
    kErrSendBufferTooShort = 7516,  // ARP or DHCP answer does not fit its buffer
    kErrRouteAdd = 7517,            // routing table: adding a route failed
    kErrRouteDelete = 7518,         // routing table: deleting a route failed
    kErrCipherNotConfigured = 7519, // cipher slot empty
    kErrPacketTooLong = 7520,       // frame from the adapter cannot take its trailer
    kErrConnectionAdd = 7521,
    kErrConnectionDelete = 7522,
    kErrConnectionSetPort = 7523,
    kErrSecretConnectionNotFound = 7524, // start or stop sending the secret
    kErrConnectPacketTooShort = 7525,
    kErrAdapterIp = 7526,      // setting or adding an adapter address failed
    kErrIpListRollback = 7527, // "IfaceIpList::release() - ROLLBACK"
    kErrDnsWins = 7528,        // DNS or WINS configuration on the adapter failed
    kErrSecretSend = 7529,     // "Secret sending failed"
    kErrKeepaliveSend = 7531,  // "Unable to send VPN keepalive to ...: %s"
    kErrInit = 7532,           // "Unable to initialize vpn core: %s"
    kErrDeviceBase = 7600,     // 7600 + n: adapter device error n
};

} // namespace vpncore
