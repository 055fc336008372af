/*
 * Parses the command-line and key-file values shared by the test server and the tunnel driver into
 * the forms the engine takes. Option pairs from optionPairs go to KeyOptions::take, which reads
 * the secret, key and IV only from a key file or standard input and hands that text to
 * takeKeyText. There the key and IV are checked but kept as hexadecimal text, until keyBlob turns
 * them and the cipher name into a blob and a cipher type. Every failure throws
 * std::invalid_argument.
 */
#include "tunnel_args.h"

#include "core/cipher/cipher_algorithm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tunnelargs {
namespace {

// Quotes the offending text in the message, so nothing secret is passed through it.
[[noreturn]] void bad(const std::string& what, const std::string& text)
{
    throw std::invalid_argument("bad " + what + " '" + text + "'");
}

// Value 0..15 of one hexadecimal digit of either case; -1 for anything else, which parseHex
// rejects.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole of a key file that no one but its owner can read or change.
std::string readKeyFile(const std::string& path)
{
    // O_NOFOLLOW refuses a symbolic link as the last path element, and the checks below use fstat
    // on this descriptor, so they judge the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::invalid_argument("key file " + path + ": " + std::strerror(errno));
    struct stat info {};
    std::string text;
    const bool checked = ::fstat(fd, &info) == 0;
    // Refused unless it is a regular file with no group or other permission bits and belongs to
    // the effective user: 0600 and 0400 pass, 0640 does not.
    if (!checked || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
        ::close(fd);
        throw std::invalid_argument("key file " + path +
                                    " must be a regular file of ours that only we can read (mode 0600)");
    }
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; end of file ends the text.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Standard input up to an empty line or its end, read byte by byte so that what follows (the
// programs' commands) stays unread.
std::string readKeyInput()
{
    std::string text;
    char c;
    for (;;) {
        // One byte per read, because a buffered read could swallow the command lines that follow
        // the key text.
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // A newline right after another newline, or as the very first byte, ends the input and is
        // not kept: "secret X\nkey Y\n\nquit" yields "secret X\nkey Y\n" and leaves "quit" unread.
        if (c == '\n' && (text.empty() || text.back() == '\n')) break;
        text.push_back(c);
    }
    return text;
}

} // namespace

std::vector<std::uint8_t> parseHex(const std::string& text, std::size_t size, const std::string& what)
{
    // Only the exact length is accepted: for size 16 that is 32 digits. These messages never quote
    // the text, so a secret passed through here stays out of error output.
    if (text.size() != 2 * size)
        throw std::invalid_argument(what + " must be " + std::to_string(2 * size) + " hexadecimal digits");
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument(what + " is not hexadecimal");
        // High nibble first: "a5" gives 0xA5.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

vpncore::Secret parseSecret(const std::string& hex)
{
    const auto bytes = parseHex(hex, vpncore::Secret::kSize, "the secret");
    vpncore::Secret secret{};
    std::memcpy(secret.bytes, bytes.data(), bytes.size());
    return secret;
}

unsigned long parseNumber(const std::string& text, unsigned long max, const std::string& what)
{
    // Digits only, at most ten. Signs, spaces and empty text are refused here instead of being
    // left to stoul, which would skip leading spaces and accept a sign.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        bad(what, text);
    const unsigned long value = std::stoul(text);
    if (value > max) bad(what, text);
    return value;
}

std::uint32_t parseAddress(const std::string& text, const std::string& what)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) bad(what, text);
    return address.s_addr;
}

void parseEndpoint(const std::string& text, std::uint32_t& ip, std::uint16_t& port, const std::string& what)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) bad(what + " (IP:PORT)", text);
    ip = parseAddress(text.substr(0, colon), what);
    // The last colon splits the address from the port. The port may be 0..65535 and is stored in
    // network order, like the address.
    port = htons(static_cast<std::uint16_t>(parseNumber(text.substr(colon + 1), 65535, what + " port")));
}

void parsePrefix(const std::string& text, std::uint32_t& ip, std::uint32_t& mask, const std::string& what)
{
    const auto slash = text.find('/');
    if (slash == std::string::npos) bad(what + " (IP/LEN)", text);
    const unsigned long length = parseNumber(text.substr(slash + 1), 32, what + " prefix length");
    // A length of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24,
    // ~0u << 8 is 0xFFFFFF00, which is then turned to network order.
    mask = length == 0 ? 0 : htonl(~0u << (32 - length));
    ip = parseAddress(text.substr(0, slash), what);
}

std::vector<std::uint8_t> keyBlob(const std::string& cipher, const std::string& keyHex,
                                  const std::string& ivHex, std::uint32_t& type)
{
    const auto key = parseHex(keyHex, 16, "the key");
    std::vector<std::uint8_t> blob;
    // 26 bytes is the longer blob, Blowfish's: two length bytes, 16 key bytes and 8 IV bytes.
    // AES's blob is three length bytes and the key, 19 bytes.
    blob.reserve(26);
    if (cipher == "aes") {
        type = vpncore::kCipherAesGcm;
        blob.push_back(16); // key length
        blob.push_back(12); // IV length
        blob.push_back(16); // tag length
        blob.insert(blob.end(), key.begin(), key.end());
    } else if (cipher == "blowfish") {
        type = vpncore::kCipherBlowfish;
        const auto iv = parseHex(ivHex, 8, "the IV");
        blob.push_back(16); // key length
        blob.push_back(8);  // IV length
        blob.insert(blob.end(), key.begin(), key.end());
        blob.insert(blob.end(), iv.begin(), iv.end());
    } else {
        // Throws, leaving type unset.
        bad("cipher", cipher);
    }
    return blob;
}

void KeyOptions::takeKeyText(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Moves past the newline; a last line without one ends the loop, because start then
        // exceeds the size.
        start = end + 1;
        // Lines ending in CRLF are accepted too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        const std::string name = line.substr(0, space);
        // The name runs to the first space and the value is everything after it; a line without a
        // space gets an empty value, which the parsers below reject.
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        // Values are never repeated in messages: they are secrets.
        if (name == "secret") {
            secret = parseSecret(value);
            haveSecret = true;
        } else if (name == "key") {
            // Checked for form only, because keyBlob parses the text later. A later line of the
            // same name replaces an earlier one.
            parseHex(value, 16, "the key");
            key = value;
        } else if (name == "iv") {
            parseHex(value, 8, "the IV");
            iv = value;
        } else {
            throw std::invalid_argument("key file: unknown line '" + name + "'");
        }
    }
}

bool KeyOptions::take(const std::string& name, const std::string& value)
{
    if (name == "--secret" || name == "--key" || name == "--iv") {
        // These are rejected rather than ignored, so a secret typed on the command line stops the
        // program.
        throw std::invalid_argument(name + " is read from --key-file, never from the command line");
    } else if (name == "--key-file") {
        // "-" reads standard input instead of a file.
        takeKeyText(value == "-" ? readKeyInput() : readKeyFile(value));
    } else if (name == "--cipher") {
        cipher = value;
    } else if (name == "--slot") {
        // The slot may be 0 or 1; the version below may be 0..255.
        slot = static_cast<std::uint8_t>(parseNumber(value, 1, "slot"));
    } else if (name == "--version") {
        version = static_cast<std::uint8_t>(parseNumber(value, 255, "version"));
    } else {
        // Not one of these options, so the caller goes on to its other option sets.
        return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> optionPairs(int argc, char** argv)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    // Arguments after the program name are taken two at a time, name then value; a repeated name
    // stays in the list, in order.
    for (int i = 1; i < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0)
            throw std::invalid_argument(std::string("unexpected '") + argv[i] + "'");
        if (i + 1 >= argc) throw std::invalid_argument(std::string("missing value of ") + argv[i]);
        pairs.emplace_back(argv[i], argv[i + 1]);
    }
    return pairs;
}

} // namespace tunnelargs
