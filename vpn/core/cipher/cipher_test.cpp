// The cipher pair: slot choice, send ids, key changes without losing packets in flight, and
// key changes while reader and receiver threads encrypt and decrypt.
#include "core/cipher/cipher.h"

#include "test_support.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using zt::test::randomBytes;

Bytes aesBlob(std::mt19937& rng)
{
    Bytes blob{16, 12, 16};
    Bytes key = randomBytes(16, rng);
    blob.insert(blob.end(), key.begin(), key.end());
    return blob;
}

Bytes blowfishBlob(std::mt19937& rng)
{
    Bytes blob{16, 8};
    Bytes rest = randomBytes(24, rng);
    blob.insert(blob.end(), rest.begin(), rest.end());
    return blob;
}

struct Packet {
    std::uint8_t slot = 0;
    Bytes payload;
};

// Encodes a frame of the given length with the pair's primary slot.
bool encodeFrame(vpncore::Cipher& cipher, const Bytes& frame, Packet& packet)
{
    Bytes work = frame;
    work.resize(8192);
    packet.payload.assign(8191, 0);
    std::uint32_t outLength = packet.payload.size();
    if (!cipher.encode(packet.slot, work.data(), frame.size(), 8192, packet.payload.data(), outLength))
        return false;
    packet.payload.resize(outLength);
    return true;
}

// Decodes with the packet's slot; compares the frame from offset 12.
bool decodesTo(vpncore::Cipher& cipher, const Packet& packet, const Bytes& frame)
{
    Bytes out(8192);
    std::uint32_t length = out.size();
    if (cipher.decode(packet.slot, packet.payload.data(), packet.payload.size(), out.data(), length) !=
        vpncore::DropReason::kNone)
        return false;
    std::uint32_t frameLength = cipher.slotType(packet.slot) == vpncore::kCipherAesGcm ? length + 12 : length;
    return frameLength == frame.size() && std::equal(frame.begin() + 12, frame.end(), out.begin() + 12);
}

TEST(Cipher, SlotChoiceAndRefusals)
{
    std::mt19937 rng(31);
    vpncore::Cipher cipher;
    const Bytes blob = aesBlob(rng);
    const Bytes frame = randomBytes(60, rng);
    Packet packet;

    EXPECT_EQ(cipher.primarySlot(), vpncore::Cipher::kNoSlot);
    EXPECT_FALSE(encodeFrame(cipher, frame, packet)) << "no primary slot yet";
    EXPECT_FALSE(cipher.setPrimary(0)) << "empty slot";
    EXPECT_FALSE(cipher.setPrimary(2));
    EXPECT_FALSE(cipher.configure(2, vpncore::kCipherAesGcm, true, blob.data(), blob.size()));
    EXPECT_FALSE(cipher.configure(0, 2, true, blob.data(), blob.size()));
    EXPECT_EQ(cipher.primarySlot(), vpncore::Cipher::kNoSlot) << "refused configures change nothing";

    // Configuring slot 0 as secondary makes the empty slot 1 primary.
    ASSERT_TRUE(cipher.configure(0, vpncore::kCipherAesGcm, false, blob.data(), blob.size()));
    EXPECT_EQ(cipher.primarySlot(), 1u);
    EXPECT_FALSE(encodeFrame(cipher, frame, packet));
    EXPECT_EQ(packet.slot, 1);
    ASSERT_TRUE(cipher.setPrimary(0));
    ASSERT_TRUE(encodeFrame(cipher, frame, packet));
    EXPECT_EQ(packet.slot, 0);
    EXPECT_TRUE(decodesTo(cipher, packet, frame));

    Packet wrongSlot = packet;
    wrongSlot.slot = 1;
    EXPECT_FALSE(decodesTo(cipher, wrongSlot, frame)) << "slot 1 is empty";
    wrongSlot.slot = 2;
    EXPECT_FALSE(decodesTo(cipher, wrongSlot, frame));
    EXPECT_EQ(cipher.recvPacketId(2, 1), vpncore::DropReason::kNoSlot);

    // A malformed blob fails configure; the slot then holds an algorithm without a key.
    const Bytes badBlob(10, 0);
    EXPECT_FALSE(cipher.configure(1, vpncore::kCipherBlowfish, true, badBlob.data(), badBlob.size()));
    EXPECT_EQ(cipher.primarySlot(), 1u);
    EXPECT_FALSE(encodeFrame(cipher, frame, packet));
}

TEST(Cipher, SendIdsAndReplayWindowRestartWithEachConfigure)
{
    std::mt19937 rng(32);
    vpncore::Cipher cipher;
    const Bytes blob = blowfishBlob(rng);
    ASSERT_TRUE(cipher.configure(0, vpncore::kCipherBlowfish, true, blob.data(), blob.size()));
    EXPECT_EQ(cipher.sendPacketId(), 1u);
    EXPECT_EQ(cipher.sendPacketId(), 2u);
    EXPECT_EQ(cipher.recvPacketId(0, 40), vpncore::DropReason::kNone);
    EXPECT_EQ(cipher.recvPacketId(0, 40), vpncore::DropReason::kReplayed);

    std::uint8_t primaryIsSlot1 = 9;
    std::uint32_t sent = 0, received = 0;
    cipher.packetIdStatus(primaryIsSlot1, sent, received);
    EXPECT_EQ(primaryIsSlot1, 0);
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(received, 40u);

    // Slot 1 has its own counters.
    ASSERT_TRUE(cipher.configure(1, vpncore::kCipherBlowfish, true, blob.data(), blob.size()));
    EXPECT_EQ(cipher.sendPacketId(), 1u);
    cipher.packetIdStatus(primaryIsSlot1, sent, received);
    EXPECT_EQ(primaryIsSlot1, 1);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(cipher.recvPacketId(1, 40), vpncore::DropReason::kNone);

    // Reconfiguring slot 0 resets it: id 40 is new again.
    ASSERT_TRUE(cipher.configure(0, vpncore::kCipherBlowfish, false, blob.data(), blob.size()));
    EXPECT_EQ(cipher.recvPacketId(0, 40), vpncore::DropReason::kNone);
    EXPECT_EQ(cipher.primarySlot(), 1u);
    EXPECT_EQ(cipher.sendPacketId(), 2u);
}

// The sender moves to a new key in slot 1 while packets under slot 0 are still under way:
// they decode, as do the new ones. Once slot 0 gets yet another key, old packets no longer
// decode: no old key stays in use.
TEST(Cipher, KeyChangeKeepsPacketsInFlight)
{
    for (std::uint32_t type : {vpncore::kCipherAesGcm, vpncore::kCipherBlowfish}) {
        SCOPED_TRACE(type);
        std::mt19937 rng(33 + type);
        auto blob = [&] { return type == vpncore::kCipherAesGcm ? aesBlob(rng) : blowfishBlob(rng); };
        const Bytes keyA = blob(), keyB = blob(), keyC = blob();
        vpncore::Cipher sender, receiver;
        ASSERT_TRUE(sender.configure(0, type, true, keyA.data(), keyA.size()));
        ASSERT_TRUE(receiver.configure(0, type, true, keyA.data(), keyA.size()));

        const Bytes frame1 = randomBytes(100, rng), frame2 = randomBytes(1514, rng),
                    frame3 = randomBytes(64, rng);
        Packet p1, p2, p3;
        ASSERT_TRUE(encodeFrame(sender, frame1, p1));
        ASSERT_TRUE(encodeFrame(sender, frame2, p2));

        ASSERT_TRUE(sender.configure(1, type, true, keyB.data(), keyB.size()));
        ASSERT_TRUE(receiver.configure(1, type, true, keyB.data(), keyB.size()));
        ASSERT_TRUE(encodeFrame(sender, frame3, p3));
        EXPECT_EQ(p1.slot, 0);
        EXPECT_EQ(p3.slot, 1);

        EXPECT_TRUE(decodesTo(receiver, p3, frame3));
        EXPECT_TRUE(decodesTo(receiver, p1, frame1));
        EXPECT_TRUE(decodesTo(receiver, p2, frame2));

        ASSERT_TRUE(receiver.configure(0, type, false, keyC.data(), keyC.size()));
        if (type == vpncore::kCipherAesGcm) {
            EXPECT_FALSE(decodesTo(receiver, p1, frame1)) << "old key no longer in use";
        } else
            EXPECT_FALSE(decodesTo(receiver, p1, frame1) && decodesTo(receiver, p2, frame2));
        EXPECT_TRUE(decodesTo(receiver, p3, frame3));
    }
}

// Reader and receiver threads encrypt and decrypt under the shared engine lock while keys
// change under the exclusive one. Every thread keeps its own cipher contexts; each packet must
// decode with the keys in force when it was made.
TEST(Cipher, KeyChangesWhileThreadsEncryptAndDecrypt)
{
    std::mt19937 rng(34);
    vpncore::Cipher sender, receiver;
    std::shared_mutex engineLock;
    {
        const Bytes key = aesBlob(rng);
        sender.configure(0, vpncore::kCipherAesGcm, true, key.data(), key.size());
        receiver.configure(0, vpncore::kCipherAesGcm, true, key.data(), key.size());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, packets{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 local(100 + t);
            while (!stop.load()) {
                const Bytes frame = randomBytes(60 + local() % 1400, local);
                std::shared_lock<std::shared_mutex> lock(engineLock);
                Packet packet;
                if (!encodeFrame(sender, frame, packet) || !decodesTo(receiver, packet, frame)) ++failures;
                ++packets;
                packets.notify_all();
            }
        });
    }
    for (int change = 0; change < 200; ++change) {
        const Bytes key = aesBlob(rng);
        std::uint32_t slot = change % 2;
        {
            std::unique_lock<std::shared_mutex> lock(engineLock);
            sender.configure(slot, vpncore::kCipherAesGcm, true, key.data(), key.size());
            receiver.configure(slot, vpncore::kCipherAesGcm, true, key.data(), key.size());
        }
        // Let the threads use the new key before the next change.
        const int target = packets.load() + 3;
        for (int now = packets.load(); now < target; now = packets.load())
            packets.wait(now);
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// The contexts each thread keeps per key never change a result: through many key changes in
// both slots, more than a thread keeps contexts for and with keys coming back, every packet made
// so far decodes with the long-lived receiver exactly when it decodes with a receiver keyed
// afresh the same way.
TEST(Cipher, KeptContextsDecideAsFreshOnes)
{
    std::mt19937 rng(35);
    std::vector<Bytes> keys;
    for (int i = 0; i < 5; ++i)
        keys.push_back(aesBlob(rng));
    vpncore::Cipher sender, receiver;
    Bytes slotKey[2];
    struct Sent {
        Packet packet;
        Bytes frame;
    };
    std::vector<Sent> sent;
    int refused = 0;
    for (int change = 0; change < 40; ++change) {
        SCOPED_TRACE(change);
        const std::uint32_t slot = change % 2;
        const Bytes& key = keys[rng() % keys.size()];
        ASSERT_TRUE(sender.configure(slot, vpncore::kCipherAesGcm, true, key.data(), key.size()));
        ASSERT_TRUE(receiver.configure(slot, vpncore::kCipherAesGcm, true, key.data(), key.size()));
        slotKey[slot] = key;
        vpncore::Cipher fresh;
        for (std::uint32_t s = 0; s < 2; ++s) {
            if (slotKey[s].empty()) continue;
            ASSERT_TRUE(fresh.configure(s, vpncore::kCipherAesGcm, true, slotKey[s].data(), slotKey[s].size()));
        }

        Sent next{{}, randomBytes(60 + rng() % 1400, rng)};
        ASSERT_TRUE(encodeFrame(sender, next.frame, next.packet));
        sent.push_back(next);
        EXPECT_TRUE(decodesTo(receiver, next.packet, next.frame));
        for (const Sent& old : sent) {
            const bool expected = decodesTo(fresh, old.packet, old.frame);
            EXPECT_EQ(decodesTo(receiver, old.packet, old.frame), expected);
            refused += expected ? 0 : 1;
        }
    }
    EXPECT_GT(refused, 0); // old keys did go out of use
}

} // namespace
