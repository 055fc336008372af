// Update datagrams and the registrations that ask for them.
//
// Registrations: the registration thread reads them as they arrive, and every send and accept
// first reads those still waiting on the UDP socket; each reading takes a bounded number, so that
// a flood of the port holds up an update, an accept or the stop by one reading, not for as long
// as it lasts. A reading keeps only the registrations that could take a port: exactly 4 bytes,
// naming a live slot, from the slot's peer address and from another port than the slot's update
// port (a repeat from that port changes nothing). The registration thread proves them with no
// lock held, one kernel look-up per source port however often a reading saw it, takes the proven
// ports and runs the registration hook for them: a sender may hold the host's locks, which the
// host's session hooks take under the session list's lock. A send never waits for a look-up of a
// registration; a registration it read is proven at once by the thread it wakes.
//
// What a flood costs: a port refused stays refused without a look-up for a little less than a
// program's repeat (each port on its own, however many flood), so a flood from every port costs
// one look-up per port in that time, and without a flood the socket that binds a refused port
// next waits at most one repeat; under a flood it waits among the flood's ports whose refusal ran
// out, of which a reading looks up only so many. A flood that outruns this thread keeps the
// socket's queue full, and the kernel drops registrations with the rest: a program's next repeat
// is a new chance. Look-ups that prove a slot's registration are bounded per slot and second: a
// user who moves its own registration between its own sockets spends its own slot's share alone.
//
// A registration is proven when the UDP socket holding its source port holds that port on every
// address (bound to 0.0.0.0, on no device, unconnected), shares it with no other socket (no
// SO_REUSEADDR, which lets any user bind the port on another address) and belongs to the slot's
// peer uid. On loopback the source address proves nothing (any user may send "from" 127.0.0.1
// with IP_PKTINFO), nor does a socket bound to one address or one that shares its port: another
// user may bind the same port on 127.0.0.2 and send from it. Unproven registrations are ignored
// without a line each.
//
// Sends: the version byte and the payload to each registered slot's TCP peer address. The same
// receiver is asked for again before each send: a program may close its socket while its session
// goes on, and whoever binds that port next must not hear the session's updates. A look-up that
// fails (no descriptor, no buffer, a netlink error) proves nothing either way: the update is not
// sent, the registration stays, and the failure is logged once per slot until a look-up answers
// again (one line for each spell of failures, not one per update).
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server_core.h"
#include "tinydb/wire_messages.h"
#include "utils/sys/socket_owner.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <map>
#include <tuple>
#include <sys/socket.h>

namespace zanto::tinydb {
namespace {

constexpr size_t kRegistrationBuffer = 512;
constexpr int kMaxReceiveErrors = 50;
constexpr int kLogProgress = 4;

std::atomic<void (*)()> beforeRegistrationLookUp{nullptr};

} // namespace

void setBeforeRegistrationLookUp(void (*hook)())
{
    beforeRegistrationLookUp.store(hook);
}

bool TinydbServer::updateSourceAddress(sockaddr_in& ours)
{
    socklen_t oursLength = sizeof(ours);
    if (getsockname(udpSocket_, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0)
        return false;
    if (ours.sin_addr.s_addr == htonl(INADDR_ANY))
        ours.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
}

int TinydbServer::drainRegistrations(bool& queued)
{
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
        if (!slot.inUse.load() || slot.peerAddress.load() != source.sin_addr.s_addr ||
            slot.updatePort.load() == source.sin_port)
            continue;
        // Beyond the bound the program's next repeat brings it again.
        if (toProve_.size() >= kMostRegistrationsToProve)
            continue;
        toProve_.push_back(Registration{slotUses_[index], source.sin_addr.s_addr, source.sin_port,
                                        static_cast<uint8_t>(index)});
        queued = true;
    }
    return datagrams;
}

void TinydbServer::drainRegistrationsAndWake()
{
    bool queued = false;
    drainRegistrations(queued);
    if (queued) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = write(proveEvent_.get(), &one, sizeof(one));
    }
}

TinydbServer::TakenPorts TinydbServer::takeProvenPorts(const std::vector<Registration>& registrations,
                                                       const sockaddr_in& ours)
{
    const auto now = ProofClock::now();
    // Within one reading a port is looked up once, however many registrations came from it.
    std::map<std::tuple<uint32_t, uint32_t, uint16_t>, PortHolder> answers;
    std::vector<bool> proven(registrations.size(), false);
    const auto prove = [&](size_t i, const sockaddr_in& from) {
        const Registration& registration = registrations[i];
        TinydbClientHandler& slot = *slots_[registration.index];
        const uint32_t fromAddress = from.sin_addr.s_addr;
        auto [answer, fresh] = answers.try_emplace({fromAddress, registration.source, registration.port});
        PortHolder& holder = answer->second;
        if (fresh) {
            if (void (*hook)() = beforeRegistrationLookUp.load())
                hook();
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = registration.source;
            to.sin_port = registration.port;
            holder.error = zanto::utils::udpReceiver(from, to, &holder.receiver);
            ++registrationLookUps_;
        }
        switch (judgeRegistration(slot, registration.index, registration.port, holder)) {
        case Receiver::TheSlotsUser:
            proven[i] = true;
            if (fresh)
                proofBudgets_[registration.index].spend();
            break;
        case Receiver::Other:
            refusals_.remember(fromAddress, registration.source, registration.port, holder, now);
            break;
        case Receiver::Unknown:
            break;
        }
        return fresh;
    };
    // Ports whose refusal ran out are looked up again after the reading's other ports, and only
    // so many: a flood from more ports than can be looked up as fast as their refusals run out
    // never holds up a port seen for the first time; the ports left wait for their next sending.
    std::vector<size_t> refusedBefore;
    for (size_t i = 0; i < registrations.size(); ++i) {
        const Registration& registration = registrations[i];
        TinydbClientHandler& slot = *slots_[registration.index];
        if (slot.peerUid.load() == TinydbClientHandler::kUnknownUid) {
            proven[i] = true; // a peer on another host: its address is all there is
            continue;
        }
        if (!proofBudgets_[registration.index].allows(registration.slotUse, now))
            continue;
        const sockaddr_in from = receiverLookUpSource(slot, ours);
        // A recent refusal stands; a program whose port it was repeats its registration. An
        // answer that could take the registration is asked for afresh.
        if (const PortHolder* refused = refusals_.find(from.sin_addr.s_addr, registration.source, registration.port,
                                                       now)) {
            const Receiver was = judgeReceiver(slot, registration.index, registration.port, refused->error,
                                               refused->receiver, "");
            if (was == Receiver::Other || (was == Receiver::TheSlotsUser && refused->shared.value_or(false)))
                continue;
        }
        if (refusals_.refusedBefore(from.sin_addr.s_addr, registration.source, registration.port))
            refusedBefore.push_back(i);
        else
            prove(i, from);
    }
    int lookedUpAgain = 0;
    for (const size_t i : refusedBefore) {
        if (lookedUpAgain == kMostLookUpsAgainPerReading)
            break;
        const Registration& registration = registrations[i];
        if (!proofBudgets_[registration.index].allows(registration.slotUse, now))
            continue;
        if (prove(i, receiverLookUpSource(*slots_[registration.index], ours)))
            ++lookedUpAgain;
    }

    TakenPorts taken{};
    std::lock_guard<std::mutex> lock(udpLock_);
    for (size_t i = 0; i < registrations.size(); ++i) {
        const Registration& registration = registrations[i];
        TinydbClientHandler& slot = *slots_[registration.index];
        // The session it was read for, still: a slot taken again since belongs to another.
        if (!proven[i] || !slot.inUse.load() || slotUses_[registration.index] != registration.slotUse ||
            slot.peerAddress.load() != registration.source || slot.updatePort.load() == registration.port)
            continue;
        slot.updatePort.store(registration.port);
        taken[registration.index] = ++portTakings_[registration.index];
    }
    return taken;
}

void TinydbServer::announceTakenPorts(const TakenPorts& taken)
{
    for (int index = 0; index < kSlotCount; ++index) {
        if (taken[static_cast<size_t>(index)] != 0)
            sessions_.portTaken(slots_[static_cast<size_t>(index)]->session(), taken[static_cast<size_t>(index)]);
    }
}

sockaddr_in TinydbServer::receiverLookUpSource(TinydbClientHandler& slot, sockaddr_in ours)
{
    // Sent from the address the client reached us at.
    if (uint32_t local = slot.localAddress())
        ours.sin_addr.s_addr = local;
    return ours;
}

TinydbServer::Receiver TinydbServer::receiverOwner(TinydbClientHandler& slot, int index, const sockaddr_in& from,
                                                   const sockaddr_in& to, const char* unknownMeans)
{
    if (slot.peerUid.load() == TinydbClientHandler::kUnknownUid)
        return Receiver::TheSlotsUser; // a peer on another host: its address is all there is
    zanto::utils::UdpReceiver receiver{};
    const int error = zanto::utils::udpReceiver(receiverLookUpSource(slot, from), to, &receiver);
    return judgeReceiver(slot, index, to.sin_port, error, receiver, unknownMeans);
}

TinydbServer::Receiver TinydbServer::judgeReceiver(TinydbClientHandler& slot, int index, uint16_t port,
                                                   int lookUpError, const zanto::utils::UdpReceiver& receiver,
                                                   const char* unknownMeans)
{
    if (lookUpError != 0 && lookUpError != ENOENT) {
        if (!slot.ownerLookUpFailing.exchange(true))
            tinydb_logf(kLogProgress, "",
                        "Client slot %d: the owner of UDP port %u cannot be looked up (%s); until it can, %s", index,
                        ntohs(port), strerror(lookUpError), unknownMeans);
        return Receiver::Unknown;
    }
    slot.ownerLookUpFailing.store(false);
    return lookUpError == 0 && receiver.holdsPortOnEveryAddress &&
                   static_cast<int64_t>(receiver.uid) == slot.peerUid.load()
               ? Receiver::TheSlotsUser
               : Receiver::Other;
}

TinydbServer::Receiver TinydbServer::judgeRegistration(TinydbClientHandler& slot, int index, uint16_t port,
                                                       PortHolder& holder)
{
    const char* unknownMeans = "its registrations are refused";
    const Receiver receiver = judgeReceiver(slot, index, port, holder.error, holder.receiver, unknownMeans);
    if (receiver != Receiver::TheSlotsUser)
        return receiver;
    if (!holder.shared) {
        bool shared = true;
        ++registrationTrialBinds_;
        const int error = zanto::utils::udpPortShared(port, &shared);
        // A privileged port cannot be tried without the privilege, which the service lacks: proven
        // by nothing.
        if (error != 0 && error != EACCES && error != EPERM)
            return judgeReceiver(slot, index, port, error, holder.receiver, unknownMeans);
        holder.shared = error != 0 || shared;
    }
    return *holder.shared ? Receiver::Other : Receiver::TheSlotsUser;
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
    drainRegistrationsAndWake();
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
            // The registered socket is gone, or the port is now another's or held on one address
            // only: the registration ends with it (the program registers again with a socket of
            // its own).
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
