// The test server's control-side settings: what it answers a client that logs in (version,
// account, IP configuration, routes) and the misbehaviours a test may script. Parsed from
// "--name value" pairs; every parser throws std::invalid_argument naming the option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vpnserver::control {

// Deviations from a sound server, one per client test case ("--misbehave NAME[=VALUE]").
struct Misbehaviour {
    bool silentBeforeVersion = false;              // silent-before-version: nothing answered
    bool versionFrame6 = false;                    // version-frame6: VERSION in a 6-byte frame
    std::optional<std::uint16_t> versionLength;    // version-length=N: VERSION header claims N
    bool junk = false;                             // junk: bytes before every frame's 'Z'
    std::optional<std::uint8_t> errUser;           // err-user=CODE: ERR to USER
    std::optional<std::string> oneTimePassword;    // otp=URL: password OK carries flag 1
    bool flagOverrun = false;                      // otp-overrun: flag 1's length runs past the list
    std::optional<std::uint8_t> ipconfigErr;       // ipconfig-err=CODE: ERR to Q_IPCONFIG
    bool ipconfigShort = false;                    // ipconfig-short: R_IPCONFIG a byte short
    std::optional<std::uint8_t> secretErr;         // secret-err=CODE: ERR instead of SECRET_RECEIVED
    bool noSecretReceived = false;                 // no-secret-received
    bool silentWhenConnected = false;              // silent-when-connected: nothing after SECRET_RECEIVED
};

struct ControlOptions {
    // Given both: the control side runs (TLS on the tunnel's port number).
    std::string certFile; // --tls-cert: PEM chain, server certificate first
    std::string keyFile;  // --tls-key: PEM private key
    std::string user;         // --user
    std::string userMark;     // --user-mark SEP: USER, SEP and any text log in as USER too
    std::string password;     // read from --password-file (first line)
    std::optional<std::uint8_t> version; // --version: the protocol version answered (default 4)

    // R_IPCONFIG.
    std::uint32_t clientAddress = 0, clientMask = 0; // --client-ip IP/LEN
    bool haveClientAddress = false;
    std::uint32_t dns1 = 0, dns2 = 0, wins1 = 0, wins2 = 0; // --dns1 ... --wins2
    std::string dnsSuffix;                                  // --dns-suffix (at most 255 bytes)
    std::uint8_t serverFlags = 0;                           // --server-flags
    std::optional<std::uint16_t> period;                    // --cep: else the client's proposal

    // ROUTES sent right after SECRET_RECEIVED and on Q_ROUTES: --routes "FLAGS[,NET/LEN...]".
    std::optional<std::vector<std::uint8_t>> routes; // the payload
    std::uint64_t ackDelayMs = 0;                    // --ack-delay-ms: R_KEYCHANGE held back
    Misbehaviour misbehave;

    bool enabled() const { return !certFile.empty() || !keyFile.empty(); }
    std::uint8_t protoVersion() const { return version.value_or(4); }

    // Whether a USER of that name logs in as the account.
    bool acceptsUser(const std::string& name) const;
    // Takes the option when it is one of these; false for any other name.
    bool take(const std::string& name, const std::string& value);
    // Throws when the control side is enabled without what it needs.
    void check() const;
};

// "FLAGS[,NET/LEN...]" (flags decimal or 0x hexadecimal) as a ROUTES payload.
std::vector<std::uint8_t> parseRoutes(const std::string& text);

} // namespace vpnserver::control
