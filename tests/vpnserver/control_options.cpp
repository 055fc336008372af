/*
 * Turns the control side's command-line options into a ControlOptions. The caller offers each
 * option to take(), which stores the parsed value or returns false for a name it does not own.
 * check() is called once all options are in, to require the mandatory ones. Helpers parse byte
 * values in decimal or 0x hex, encode --routes into a ready route payload, and set one --misbehave
 * switch per call; repeated switches add up in the same Misbehaviour.
 */
#include "control_options.h"

#include "control_protocol.h"
#include "tunnel_args.h"

#include <fstream>
#include <stdexcept>

namespace vpnserver::control {
namespace {

using tunnelargs::parseAddress;
using tunnelargs::parseNumber;

// Hex needs at least one digit after the prefix, and stoul must consume all of it. "0xFF" gives
// 255, while "0x1G" stops after one digit and throws. Anything else, including a bare "0x", goes
// to parseNumber with 255 as its bound.
std::uint8_t parseByte(const std::string& text, const std::string& what)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::size_t used = 0;
        unsigned long value = 0;
        try {
            value = std::stoul(text.substr(2), &used, 16);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != text.size() - 2 || value > 255) throw std::invalid_argument("bad " + what + " '" + text + "'");
        return static_cast<std::uint8_t>(value);
    }
    return static_cast<std::uint8_t>(parseNumber(text, 255, what));
}

// Only the first line is the password, so a file whose first line is empty is refused even if
// later lines have text.
std::string readPasswordFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read the password file " + path);
    std::string line;
    std::getline(in, line);
    if (line.empty()) throw std::invalid_argument("the password file is empty");
    return line;
}

// Appends the value's four bytes in memory order, so the payload gets whatever byte order the
// value already has; nothing is swapped here.
void putBe32(std::vector<std::uint8_t>& out, std::uint32_t networkOrder)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&networkOrder);
    out.insert(out.end(), bytes, bytes + 4);
}

// Takes "name" or "name=value". need() throws when the presence of '=' does not match what the
// switch expects; "otp=" counts as having a value, the empty string.
void takeMisbehaviour(Misbehaviour& m, const std::string& text)
{
    const auto equals = text.find('=');
    const std::string name = text.substr(0, equals);
    const bool hasValue = equals != std::string::npos;
    const std::string value = hasValue ? text.substr(equals + 1) : std::string();
    auto need = [&](bool wanted) {
        if (wanted != hasValue)
            throw std::invalid_argument("misbehaviour " + name + (wanted ? " needs a value" : " takes no value"));
    };
    // The comma operator runs need() first, so a malformed switch throws before any field is set.
    if (name == "silent-before-version") need(false), m.silentBeforeVersion = true;
    else if (name == "version-frame6") need(false), m.versionFrame6 = true;
    else if (name == "version-length")
        need(true), m.versionLength = static_cast<std::uint16_t>(parseNumber(value, 65535, "version-length"));
    else if (name == "junk") need(false), m.junk = true;
    else if (name == "err-user") need(true), m.errUser = parseByte(value, "err-user code");
    else if (name == "otp") need(true), m.oneTimePassword = value;
    else if (name == "otp-overrun") need(false), m.flagOverrun = true;
    else if (name == "ipconfig-err") need(true), m.ipconfigErr = parseByte(value, "ipconfig-err code");
    else if (name == "ipconfig-short") need(false), m.ipconfigShort = true;
    else if (name == "secret-err") need(true), m.secretErr = parseByte(value, "secret-err code");
    else if (name == "no-secret-received") need(false), m.noSecretReceived = true;
    else if (name == "silent-when-connected") need(false), m.silentWhenConnected = true;
    else throw std::invalid_argument("unknown misbehaviour '" + name + "'");
}

} // namespace

std::vector<std::uint8_t> parseRoutes(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // items always holds at least one entry, so the subtraction cannot wrap; the cap keeps the
    // count within its single byte.
    if (items.size() - 1 > 255) throw std::invalid_argument("more than 255 routes");
    std::vector<std::uint8_t> payload{parseByte(items[0], "route flags"), static_cast<std::uint8_t>(items.size() - 1)};
    for (std::size_t i = 1; i < items.size(); ++i) {
        std::uint32_t network = 0, mask = 0;
        tunnelargs::parsePrefix(items[i], network, mask, "route");
        putBe32(payload, network & mask);
        putBe32(payload, mask);
    }
    return payload;
}

// Throws std::invalid_argument on a bad value; returns false only for names that are not control
// options.
bool ControlOptions::take(const std::string& name, const std::string& value)
{
    if (name == "--tls-cert") certFile = value;
    else if (name == "--tls-key") keyFile = value;
    else if (name == "--user") user = value;
    else if (name == "--user-mark") {
        if (value.empty()) throw std::invalid_argument("the user mark's separator is empty");
        userMark = value;
    }
    else if (name == "--password-file") password = readPasswordFile(value);
    else if (name == "--version") version = static_cast<std::uint8_t>(parseNumber(value, 255, "version"));
    else if (name == "--client-ip") {
        tunnelargs::parsePrefix(value, clientAddress, clientMask, "client address");
        haveClientAddress = true;
    } else if (name == "--dns1") dns1 = parseAddress(value, "first DNS server");
    else if (name == "--dns2") dns2 = parseAddress(value, "second DNS server");
    else if (name == "--wins1") wins1 = parseAddress(value, "first WINS server");
    else if (name == "--wins2") wins2 = parseAddress(value, "second WINS server");
    else if (name == "--dns-suffix") {
        // At most kAnswerSuffixSize - 1 characters are accepted.
        if (value.size() >= kAnswerSuffixSize) throw std::invalid_argument("the DNS suffix is too long");
        dnsSuffix = value;
    } else if (name == "--server-flags") serverFlags = parseByte(value, "server flags");
    else if (name == "--cep") period = static_cast<std::uint16_t>(parseNumber(value, 65535, "cipher exchange period"));
    else if (name == "--routes") routes = parseRoutes(value);
    else if (name == "--ack-delay-ms") ackDelayMs = parseNumber(value, 3600000, "acknowledgement delay");
    else if (name == "--misbehave") takeMisbehaviour(misbehave, value);
    else return false;
    return true;
}

// A name matches exactly, or it starts with user followed by userMark and has at least one more
// character. With user "alice" and mark "#", "alice#2" passes but "alice#" does not. When userMark
// is empty, only the exact name counts.
bool ControlOptions::acceptsUser(const std::string& name) const
{
    if (name == user) return true;
    const std::string marked = user + userMark;
    return !userMark.empty() && name.size() > marked.size() && name.compare(0, marked.size(), marked) == 0;
}

// The TLS certificate and key are both required, not just paired.
void ControlOptions::check() const
{
    if (certFile.empty() || keyFile.empty()) throw std::invalid_argument("--tls-cert and --tls-key go together");
    if (user.empty() || password.empty() || !haveClientAddress)
        throw std::invalid_argument("the control side needs --user, --password-file and --client-ip");
}

} // namespace vpnserver::control
