// The server's side of one control connection, without the I/O: it takes the bytes the client
// sent, answers through a ControlLink and drives the data tunnel through a DataSide. Stages:
//   VERSION -> USER -> PASSWORD -> Q_IPCONFIG -> (CONNECT with the secret over UDP) -> connected
// Q_KEEPALIVE is answered in every stage. Input is checked as the client checks the server's:
// frames of 5..64000 bytes, payloads of exact sizes; a violation ends the connection, and an
// unknown message ends it before the tunnel is up and is ignored afterwards. Scripted
// misbehaviours (ControlOptions) bend the answers. Used by the control thread alone.
#pragma once

#include "control_frames.h"
#include "control_options.h"

#include "core/cmn/records.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vpnserver::control {

class ControlLink {
public:
    virtual ~ControlLink() = default;
    // Writes bytes to the client; false once the connection is broken.
    virtual bool send(const std::vector<std::uint8_t>& bytes) = 0;
};

// What a login does to the UDP tunnel's far end.
class DataSide {
public:
    virtual ~DataSide() = default;
    // A new tunnel: the secret its CONNECT must carry and the first key (AES block) in slot,
    // primary; data packets laid out for the protocol version.
    virtual void arm(const vpncore::Secret& secret, std::uint8_t slot, const std::vector<std::uint8_t>& block,
                     std::uint8_t version) = 0;
    // A further key in slot, decrypting only until usePrimary(slot).
    virtual bool installKey(std::uint8_t slot, const std::vector<std::uint8_t>& block) = 0;
    virtual bool usePrimary(std::uint8_t slot) = 0;
    // The tunnel ends: CONNECTs refused, nothing sent.
    virtual void disarm() = 0;
};

class ControlSession {
public:
    enum class Stage { Version, User, Password, IpConfig, AwaitConnect, Connected };
    enum class End { None, Close, Abort }; // Close: TLS close notify; Abort: reset

    ControlSession(const ControlOptions& options, ControlLink& link, DataSide& data);

    // Bytes from the client; the connection continues while end() is None.
    void receive(const std::uint8_t* bytes, std::size_t size, std::uint64_t nowMs);
    // The data side saw a CONNECT with this login's secret.
    void clientConnected();
    // A command of the test (see isCommand); answers through event lines.
    void command(const std::string& line, std::uint64_t nowMs);
    static bool isCommand(const std::string& line);
    // Delayed work (late key-change acknowledgements): when it is due, and running it.
    std::optional<std::uint64_t> nextDueMs() const;
    void runDue(std::uint64_t nowMs);

    End end() const { return end_; }
    Stage stage() const { return stage_; }

private:
    struct PendingAck {
        std::uint64_t dueMs;
        std::uint8_t slot;
    };

    void handleFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t size, std::uint64_t nowMs);
    void onVersion(const std::uint8_t* payload, std::size_t size);
    void onUser(const std::uint8_t* payload, std::size_t size);
    void onPassword(const std::uint8_t* payload, std::size_t size);
    void onIpConfig(const std::uint8_t* payload, std::size_t size);
    void onKeyChange(const std::uint8_t* payload, std::size_t size, std::uint64_t nowMs);
    void acknowledgeKey(std::uint8_t slot);

    // Sends a frame (junk before it when scripted); a broken link ends the session.
    void sendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    void sendRaw(const std::vector<std::uint8_t>& bytes);
    void sendByte(std::uint8_t type, std::uint8_t value) { sendFrame(type, {value}); }
    void sendRoutes();
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    std::vector<std::uint8_t> ipConfigAnswer(std::uint16_t period, const vpncore::Secret& secret) const;

    const ControlOptions& options_;
    ControlLink& link_;
    DataSide& data_;
    FrameReader reader_;
    Stage stage_ = Stage::Version;
    End end_ = End::None;
    std::uint8_t version_ = 0;
    std::string user_;
    bool silent_ = false;
    std::uint64_t ackDelayMs_ = 0;
    std::deque<PendingAck> pendingAcks_;
    // The key block installed in each slot, so that a repeated Q_KEYCHANGE is only answered.
    std::vector<std::uint8_t> keys_[2];
    std::uint8_t primary_ = 0xFF; // the slot the server encrypts with
};

} // namespace vpnserver::control
