// The control session over a recording link and data side, on a clock of the test: the
// answers at every stage, the scripted misbehaviours byte for byte, late key-change answers and
// the frame reader's limits.
#include "control_session.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

namespace vpnserver::control {
namespace {

using Bytes = std::vector<std::uint8_t>;
using zt::test::fromHex;
using zt::test::toHex;

// Collects everything the session sends so a test can compare it as hex; the buffer only grows
// until a caller clears it.
class RecordingLink : public ControlLink {
public:
    // Always reports success, so no test here ever sees the session end because the link broke.
    bool send(const Bytes& bytes) override
    {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    }
    Bytes out;
};

// Records each data-side call as one "name args;" entry in log, so a test can check both which
// calls were made and their order with a single string compare.
class RecordingData : public DataSide {
public:
    void arm(const vpncore::Secret& s, std::uint8_t slot, const Bytes& block, std::uint8_t v) override
    {
        // The secret of the last arm is kept, so tests can check that the R_IPCONFIG answer
        // carries the same bytes the tunnel was armed with.
        secret = s;
        log += "arm " + std::to_string(slot) + " v" + std::to_string(v) + " " + toHex(block) + ";";
    }
    bool installKey(std::uint8_t slot, const Bytes& block) override
    {
        log += "install " + std::to_string(slot) + " " + toHex(block) + ";";
        return true;
    }
    bool usePrimary(std::uint8_t slot) override
    {
        log += "primary " + std::to_string(slot) + ";";
        return true;
    }
    void disarm() override { log += "disarm;"; }

    vpncore::Secret secret{};
    std::string log;
};

// A key block of kCipherBlockSize bytes, all set to fill except the first three, which carry the
// AES key, IV and tag lengths.
Bytes keyBlock(std::uint8_t fill)
{
    Bytes block(kCipherBlockSize, fill);
    block[0] = kAesKeyLength;
    block[1] = kAesIvLength;
    block[2] = kAesTagLength;
    return block;
}

Bytes query(std::uint8_t version, std::uint8_t slot, const Bytes& block)
{
    // Protocol versions 1 and 2 use the shorter query head, later ones the longer head; a head of
    // the wrong size is what AnswerSizeAndSecretFollowTheVersion relies on to get a query refused.
    Bytes payload(version <= 2 ? kQueryHeadV1 : kQueryHeadV2, 0);
    // The period goes high byte first, so 0x0E 0x10 is 3600, and the R_IPCONFIG answer echoes it
    // as 0e10.
    payload[0] = 0x0E; // 3600 s
    payload[1] = 0x10;
    payload[2] = kCipherTypeAes;
    payload[3] = slot;
    payload.insert(payload.end(), block.begin(), block.end());
    return payload;
}

Bytes text(const char* value)
{
    // Includes the terminating NUL, since USER and PASSWORD payloads without it end the
    // connection.
    return Bytes(value, value + std::strlen(value) + 1);
}

// A session with the account alice/pw and 10.1.2.7/24, driven stage by stage.
struct Harness {
    // The session keeps references to options, link and data, so it is built only after the
    // options are complete and must not outlive this Harness.
    explicit Harness(const std::vector<std::string>& misbehave = {}, std::uint8_t version = 4)
    {
        options.user = "alice";
        options.password = "pw";
        options.version = version;
        options.take("--client-ip", "10.1.2.7/24");
        for (const auto& m : misbehave) options.take("--misbehave", m);
        session = std::make_unique<ControlSession>(options, link, data);
    }

    // The bytes the session sent for one frame from the client.
    Bytes send(std::uint8_t type, const Bytes& payload)
    {
        // Cleared first, so the result holds only the answer to this one frame.
        link.out.clear();
        const Bytes frame = buildFrame(type, payload);
        session->receive(frame.data(), frame.size(), nowMs);
        return link.out;
    }
    Bytes connect()
    {
        link.out.clear();
        // Stands in for the data side seeing a CONNECT with the armed secret.
        session->clientConnected();
        return link.out;
    }
    // Runs the good steps before the one under test: 0 none, 1 VERSION, 2 USER, 3 PASSWORD,
    // 4 Q_IPCONFIG, 5 the CONNECT.
    void stepsBefore(int count)
    {
        // stepsBefore(k) followed by step(k) runs exactly the k-th step against a session that
        // passed all earlier ones.
        if (count > 0) send(VPNMESSAGE_VERSION, {4});
        if (count > 1) send(VPNMESSAGE_USER, text("alice"));
        if (count > 2) send(VPNMESSAGE_PASSWORD, text("pw"));
        if (count > 3) send(VPNMESSAGE_Q_IPCONFIG, query(options.protoVersion(), 0, keyBlock(0xA0)));
        if (count > 4) connect();
    }
    Bytes step(int index)
    {
        switch (index) {
        case 0: return send(VPNMESSAGE_VERSION, {4});
        case 1: return send(VPNMESSAGE_USER, text("alice"));
        case 2: return send(VPNMESSAGE_PASSWORD, text("pw"));
        case 3: return send(VPNMESSAGE_Q_IPCONFIG, query(options.protoVersion(), 0, keyBlock(0xA0)));
        case 4: return connect();
        // Any index past the CONNECT sends a keepalive, which every stage answers.
        default: return send(VPNMESSAGE_Q_KEEPALIVE, {0});
        }
    }

    ControlOptions options;
    RecordingLink link;
    RecordingData data;
    std::unique_ptr<ControlSession> session;
    std::uint64_t nowMs = 0;
};

// Frames are the marker 0x5a, a two-byte length of the whole frame with the low byte first, the
// type, then the payload; for example 5a05001604 is a five-byte frame of type 0x16 carrying 4.
TEST(TestServerControlSession, SoundServerAnswersEveryStage)
{
    struct Case {
        int step;
        const char* answer;
    } cases[] = {
        {0, "5a05001604"},   // VERSION 4
        {1, "5a05000300"},   // OK
        {2, "5a05000300"},   // OK, no flags
        {4, "5a05000700"},   // SECRET_RECEIVED
        {5, "5a05000b00"},   // R_KEEPALIVE
    };
    Harness h;
    for (int step = 0; step < 6; ++step) {
        const Bytes answer = h.step(step);
        // The R_IPCONFIG answer holds the secret the session armed, so it is checked against the
        // recorded secret instead of a fixed string.
        if (step == 3) {
            // R_IPCONFIG, layout 3: address, mask, the client's period, then the secret at 283.
            ASSERT_EQ(answer.size(), 4u + kAnswerSizeV3);
            EXPECT_EQ(toHex(Bytes(answer.begin(), answer.begin() + 14)), "5a9f0106" "0a010207" "ffffff00" "0e10");
            EXPECT_EQ(0, std::memcmp(answer.data() + 4 + kAnswerSecretV3, h.data.secret.bytes, 128));
            // The first key goes into slot 0 as primary, and data packets use the layout for
            // version 4.
            EXPECT_EQ(h.data.log, "arm 0 v4 " + toHex(keyBlock(0xA0)) + ";");
            continue;
        }
        for (const auto& c : cases) {
            if (c.step == step) {
                EXPECT_EQ(toHex(answer), c.answer) << "step " << step;
            }
        }
    }
    EXPECT_EQ(h.session->stage(), ControlSession::Stage::Connected);
    EXPECT_EQ(h.session->end(), ControlSession::End::None);
}

TEST(TestServerControlSession, AnswerSizeAndSecretFollowTheVersion)
{
    struct Case {
        std::uint8_t version;
        std::size_t answerSize, secretOffset;
    } cases[] = {{1, kAnswerSizeV1, kAnswerSecretV1}, {2, kAnswerSizeV1, kAnswerSecretV1},
                 {3, kAnswerSizeV2, kAnswerSecretV2}, {4, kAnswerSizeV3, kAnswerSecretV3}};
    for (const auto& c : cases) {
        Harness h({}, c.version);
        h.stepsBefore(3);
        const Bytes answer = h.step(3);
        // Versions 1 and 2 share the first answer layout, 3 uses the second and 4 the third; the
        // secret's offset moves with the layout.
        ASSERT_EQ(answer.size(), 4 + c.answerSize) << int(c.version);
        EXPECT_EQ(0, std::memcmp(answer.data() + 4 + c.secretOffset, h.data.secret.bytes, 128)) << int(c.version);
        // A query of the other layout is refused.
        Harness other({}, c.version);
        other.stepsBefore(3);
        // The query's head size follows its version argument, so version 3 gives the longer head
        // when the session expects the short one, and version 1 gives the reverse.
        other.send(VPNMESSAGE_Q_IPCONFIG, query(c.version <= 2 ? 3 : 1, 0, keyBlock(1)));
        EXPECT_EQ(other.session->end(), ControlSession::End::Close) << int(c.version);
    }
}

TEST(TestServerControlSession, ScriptedMisbehavioursChangeExactlyTheirAnswer)
{
    struct Case {
        const char* misbehave;
        int step;
        const char* answer;
    } cases[] = {
        {"version-frame6", 0, "5a0600160400"},
        {"version-length=4", 0, "5a04001604"},
        {"version-length=64001", 0, "5a01fa1604"},
        {"junk", 0, "0041ff5a05001604"},
        {"silent-before-version", 0, ""},
        {"err-user=7", 1, "5a05000407"},
        {"otp=http://x/", 2, "5a110003" "010009" "687474703a2f2f782f" "00"},
        {"otp-overrun", 2, "5a0b0003" "010040" "78797a" "00"},
        {"ipconfig-err=154", 3, "5a0500049a"},
        {"secret-err=226", 4, "5a050004e2"},
        {"no-secret-received", 4, ""},
        {"silent-when-connected", 5, ""},
    };
    for (const auto& c : cases) {
        Harness h({c.misbehave});
        // Each script runs on a fresh session that passed every earlier step, so only the step it
        // bends is compared; "ipconfig-err=154" is an error frame of type 0x04 carrying 0x9a,
        // which is 154.
        h.stepsBefore(c.step);
        EXPECT_EQ(toHex(h.step(c.step)), c.answer) << c.misbehave;
    }
    Harness shortAnswer({"ipconfig-short"});
    shortAnswer.stepsBefore(3);
    // The script drops exactly one byte from the version-4 answer.
    EXPECT_EQ(shortAnswer.step(3).size(), 4 + kAnswerSizeV3 - 1);
}

TEST(TestServerControlSession, LoginRefusedForWrongUserOrPassword)
{
    for (const char* user : {"alice", "bob"}) {
        Harness h;
        h.stepsBefore(1);
        // USER is answered with OK even for an unknown name; only PASSWORD refuses, with error
        // code 1, and the tunnel is never armed.
        EXPECT_EQ(toHex(h.send(VPNMESSAGE_USER, text(user))), "5a05000300");
        EXPECT_EQ(toHex(h.send(VPNMESSAGE_PASSWORD, text(std::string(user) == "bob" ? "pw" : "pW"))), "5a05000401");
        EXPECT_EQ(h.data.log, "");
    }
}

TEST(TestServerControlSession, MarkedUserLogsInOnlyWithTheMarkOption)
{
    struct Case {
        const char* mark; // the --user-mark separator, or none
        const char* user;
        bool loggedIn;
    };
    // With "+" the part before the mark must be the account name and a non-empty suffix must
    // follow it, so alice+ and alice7 fail; "++" never occurs in alice+7.
    const Case cases[] = {{nullptr, "alice", true}, {nullptr, "alice+7", false}, {"+", "alice", true},
                          {"+", "alice+7", true},   {"+", "alice+", false},     {"+", "alice7", false},
                          {"+", "bob+7", false},    {"+", "alic+7", false},     {"++", "alice+7", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mark ? c.mark : "no mark") + " " + c.user);
        Harness h;
        // Set after the session was built; the option counts anyway because the session reads
        // options through its reference.
        if (c.mark) h.options.take("--user-mark", c.mark);
        h.stepsBefore(1);
        h.send(VPNMESSAGE_USER, text(c.user));
        EXPECT_EQ(toHex(h.send(VPNMESSAGE_PASSWORD, text("pw"))), c.loggedIn ? "5a05000300" : "5a05000401");
    }
    EXPECT_THROW(ControlOptions().take("--user-mark", ""), std::invalid_argument);
}

TEST(TestServerControlSession, KeyChangeInstalledAnsweredLateThenUsed)
{
    Harness h;
    h.options.ackDelayMs = 1000;
    // The session keeps its own delay, which command("ack-delay 0") changes below, so a fresh
    // session is built once the delay is set.
    h.session = std::make_unique<ControlSession>(h.options, h.link, h.data);
    h.stepsBefore(5);
    h.data.log.clear();

    Bytes change{kCipherTypeAes, 1};
    const Bytes block = keyBlock(0xB1);
    change.insert(change.end(), block.begin(), block.end());
    h.nowMs = 5000;
    // The key is installed on receipt, but the answer waits for the delay, 5000 + 1000 = 6000 ms.
    EXPECT_EQ(toHex(h.send(VPNMESSAGE_Q_KEYCHANGE, change)), "");
    EXPECT_EQ(h.data.log, "install 1 " + toHex(block) + ";");
    ASSERT_TRUE(h.session->nextDueMs());
    EXPECT_EQ(*h.session->nextDueMs(), 6000u);

    // A retry while the answer is pending changes nothing.
    EXPECT_EQ(toHex(h.send(VPNMESSAGE_Q_KEYCHANGE, change)), "");
    h.link.out.clear();
    // Due work runs only once nowMs reaches the due time, so 5999 sends nothing and 6000 sends the
    // acknowledgement.
    h.session->runDue(5999);
    EXPECT_EQ(toHex(h.link.out), "");
    h.session->runDue(6000);
    EXPECT_EQ(toHex(h.link.out), "5a05000900");
    // The switch to the new slot comes only with the answer.
    EXPECT_EQ(h.data.log, "install 1 " + toHex(block) + ";primary 1;");
    EXPECT_FALSE(h.session->nextDueMs());

    // A retry after the answer is answered again, without a new install.
    h.session->command("ack-delay 0", h.nowMs);
    // The block in slot 1 is unchanged, so the retry gets an answer and a second usePrimary but no
    // second install.
    EXPECT_EQ(toHex(h.send(VPNMESSAGE_Q_KEYCHANGE, change)), "5a05000900");
    EXPECT_EQ(h.data.log, "install 1 " + toHex(block) + ";primary 1;primary 1;");
}

TEST(TestServerControlSession, BadInputEndsTheConnection)
{
    struct Case {
        const char* name;
        int stepsBefore;
        const char* frameHex;
    } cases[] = {
        {"length 4", 0, "5a04001604"},
        {"length 64001", 0, "5a01fa1604"},
        {"VERSION of two bytes", 0, "5a0600160400"},
        {"PASSWORD first", 1, "5a070002707700"},
        {"USER without NUL", 1, "5a0600016161"},
        {"keepalive of two bytes", 0, "5a06000a0000"},
        {"message before the CONNECT", 4, "5a05000c00"},
        {"key change for the slot in use", 5, "5a19000801" "00" "100c10" "01010101010101010101010101010101"},
        {"key change of cipher type 2", 5, "5a19000802" "01" "100c10" "01010101010101010101010101010101"},
        {"key change a byte short", 5, "5a18000801" "01" "100c10" "010101010101010101010101010101"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.stepsBefore(c.stepsBefore);
        const Bytes frame = fromHex(c.frameHex);
        h.session->receive(frame.data(), frame.size(), 0);
        // Every violation ends with Close, never Abort.
        EXPECT_EQ(h.session->end(), ControlSession::End::Close) << c.name;
    }
    // Once connected, an unknown message of the largest size is read whole and ignored.
    Harness h;
    h.stepsBefore(5);
    // 99 is no known type, and the payload fills the frame to kMaxFrameLength.
    EXPECT_EQ(toHex(h.send(99, Bytes(kMaxFrameLength - kFrameHeaderSize, 0))), "");
    EXPECT_EQ(toHex(h.send(VPNMESSAGE_Q_KEEPALIVE, {0})), "5a05000b00");
    EXPECT_EQ(h.session->end(), ControlSession::End::None);
}

TEST(TestServerFrameReader, LengthLimitsJunkAndSplitFrames)
{
    struct Case {
        const char* name;
        const char* bytesHex;
        int frames;
        bool bad;
    } cases[] = {
        {"shortest frame", "5a05001604", 1, false},
        {"junk before the marker", "00414a5a05001604", 1, false},
        {"two frames back to back", "5a050016045a0500160a", 2, false},
        {"length 4", "5a0400", 0, true},
        {"length 64001", "5a01fa", 0, true},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        int frames = 0;
        bool bad = false;
        // Bytes go in one at a time, so frames split at any byte are covered.
        for (std::uint8_t byte : fromHex(c.bytesHex)) {
            const auto result = reader.push(byte);
            // A length below 5 or above 64000 is reported as BadLength right after its two bytes,
            // before any type byte arrives.
            frames += result == FrameReader::Result::Complete;
            bad |= result == FrameReader::Result::BadLength;
        }
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(bad, c.bad) << c.name;
    }
    // The largest frame completes exactly at its last byte.
    FrameReader reader;
    const Bytes largest = buildFrame(7, Bytes(kMaxFrameLength - kFrameHeaderSize, 0xEE));
    // Every byte but the last returns More.
    for (std::size_t i = 0; i + 1 < largest.size(); ++i)
        ASSERT_EQ(reader.push(largest[i]), FrameReader::Result::More);
    ASSERT_EQ(reader.push(largest.back()), FrameReader::Result::Complete);
    EXPECT_EQ(reader.payloadSize(), kMaxFrameLength - kFrameHeaderSize);
    EXPECT_THROW(buildFrame(7, Bytes(kMaxFrameLength - kFrameHeaderSize + 1, 0)), std::length_error);
    // An empty payload is refused as well, since the shortest frame is the four header bytes plus
    // at least one payload byte.
    EXPECT_THROW(buildFrame(7, Bytes()), std::length_error);
}

} // namespace
} // namespace vpnserver::control
