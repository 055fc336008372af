// TinydbServer: the process-wide database server behind the C interface. It owns the
// listening TCP socket, the UDP socket on the same port, the server TLS context and the
// table of 32 client slots; one listen thread takes connections and gives each a slot, and
// one registration thread reads the registrations as they arrive on the UDP socket, proves
// them and announces the ports it takes.
//
// Locks, outermost first: slotLock (slot allocation, resets, finishedSlots), then the session
// manager's lock (the live sessions; every hook runs under it), then udpLock (the UDP
// descriptor, the reading of registrations, the registrations to prove, slotUses, portTakings),
// then a slot's own mutex, then its socket's mutex. Only the registration thread proves a
// registration (kernel look-ups, with no lock held) and runs the registration hook, after it
// has let go of udpLock (and the slot thread at a session's start).
#pragma once

#include "ssl/ssl_context.h"
#include "tinydb/client_handler.h"
#include "tinydb/registration_proof.h"
#include "tinydb/session_manager.h"
#include "tinydb/tinydb_server.h"
#include "tinydb/wire_protocol.h"
#include "utils/sys/socket_owner.h"
#include "utils/sys/unique_fd.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zanto::tinydb {

constexpr int kSlotCount = 32;
// Datagrams one reading of the update socket takes at most; the rest wait for the next. A full
// receive buffer of the default size (212992 bytes) holds 256 of the smallest datagrams, so one
// reading takes all that was queued when it began, even from a buffer four times that size; a
// flood of the port then holds up an update by one buffer's worth, not for as long as it lasts.
constexpr int kRegistrationReadsPerDrain = 1024;

// Registrations one reading may leave to be proven; more wait for the program's next repeat.
constexpr size_t kMostRegistrationsToProve = 4 * kRegistrationReadsPerDrain;

// Ports whose refusal ran out that one reading looks up again at most, after its new ports.
constexpr int kMostLookUpsAgainPerReading = 64;

// Whether the registration thread also waits for datagrams on the update socket; on unless a
// test turns it off, to take registrations off the socket before the server can (the thread
// then proves what sends and accepts read).
void setReadRegistrationsOnArrival(bool on);

// Runs on the registration thread before each kernel look-up that proves a registration: none
// unless a test sets one, to hold a look-up while it watches what waits for it. Null removes it.
void setBeforeRegistrationLookUp(void (*hook)());

class TinydbServer {
public:
    TinydbServer();
    ~TinydbServer();

    int start(startupParamsAdv* params);
    int stop();
    // The protocol version byte of the login answer.
    uint8_t getServerVersion() const { return wire::kProtocolVersion; }

    // ---- used by the slots and the update sender ----
    const startupParamsAdv& params() const { return params_; }
    const std::atomic<bool>& running() const { return running_; }
    int64_t ioPeriodMs() const { return ioPeriodMs_.load(); }
    void setIoPeriodMs(int64_t ms) { ioPeriodMs_.store(ms); }
    SessionManager& sessions() { return sessions_; }
    // Kernel look-ups made to prove registrations since the process started.
    uint64_t registrationLookUps() const { return registrationLookUps_.load(); }
    // Trial binds made to learn whether a registration's port is shared, since the process started.
    uint64_t registrationTrialBinds() const { return registrationTrialBinds_.load(); }
    TinydbClientHandler& slot(int index) { return *slots_[static_cast<size_t>(index)]; }
    // Called by a slot thread as it ends: the session ends, the slot waits for clean-up.
    void clientStop(int index);
    // Sleeps up to ms; returns early (false) when the server stops.
    bool pause(int ms);
    std::string fingerprint();
    int enumClient(int* position, tinydb_client_session* out);
    int sendUpdate(const void* data, size_t length, tinydb_client_session* session);
    // Clears the update port of the first taken slot registered from this address and port.
    void removeDeadSocket(const sockaddr_in& address);
    // Called by a slot thread once the slot index was sent: the session starts.
    void startSession(int index);

private:
    int initTcpUdpSockets();
    // A loopback-only server's UDP socket takes only datagrams from and to 127.0.0.1; false with
    // the reason in errorText_ (and errno) when the filter cannot be attached.
    bool filterUpdateSocket(int udp);
    // Duplicates of the caller's bound sockets in place of our own (initTcpUdpSockets' result).
    int adoptTcpUdpSockets();
    // The server TLS context from the certificate files; false with the reason in errorText_.
    bool useCrtAndKeyWithCtx(const std::string& certificatePath, const std::string& keyPath);
    // Gives every slot socket the server TLS context; false with the reason in errorText_.
    bool chargeTheContextIntoSockets();
    void listen_thread();
    // Waits for registrations beside the stop and reads them as they come (see start()).
    void registration_thread(int updateSocket);
    void addClient(int fd, const sockaddr_in& peer);
    // A free slot for the peer, or -1 with the reason in `why`.
    int findUnusedClientSlot(bool loopbackPeer, int64_t uid, const char*& why);
    void waitForFinishedClients();
    // Every slot is ready to stop: free, or its thread has ended.
    bool readyToStop();
    void waitForClients();
    // Every slot free, no finished slot waiting.
    void zeroClientTable();
    // Per slot, the count of the last taking of its update port; 0 for none.
    using TakenPorts = std::array<uint64_t, kSlotCount>;
    // A registration read for a live slot from a port that is not its update port yet.
    struct Registration {
        uint64_t slotUse; // slotUses_ of the slot when it was read
        uint32_t source;  // the datagram's source address and port, network order
        uint16_t port;
        uint8_t index;
    };
    // Reads at most kRegistrationReadsPerDrain datagrams, under udpLock; the number that were
    // datagrams (not errors). Registrations that may take a port wait in toProve_; true in
    // `queued` when one was added (the registration thread proves them).
    int drainRegistrations(bool& queued);
    // A drain for a caller other than the registration thread, which it wakes for what it queued.
    void drainRegistrationsAndWake();
    // On the registration thread: proves each registration (with no lock held; each source port
    // looked up once, a port refused lately not again, a slot's proofs bounded), then takes the
    // proven ports under udpLock for the slots' same sessions.
    TakenPorts takeProvenPorts(const std::vector<Registration>& registrations, const sockaddr_in& ours);
    // Runs the registration hook for the ports taken; on the registration thread, not under udpLock.
    void announceTakenPorts(const TakenPorts& taken);
    // sendUpdate's sending, under udpLock.
    void sendLocked(const void* data, size_t length, tinydb_client_session* session);
    // The address our update datagrams leave from (the UDP socket's, loopback for "any").
    bool updateSourceAddress(sockaddr_in& ours);
    // Whose is the UDP socket at `to` that datagrams from `from` reach: TheSlotsUser when it
    // holds its port on every address and is the slot's peer uid's (any socket for a peer on
    // another host), Other when it is another's, bound to one address, or there is none, Unknown
    // when the look-up failed; the failure is logged, with what it means, once until a look-up
    // answers.
    enum class Receiver { TheSlotsUser, Other, Unknown };
    Receiver receiverOwner(TinydbClientHandler& slot, int index, const sockaddr_in& from, const sockaddr_in& to,
                           const char* unknownMeans);
    // The kernel's answer about the socket on `port` (network order), judged for the slot
    // (receiverOwner's second half).
    Receiver judgeReceiver(TinydbClientHandler& slot, int index, uint16_t port, int lookUpError,
                           const zanto::utils::UdpReceiver& receiver, const char* unknownMeans);
    // Whether a registration for the slot from the holder's port is proven: judged as a receiver,
    // and the holder does not share its port (asked, and kept in `holder`, when that is all
    // that is left to know).
    Receiver judgeRegistration(TinydbClientHandler& slot, int index, uint16_t port, PortHolder& holder);
    // The address datagrams to a slot's peer come from: the one the client reached us at.
    sockaddr_in receiverLookUpSource(TinydbClientHandler& slot, sockaddr_in ours);
    void closeSockets();
    // Clears running, wakes the listen and registration threads and joins them.
    void stopThreads();

    std::array<std::unique_ptr<TinydbClientHandler>, kSlotCount> slots_;
    zanto::ssl::SSLContext context_;
    SessionManager sessions_;
    startupParamsAdv params_{};
    std::string baseDir_;
    std::string errorText_;

    std::recursive_mutex slotLock_;
    std::deque<int> finishedSlots_;
    uint32_t nextSessionId_ = 0;

    std::mutex stateLock_; // running_, the pause condition, the fingerprint
    std::condition_variable stateChanged_;
    std::atomic<bool> running_{false};
    std::string fingerprint_;
    std::atomic<int64_t> ioPeriodMs_{10000};

    std::mutex lifeLock_; // start and stop, one at a time
    int tcpSocket_ = -1;
    // Wakes the listen thread at the stop: shutting a listening socket down would end it for
    // every process that shares it.
    zanto::utils::UniqueFd stopEvent_;
    std::mutex udpLock_;
    int udpSocket_ = -1;
    // Per slot, how many times it was taken for a session: a registration read for one session
    // never takes a port for the next.
    std::array<uint64_t, kSlotCount> slotUses_{};
    // Registrations read and not yet proven, and the event that wakes the registration thread
    // for them.
    std::vector<Registration> toProve_;
    zanto::utils::UniqueFd proveEvent_;
    // The registration thread's alone: the ports refused lately, and the proofs of each slot.
    RefusedPorts refusals_;
    std::array<ProofBudget, kSlotCount> proofBudgets_{};
    std::atomic<uint64_t> registrationLookUps_{0};
    std::atomic<uint64_t> registrationTrialBinds_{0};
    // Per slot, how many times an update port was taken in it, over all its sessions.
    TakenPorts portTakings_{};
    std::thread hListenThread_;
    std::thread hRegistrationThread_;
};

// The process-wide server.
TinydbServer& theServer();

} // namespace zanto::tinydb
