/*
 * Runs the server side of one control connection as a state machine. Bytes go through a
 * FrameReader, and each whole frame is dispatched by stage: Version, User, Password, IpConfig,
 * AwaitConnect, Connected. Answers leave through the ControlLink. Q_IPCONFIG arms the DataSide
 * with a fresh random secret and the client's key block, and clientConnected, called when the
 * tunnel sees CONNECT, moves the session to Connected, where key changes install keys and switch
 * the primary slot, at once or after a delay queued in pendingAcks_. A protocol error or a failed
 * write sets end_, after which nothing more is sent; the owner reads end() and drives delayed
 * answers through nextDueMs() and runDue().
 */
#include "control_session.h"

#include "program_support.h"
#include "tunnel_args.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vpnserver::control {

using testprogram::printEvent;

namespace {

// Type of the message the unknown command sends: none of the protocol's.
constexpr std::uint8_t kUnknownType = 99;

std::uint16_t readBe16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void putBe16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// A text field of the client's, printable and cut at its NUL or the field's end.
std::string printable(const std::uint8_t* field, std::size_t size)
{
    // Stops at the first NUL or after size bytes and shows non-printable bytes as '?'. Example:
    // 'a', 0x01, 'b', 0 gives "a?b".
    std::string text;
    for (std::size_t i = 0; i < size && field[i] != 0; ++i)
        text += (field[i] >= 0x20 && field[i] < 0x7F) ? static_cast<char>(field[i]) : '?';
    return text;
}

bool validBlock(const std::uint8_t* block)
{
    // Checks only the three lengths 16/12/16, never the key bytes; callers check the payload size
    // first, so three bytes are present.
    return block[0] == kAesKeyLength && block[1] == kAesIvLength && block[2] == kAesTagLength;
}

// isCommand accepts only these first words, and command() handles each of them.
const char* const kCommands[] = {"close", "kick", "silent", "talk", "routes", "routes-bad", "unknown", "send",
                                 "ack-delay"};

// "word argument": the first word and the rest after the blanks that follow it.
std::pair<std::string, std::string> splitCommand(const std::string& line)
{
    // Splits at the first space and skips the spaces after it. Example: "ack-delay   500" gives
    // {"ack-delay", "500"}; "close" gives {"close", ""}.
    const auto space = line.find(' ');
    if (space == std::string::npos) return {line, {}};
    const auto rest = line.find_first_not_of(' ', space);
    return {line.substr(0, space), rest == std::string::npos ? std::string() : line.substr(rest)};
}

} // namespace

// The delay is copied, so the ack-delay command changes it for this connection only.
ControlSession::ControlSession(const ControlOptions& options, ControlLink& link, DataSide& data)
    : options_(options), link_(link), data_(data), ackDelayMs_(options.ackDelayMs)
{
}

void ControlSession::receive(const std::uint8_t* bytes, std::size_t size, std::uint64_t nowMs)
{
    // The FrameReader keeps a partial frame between calls, so frames split across reads are
    // assembled; once end_ is set the remaining bytes are discarded.
    for (std::size_t i = 0; i < size && end_ == End::None; ++i) {
        switch (reader_.push(bytes[i])) {
        case FrameReader::Result::More:
            break;
        case FrameReader::Result::BadLength:
            fail("frame length %u out of range", reader_.badLength());
            break;
        case FrameReader::Result::Complete:
            handleFrame(reader_.type(), reader_.payload(), reader_.payloadSize(), nowMs);
            break;
        }
    }
}

void ControlSession::handleFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t size,
                                 std::uint64_t nowMs)
{
    // While silent, every message is ignored, keepalives included; silentBeforeVersion leaves the
    // stage at Version, so the client gets no answer at all.
    if (silent_ || (stage_ == Stage::Version && options_.misbehave.silentBeforeVersion)) {
        printEvent("ignored message %u", type);
        return;
    }
    // Keepalives are answered in every stage.
    if (type == VPNMESSAGE_Q_KEEPALIVE) {
        if (size != 1) return fail("Q_KEEPALIVE of %zu bytes", size);
        sendByte(VPNMESSAGE_R_KEEPALIVE, 0);
        printEvent("keepalive answered");
        return;
    }
    switch (stage_) {
    case Stage::Version:
        if (type != VPNMESSAGE_VERSION) return fail("message %u before VERSION", type);
        return onVersion(payload, size);
    case Stage::User:
        if (type != VPNMESSAGE_USER) return fail("message %u instead of USER", type);
        return onUser(payload, size);
    case Stage::Password:
        if (type != VPNMESSAGE_PASSWORD) return fail("message %u instead of PASSWORD", type);
        return onPassword(payload, size);
    case Stage::IpConfig:
        if (type != VPNMESSAGE_Q_IPCONFIG) return fail("message %u instead of Q_IPCONFIG", type);
        return onIpConfig(payload, size);
    // Any message before the data side reports CONNECT ends the connection.
    case Stage::AwaitConnect:
        return fail("message %u before the tunnel's CONNECT", type);
    case Stage::Connected:
        if (type == VPNMESSAGE_Q_KEYCHANGE) return onKeyChange(payload, size, nowMs);
        if (type == VPNMESSAGE_Q_ROUTES) {
            if (size != 1) return fail("Q_ROUTES of %zu bytes", size);
            return sendRoutes();
        }
        // In Connected, unknown types are tolerated rather than failing the connection.
        printEvent("unknown message %u ignored", type);
        return;
    }
}

void ControlSession::onVersion(const std::uint8_t* payload, std::size_t size)
{
    if (size != 1) return fail("VERSION of %zu bytes", size);
    // The configured version is answered whatever the client offered; the offer is only printed.
    version_ = options_.protoVersion();
    const Misbehaviour& m = options_.misbehave;
    if (m.versionFrame6) {
        // The header claims 6 and a padding byte follows, so the frame is consistent but one byte
        // longer than usual.
        auto bytes = frameHeader(6, VPNMESSAGE_VERSION);
        bytes.push_back(version_);
        bytes.push_back(0);
        sendRaw(bytes);
    } else if (m.versionLength) {
        // The header carries N while only one payload byte follows it.
        auto bytes = frameHeader(*m.versionLength, VPNMESSAGE_VERSION);
        bytes.push_back(version_);
        sendRaw(bytes);
    } else {
        sendByte(VPNMESSAGE_VERSION, version_);
    }
    printEvent("version %u (client offered %u)", version_, payload[0]);
    stage_ = Stage::User;
}

void ControlSession::onUser(const std::uint8_t* payload, std::size_t size)
{
    // user_ is cut at the first NUL, so an embedded NUL shortens the name.
    if (size == 0 || payload[size - 1] != 0) return fail("USER without its terminating NUL");
    // The stage stays at User, so the client may send USER again.
    if (options_.misbehave.errUser) {
        sendByte(VPNMESSAGE_ERR, *options_.misbehave.errUser);
        printEvent("login refused at USER");
        return;
    }
    user_.assign(reinterpret_cast<const char*>(payload));
    sendByte(VPNMESSAGE_OK, 0);
    stage_ = Stage::Password;
}

void ControlSession::onPassword(const std::uint8_t* payload, std::size_t size)
{
    if (size == 0 || payload[size - 1] != 0) return fail("PASSWORD without its terminating NUL");
    const std::string password(reinterpret_cast<const char*>(payload));
    // USER is answered OK for any name; the name is checked only here, together with the password,
    // and a refusal returns to USER.
    if (!options_.acceptsUser(user_) || password != options_.password) {
        sendByte(VPNMESSAGE_ERR, kErrLoginRefused);
        printEvent("login refused for user '%s'", printable(reinterpret_cast<const std::uint8_t*>(user_.data()),
                                                              user_.size()).c_str());
        stage_ = Stage::User;
        return;
    }
    std::vector<std::uint8_t> flags;
    const Misbehaviour& m = options_.misbehave;
    if (m.oneTimePassword) {
        const std::string& url = *m.oneTimePassword;
        // Flag layout: type 1, 16-bit big-endian length, URL bytes. Example: URL "ab" gives {1, 0,
        // 2, 'a', 'b'} and then the terminating 0.
        flags.assign(3 + url.size(), 0);
        flags[0] = kOkFlagOneTimePassword;
        putBe16(flags.data() + 1, static_cast<std::uint16_t>(url.size()));
        std::memcpy(flags.data() + 3, url.data(), url.size());
    } else if (m.flagOverrun) {
        // The flag claims 64 bytes of data; three follow before the list's end.
        flags = {kOkFlagOneTimePassword, 0, 64, 'x', 'y', 'z'};
    }
    // The list's terminating 0; without flags the payload is this single byte.
    flags.push_back(0);
    sendFrame(VPNMESSAGE_OK, flags);
    printEvent("login ok user '%s'", user_.c_str());
    stage_ = Stage::IpConfig;
}

void ControlSession::onIpConfig(const std::uint8_t* payload, std::size_t size)
{
    // Protocol 1 and 2 use the 23-byte query, 3 and 4 the 160-byte one.
    const bool firstLayout = version_ <= 2;
    const std::size_t expected = firstLayout ? kQuerySizeV1 : kQuerySizeV2;
    if (size != expected) return fail("Q_IPCONFIG of %zu bytes, %zu expected", size, expected);
    const std::uint8_t* block = payload + (firstLayout ? kQueryHeadV1 : kQueryHeadV2);
    const std::uint8_t slot = payload[kQuerySlotOffset];
    // All checks come before arming, so a rejected query leaves the data side untouched.
    if (payload[kQueryCipherTypeOffset] != kCipherTypeAes) return fail("Q_IPCONFIG with cipher type %u", payload[2]);
    if (slot > 1) return fail("Q_IPCONFIG with slot %u", slot);
    if (!validBlock(block)) return fail("Q_IPCONFIG with key block %u/%u/%u", block[0], block[1], block[2]);
    if (!firstLayout) {
        printEvent("client version %u.%u.%u build %u platform %u os '%s'", payload[4], payload[5], payload[6],
                   readBe16(payload + 7),
                   static_cast<unsigned>((payload[9] << 24) | (payload[10] << 16) | (payload[11] << 8) | payload[12]),
                   printable(payload + 13, 128).c_str());
    }
    // Refused before arming; the stage stays at IpConfig.
    if (options_.misbehave.ipconfigErr) {
        sendByte(VPNMESSAGE_ERR, *options_.misbehave.ipconfigErr);
        printEvent("ipconfig refused with %u", *options_.misbehave.ipconfigErr);
        return;
    }

    vpncore::Secret secret{};
    // A failure here throws out of receive() to its caller.
    if (RAND_bytes(secret.bytes, sizeof secret.bytes) != 1) throw std::runtime_error("no random bytes for the secret");
    const std::vector<std::uint8_t> key(block, block + kCipherBlockSize);
    data_.arm(secret, slot, key, version_);
    // keys_ remembers each slot's key for recognising retries; clearing the other slot and the
    // pending acknowledgements starts this login's key state afresh.
    keys_[slot] = key;
    keys_[1 - slot].clear();
    primary_ = slot;
    pendingAcks_.clear();

    // --cep overrides the period the client proposed.
    const std::uint16_t period = options_.period.value_or(readBe16(payload + kQueryPeriodOffset));
    std::vector<std::uint8_t> answer = ipConfigAnswer(period, secret);
    if (options_.misbehave.ipconfigShort) answer.pop_back();
    sendFrame(VPNMESSAGE_R_IPCONFIG, answer);
    // The answer carries the secret too, so both are wiped once sent; answer.size() below is
    // unaffected.
    OPENSSL_cleanse(secret.bytes, sizeof secret.bytes);
    OPENSSL_cleanse(answer.data(), answer.size());
    printEvent("ipconfig slot %u period %u answer %zu bytes", slot, period, answer.size());
    stage_ = Stage::AwaitConnect;
}

std::vector<std::uint8_t> ControlSession::ipConfigAnswer(std::uint16_t period, const vpncore::Secret& secret) const
{
    // Protocol 1–2: 146 bytes, 3: 410, 4: 411.
    const std::size_t size = version_ <= 2 ? kAnswerSizeV1 : version_ == 3 ? kAnswerSizeV2 : kAnswerSizeV3;
    std::vector<std::uint8_t> answer(size, 0);
    std::uint8_t* p = answer.data();
    // Addresses are copied as stored, without swapping, whereas the period is written big-endian.
    std::memcpy(p + kAnswerClientAddress, &options_.clientAddress, 4);
    std::memcpy(p + kAnswerMask, &options_.clientMask, 4);
    putBe16(p + kAnswerPeriod, period);
    std::memcpy(p + kAnswerDns1, &options_.dns1, 4);
    std::memcpy(p + kAnswerDns2, &options_.dns2, 4);
    if (size == kAnswerSizeV1) {
        std::memcpy(p + kAnswerSecretV1, secret.bytes, sizeof secret.bytes);
        return answer;
    }
    // At most 255 bytes, so the 256-byte zeroed field always keeps a terminating zero.
    std::memcpy(p + kAnswerSuffix, options_.dnsSuffix.data(), options_.dnsSuffix.size()); // at most 255
    std::memcpy(p + kAnswerWins1, &options_.wins1, 4);
    std::memcpy(p + kAnswerWins2, &options_.wins2, 4);
    if (size == kAnswerSizeV2) {
        std::memcpy(p + kAnswerSecretV2, secret.bytes, sizeof secret.bytes);
    } else {
        p[kAnswerFlagsV3] = options_.serverFlags;
        std::memcpy(p + kAnswerSecretV3, secret.bytes, sizeof secret.bytes);
    }
    return answer;
}

void ControlSession::clientConnected()
{
    // Acts only once per login: later notices find the stage already Connected, and nothing
    // happens after the session ended.
    if (stage_ != Stage::AwaitConnect || end_ != End::None) return;
    const Misbehaviour& m = options_.misbehave;
    if (m.secretErr) {
        sendByte(VPNMESSAGE_ERR, *m.secretErr);
        printEvent("secret refused with %u", *m.secretErr);
        return;
    }
    if (m.noSecretReceived) {
        printEvent("SECRET_RECEIVED withheld");
        return;
    }
    sendByte(VPNMESSAGE_SECRET_RECEIVED, 0);
    printEvent("secret received");
    stage_ = Stage::Connected;
    // Configured routes still go out before a scripted silence begins.
    if (options_.routes) sendRoutes();
    if (m.silentWhenConnected) silent_ = true;
}

void ControlSession::onKeyChange(const std::uint8_t* payload, std::size_t size, std::uint64_t nowMs)
{
    if (size != kKeyChangeSize) return fail("Q_KEYCHANGE of %zu bytes", size);
    // Layout: cipher type, slot, then the 19-byte block.
    const std::uint8_t slot = payload[1];
    if (payload[0] != kCipherTypeAes) return fail("Q_KEYCHANGE with cipher type %u", payload[0]);
    if (slot > 1) return fail("Q_KEYCHANGE with slot %u", slot);
    const std::uint8_t* block = payload + 2;
    if (!validBlock(block)) return fail("Q_KEYCHANGE with key block %u/%u/%u", block[0], block[1], block[2]);
    const std::vector<std::uint8_t> key(block, block + kCipherBlockSize);

    // The same key already in the slot counts as a retry; it is answered again only when no
    // delayed answer for that slot is still queued.
    if (key == keys_[slot]) {
        // A retry of an exchange: the key is in place; answer again unless an answer is pending.
        printEvent("keychange slot %u repeated", slot);
        const bool pending = std::any_of(pendingAcks_.begin(), pendingAcks_.end(),
                                         [slot](const PendingAck& ack) { return ack.slot == slot; });
        if (!pending) acknowledgeKey(slot);
        return;
    }
    // The slot in use encrypts what is on its way; a new key there would break the tunnel.
    if (slot == primary_) return fail("Q_KEYCHANGE for slot %u, the one in use", slot);
    if (!data_.installKey(slot, key)) return fail("the key for slot %u was refused", slot);
    keys_[slot] = key;
    printEvent("keychange slot %u installed", slot);
    // Delayed answers are queued in arrival order; nextDueMs and runDue look only at the queue's
    // front.
    if (ackDelayMs_ == 0) {
        acknowledgeKey(slot);
    } else {
        pendingAcks_.push_back({nowMs + ackDelayMs_, slot});
    }
}

void ControlSession::acknowledgeKey(std::uint8_t slot)
{
    // While silent, the answer and the switch of primary are both skipped; an acknowledgement
    // taken from the queue is lost.
    if (silent_) return;
    sendByte(VPNMESSAGE_R_KEYCHANGE, 0);
    // A failed write ends the session before the data side switches slots.
    if (end_ != End::None) return;
    // Answered first, then used: the client decrypts the new slot already, and makes it its
    // own primary when the answer arrives.
    if (!data_.usePrimary(slot)) return fail("slot %u cannot be made primary", slot);
    primary_ = slot;
    printEvent("keychange slot %u acknowledged", slot);
}

std::optional<std::uint64_t> ControlSession::nextDueMs() const
{
    // Without pending answers the server's poll waits with no time-out.
    if (pendingAcks_.empty()) return std::nullopt;
    return pendingAcks_.front().dueMs;
}

void ControlSession::runDue(std::uint64_t nowMs)
{
    // Sends every answer already due in one call and stops when the session ends.
    while (!pendingAcks_.empty() && pendingAcks_.front().dueMs <= nowMs && end_ == End::None) {
        const std::uint8_t slot = pendingAcks_.front().slot;
        pendingAcks_.pop_front();
        acknowledgeKey(slot);
    }
}

void ControlSession::sendRoutes()
{
    // A Q_ROUTES with no routes configured gets no answer, only an event line.
    if (!options_.routes) {
        printEvent("no routes configured");
        return;
    }
    sendFrame(VPNMESSAGE_ROUTES, *options_.routes);
    printEvent("routes sent");
}

bool ControlSession::isCommand(const std::string& line)
{
    // Only the first word is checked; arguments are parsed when command() runs.
    const std::string word = splitCommand(line).first;
    return std::find(std::begin(kCommands), std::end(kCommands), word) != std::end(kCommands);
}

void ControlSession::command(const std::string& line, std::uint64_t nowMs)
{
    const auto [word, argument] = splitCommand(line);
    // Parse errors are reported and the connection carries on; other exceptions propagate to the
    // caller.
    try {
        if (word == "close") {
            // close and kick only set end_; the server performs the close notify or the reset.
            end_ = End::Close;
        } else if (word == "kick") {
            end_ = End::Abort;
        } else if (word == "silent" || word == "talk") {
            silent_ = word == "silent";
            printEvent("%s", silent_ ? "silent" : "talking");
        } else if (word == "routes") {
            sendFrame(VPNMESSAGE_ROUTES, parseRoutes(argument));
            printEvent("routes sent");
        } else if (word == "routes-bad") {
            // Count 2, one entry.
            sendFrame(VPNMESSAGE_ROUTES, {kRoutesFullStart | kRoutesFullEnd, 2, 10, 9, 0, 0, 255, 255, 0, 0});
            printEvent("routes sent");
        } else if (word == "unknown") {
            // The size is the whole frame, 64000 when omitted; the payload is size minus 4 zero
            // bytes. Example: "unknown 5" sends one zero payload byte.
            const unsigned long size = argument.empty() ? kMaxFrameLength
                                                        : tunnelargs::parseNumber(argument, kMaxFrameLength, "size");
            if (size < kMinFrameLength) throw std::invalid_argument("size below 5");
            sendFrame(kUnknownType, std::vector<std::uint8_t>(size - kFrameHeaderSize, 0));
            printEvent("unknown message sent");
        } else if (word == "send") {
            // Hex bytes are written exactly as given, without framing; the junk prefix still
            // applies through sendRaw.
            sendRaw(tunnelargs::parseHex(argument, argument.size() / 2, "bytes"));
            printEvent("sent");
        } else if (word == "ack-delay") {
            // At most 3600000 ms; it applies only to later key changes, while queued answers keep
            // their due times.
            ackDelayMs_ = tunnelargs::parseNumber(argument, 3600000, "acknowledgement delay");
            printEvent("ack delay %llu ms", static_cast<unsigned long long>(ackDelayMs_));
        }
    } catch (const std::invalid_argument& e) {
        printEvent("bad command '%s': %s", line.c_str(), e.what());
    }
    runDue(nowMs);
}

void ControlSession::sendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    sendRaw(buildFrame(type, payload));
}

void ControlSession::sendRaw(const std::vector<std::uint8_t>& bytes)
{
    // After the session ended nothing more is written.
    if (end_ != End::None) return;
    bool sent = true;
    // The junk goes out as a separate write before every frame and every raw send.
    if (options_.misbehave.junk) sent = link_.send({0x00, 0x41, 0xFF});
    if (sent) sent = link_.send(bytes);
    if (!sent) {
        printEvent("control error: write failed");
        end_ = End::Abort;
    }
}

// The message is cut to 255 characters; it ends with a close notify, not a reset. Callers write
// "return fail(...)" to leave the handler at once.
void ControlSession::fail(const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    printEvent("control error: %s", text);
    end_ = End::Close;
}

} // namespace vpnserver::control
