// Update datagrams: the registration thread reads registrations as they arrive, and every send
// first reads those still waiting on the UDP socket; each reading takes a bounded number (a flood
// of the port must not hold up an update, an accept or the stop for as long as it lasts). A send
// then sends the version byte and the payload to each registered slot's TCP peer address. A port
// newly set or changed runs the registration hook on the registration thread, whoever read it:
// a sender may hold the host's locks, which the host's session hooks take under the session
// list's lock. A repeat from the same port changes nothing.
// A registration counts only when it is exactly 4 bytes, comes from the slot's peer address
// and from a socket owned by the slot's peer uid: on loopback the address alone proves nothing.
// The same owner is asked for again before each send: a program may close its socket while its
// session goes on, and whoever binds that port next must not hear the session's updates. A
// look-up that fails (no descriptor, no buffer, a netlink error) proves nothing either way: the
// update is not sent, the registration stays, and the failure is logged once per slot until a
// look-up answers again (one line for each spell of failures, not one per update).
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server_core.h"
#include "tinydb/wire_messages.h"
#include "utils/sys/socket_owner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace zanto::tinydb {
namespace {

constexpr size_t kRegistrationBuffer = 512;
constexpr int kMaxReceiveErrors = 50;
constexpr int kLogProgress = 4;

} // namespace

bool TinydbServer::updateSourceAddress(sockaddr_in& ours)
{
    socklen_t oursLength = sizeof(ours);
    if (getsockname(udpSocket_, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0)
        return false;
    if (ours.sin_addr.s_addr == htonl(INADDR_ANY))
        ours.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
}

int TinydbServer::drainRegistrations()
{
    sockaddr_in ours{};
    if (!updateSourceAddress(ours))
        return 0;
    int datagrams = 0;
    int errors = 0;
    for (int reads = 0; reads < kRegistrationReadsPerDrain && errors < kMaxReceiveErrors; ++reads) {
        uint8_t buffer[kRegistrationBuffer];
        sockaddr_in source{};
        socklen_t length = sizeof(source);
        ssize_t got = recvfrom(udpSocket_, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source),
                               &length);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (length >= sizeof(sockaddr_in) && source.sin_family == AF_INET)
                removeDeadSocket(source);
            ++errors;
            continue;
        }
        ++datagrams;
        uint32_t index = 0;
        if (!wire::decodeUdpRegistration(buffer, static_cast<size_t>(got), index) || index >= kSlotCount)
            continue;
        TinydbClientHandler& slot = *slots_[index];
        if (!slot.inUse.load() || slot.peerAddress.load() != source.sin_addr.s_addr)
            continue;
        // A repeat from the registered port: its owner was proven when it was taken, and every
        // send asks for it again.
        if (slot.updatePort.load() == source.sin_port)
            continue;
        // The sender is the socket that would receive our reply to it; unproven, it does not count.
        if (receiverOwner(slot, static_cast<int>(index), ours, source, "its registrations are refused") !=
            Receiver::TheSlotsUser)
            continue;
        slot.updatePort.store(source.sin_port);
        unannounced_[index] = ++portTakings_[index];
        // The registration thread runs the hook, holding none of the locks a sender may hold.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = write(announceEvent_.get(), &one, sizeof(one));
    }
    return datagrams;
}

void TinydbServer::announceTakenPorts(const TakenPorts& taken)
{
    for (int index = 0; index < kSlotCount; ++index) {
        if (taken[static_cast<size_t>(index)] != 0)
            sessions_.portTaken(slots_[static_cast<size_t>(index)]->session(), taken[static_cast<size_t>(index)]);
    }
}

TinydbServer::Receiver TinydbServer::receiverOwner(TinydbClientHandler& slot, int index, sockaddr_in from,
                                                   const sockaddr_in& to, const char* unknownMeans)
{
    const int64_t slotUid = slot.peerUid.load();
    if (slotUid == TinydbClientHandler::kUnknownUid)
        return Receiver::TheSlotsUser; // a peer on another host: its address is all there is
    // Sent from the address the client reached us at (its UDP socket may be connected to it).
    if (uint32_t local = slot.localAddress())
        from.sin_addr.s_addr = local;
    uid_t owner = 0;
    const int error = zanto::utils::udpReceiverOwner(from, to, &owner);
    if (error != 0 && error != ENOENT) {
        if (!slot.ownerLookUpFailing.exchange(true))
            tinydb_logf(kLogProgress, "",
                        "Client slot %d: the owner of UDP port %u cannot be looked up (%s); until it can, %s", index,
                        ntohs(to.sin_port), strerror(error), unknownMeans);
        return Receiver::Unknown;
    }
    slot.ownerLookUpFailing.store(false);
    return error == 0 && static_cast<int64_t>(owner) == slotUid ? Receiver::TheSlotsUser : Receiver::Other;
}

void TinydbServer::removeDeadSocket(const sockaddr_in& address)
{
    for (auto& slot : slots_) {
        if (slot->inUse.load() && slot->peerAddress.load() == address.sin_addr.s_addr &&
            slot->updatePort.load() == address.sin_port) {
            slot->updatePort.store(0);
            return;
        }
    }
}

int TinydbServer::sendUpdate(const void* data, size_t length, tinydb_client_session* session)
{
    if (length > wire::kMaxUpdatePayload)
        return TINYDB_ERR_MEMORY;
    std::lock_guard<std::mutex> lock(udpLock_);
    if (udpSocket_ < 0)
        return 0;
    drainRegistrations();
    sendLocked(data, length, session);
    return 0;
}

void TinydbServer::sendLocked(const void* data, size_t length, tinydb_client_session* session)
{
    sockaddr_in ours{};
    if (!updateSourceAddress(ours))
        return;
    wire::BufferSink datagram;
    wire::writeUpdateDatagram(datagram, static_cast<const uint8_t*>(data), length);
    for (int index = 0; index < kSlotCount; ++index) {
        TinydbClientHandler& slot = *slots_[static_cast<size_t>(index)];
        if (!slot.inUse.load())
            continue;
        uint16_t port = slot.updatePort.load();
        if (port == 0 || (session && slot.session() != session))
            continue;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = slot.peerAddress.load();
        target.sin_port = port;
        switch (receiverOwner(slot, index, ours, target, "its updates are held back and its registration stays")) {
        case Receiver::TheSlotsUser:
            break;
        case Receiver::Other:
            // The registered socket is gone, or the port is now another user's: the registration
            // ends with it (the program registers again with a socket of its own).
            slot.updatePort.store(0);
            continue;
        case Receiver::Unknown:
            continue;
        }
        // Sends that fail are neither reported nor retried.
        sendto(udpSocket_, datagram.bytes().data(), datagram.bytes().size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&target), sizeof(target));
    }
}

} // namespace zanto::tinydb

int tinydb_send_update_pkt(const void* data, size_t length, tinydb_client_session* session)
{
    if (length > zanto::tinydb::wire::kMaxUpdatePayload)
        return zanto::tinydb::TINYDB_ERR_MEMORY;
    if (!data && length > 0)
        return zanto::tinydb::TINYDB_ERR_SYSTEM;
    return zanto::tinydb::theServer().sendUpdate(data, length, session);
}
