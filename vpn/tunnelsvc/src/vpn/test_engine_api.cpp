/*
 * Stands in for the engine API and the callback hub in tests. The constructor of RecordingEngine
 * installs it as the engine API and the destructor removes it. Each override formats its arguments
 * into one text line in calls_ under `mutex` and returns a status field the test can set
 * beforehand. connectionDelete can be parked through a hold flag, the deleteGate_ condition
 * variable and the deletesHeld_ counter. HubCapture points the log, status, safe-LAN and
 * certificate slots of the Callbacks singleton at static trampolines that take `this` as context;
 * those trampolines fill vectors that the wait methods watch through changed_.
 */
#include "tunnelsvc/src/vpn/test_engine_api.h"

#include "tunnelsvc/src/vpn/ip_text.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vpn::test {

namespace {

std::string net(std::uint32_t network, std::uint32_t mask)
{
    return std::string(dotted(network).c_str()) + "/" + dotted(mask).c_str();
}

} // namespace

RecordingEngine::RecordingEngine()
{
    setEngineApi(this);
}

RecordingEngine::~RecordingEngine()
{
    setEngineApi(nullptr);
}

// Every recorded call passes through here, so the mutex is not recursive-safe to hold while
// calling it.
void RecordingEngine::record(const std::string& line)
{
    std::lock_guard<std::mutex> guard(mutex);
    calls_.push_back(line);
}

std::vector<std::string> RecordingEngine::calls()
{
    std::lock_guard<std::mutex> guard(mutex);
    return calls_;
}

// Filters a snapshot from calls(), so the lock is not held while matching; rfind(prefix, 0) == 0
// is a plain prefix test.
std::vector<std::string> RecordingEngine::callsStartingWith(const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : calls())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Also drops the cipher blocks, so blocks and call lines restart together.
void RecordingEngine::clearCalls()
{
    std::lock_guard<std::mutex> guard(mutex);
    calls_.clear();
    cipherBlocks.clear();
}

int RecordingEngine::init(bool, vpncore::ZeroconfPortMapCallback, vpncore::ServerAddressCallback,
                          cmn::BroadcastTest)
{
    record("init");
    return initStatus;
}

int RecordingEngine::close()
{
    record("close");
    return 0;
}

// Formats without recording anything, so status-text lookups never appear in calls().
void RecordingEngine::statusString(int status, char* buffer, std::size_t length)
{
    std::snprintf(buffer, length, "status %d", status);
}

int RecordingEngine::setUdpPort(std::uint16_t port)
{
    // The port arrives in network order; ntohs makes the line show, e.g., bytes 0x1F 0x90 as 8080.
    record("setUdpPort " + std::to_string(ntohs(port)));
    return 0;
}

int RecordingEngine::connectionList(void*, std::uint32_t size)
{
    record("connectionList " + std::to_string(size));
    return connectionListStatus;
}

int RecordingEngine::connectionAdd(long long, std::uint32_t address, std::uint32_t mask, std::uint32_t server,
                                   std::uint16_t port, std::uint16_t, std::uint32_t dns1, std::uint32_t dns2,
                                   std::uint32_t, std::uint8_t protoVersion, const std::uint8_t*,
                                   const char* dnsSuffix, std::uint32_t, std::uint32_t)
{
    record("connectionAdd " + net(address, mask) + " server=" + dotted(server).c_str() + ":" +
           std::to_string(ntohs(port)) + " dns=" + dotted(dns1).c_str() + "," + dotted(dns2).c_str() +
           " proto=" + std::to_string(protoVersion) + " suffix=" + (dnsSuffix ? dnsSuffix : ""));
    return connectionAddStatus;
}

int RecordingEngine::connectionLocalIpUp(long long, std::uint32_t, std::uint16_t, const std::uint8_t*,
                                         const volatile bool*)
{
    record("localIpUp");
    return localIpUpStatus;
}

int RecordingEngine::connectionDelete(long long, std::uint32_t server, std::uint16_t, const std::uint8_t*)
{
    // Recorded before taking the unique_lock, because record() locks the same mutex and would
    // block on it.
    record(std::string("connectionDelete ") + dotted(server).c_str());
    std::unique_lock<std::mutex> lock(mutex);
    // While held, the count tells awaitHeldConnectionDelete that a thread has arrived. wait()
    // releases the mutex until releaseConnectionDelete clears the flag. One condition variable
    // serves both directions, so both sides use notify_all.
    if (holdingDelete_) {
        ++deletesHeld_;
        deleteGate_.notify_all();
        deleteGate_.wait(lock, [this] { return !holdingDelete_; });
        --deletesHeld_;
    }
    return 0;
}

void RecordingEngine::holdConnectionDelete()
{
    std::lock_guard<std::mutex> guard(mutex);
    holdingDelete_ = true;
}

void RecordingEngine::releaseConnectionDelete()
{
    std::lock_guard<std::mutex> guard(mutex);
    holdingDelete_ = false;
    // Wakes every parked connectionDelete at once.
    deleteGate_.notify_all();
}

bool RecordingEngine::awaitHeldConnectionDelete(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false if no delete reached the hold within the timeout; true once at least one is
    // parked.
    return deleteGate_.wait_for(lock, timeout, [this] { return deletesHeld_ > 0; });
}

int RecordingEngine::connectionGetStatus(long long, std::uint32_t, std::uint16_t, std::uint8_t* slot,
                                         std::uint32_t* lastSent, std::uint32_t* lastReceived, bool* dead)
{
    // The output pointers are written without checks, so callers must pass all four. The slot is
    // always reported as 0.
    record("getStatus");
    *slot = 0;
    *lastSent = lastSentId;
    *lastReceived = lastReceivedId;
    *dead = tunnelDead;
    return getStatusStatus;
}

int RecordingEngine::cipherAdd(std::uint32_t, std::uint16_t, std::uint8_t slot, std::uint8_t type,
                               bool primary, const std::uint8_t* block, std::uint16_t blockLength)
{
    {
        // Copies blockLength bytes from the caller's buffer under the lock, then releases it
        // before record() takes the lock again.
        std::lock_guard<std::mutex> guard(mutex);
        cipherBlocks.emplace_back(block, block + blockLength);
    }
    record("cipherAdd slot=" + std::to_string(slot) + " type=" + std::to_string(type) +
           (primary ? " primary" : " secondary"));
    return cipherAddStatus;
}

int RecordingEngine::cipherSetAsPrimary(std::uint32_t, std::uint16_t, std::uint8_t slot)
{
    record("cipherSetAsPrimary slot=" + std::to_string(slot));
    return 0;
}

int RecordingEngine::secretStartSending(std::uint32_t server, std::uint16_t port)
{
    record(std::string("secretStart ") + dotted(server).c_str() + ":" + std::to_string(ntohs(port)));
    return secretStartStatus;
}

int RecordingEngine::secretStopSending(std::uint32_t, std::uint16_t)
{
    record("secretStop");
    return 0;
}

int RecordingEngine::adapterIndex(std::uint32_t* index)
{
    *index = 7;
    // Always reports index 7 and records nothing.
    return 0;
}

int RecordingEngine::arpDelete(std::uint32_t, std::uint32_t address)
{
    record(std::string("arpDelete ") + dotted(address).c_str());
    return 0;
}

int RecordingEngine::routeAdd(long long, std::uint32_t network, std::uint32_t mask, std::uint32_t,
                              std::uint16_t, int mirror, std::uint32_t gateway)
{
    record("routeAdd " + net(network, mask) + " mirror=" + std::to_string(mirror) +
           " gw=" + dotted(gateway).c_str());
    return routeAddStatus;
}

int RecordingEngine::routeDelete(long long, std::uint32_t network, std::uint32_t mask)
{
    record("routeDelete " + net(network, mask));
    return 0;
}

int RecordingEngine::getRoute(std::uint32_t, std::uint32_t* gateway, std::uint32_t* mask,
                              std::uint32_t* index)
{
    // Not recorded; until haveBestRoute is set it answers not-found, and any null output pointer
    // is skipped.
    if (!haveBestRoute) return ZVPN_STATUS_ROUTE_NOT_FOUND;
    if (gateway) *gateway = bestGateway;
    if (mask) *mask = bestMask;
    if (index) *index = bestIndex;
    return 0;
}

bool RecordingEngine::exactRouteExists(std::uint32_t network, std::uint32_t mask)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Exact match on the (network, mask) pair; not recorded.
    return systemRoutes.count({network, mask}) != 0;
}

int RecordingEngine::sysRouteAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                                 std::uint32_t)
{
    record("sysRouteAdd " + net(network, mask) + " gw=" + dotted(gateway).c_str());
    return 0;
}

int RecordingEngine::sysRouteDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                                    std::uint32_t)
{
    record("sysRouteDelete " + net(network, mask) + " gw=" + dotted(gateway).c_str());
    return 0;
}

int RecordingEngine::getLocalRoutes(ROUTING_TABLE_STRUCT* rows, std::uint32_t* count,
                                    const std::set<std::uint32_t>&)
{
    // Size negotiation: a null buffer or too small a count gets BUFFER_TOO_SMALL with the needed
    // count. The first localRoutesExtraAsks calls get that answer even with room; with 2, calls 1
    // and 2 fail and call 3 copies. count is read before the checks, so it must not be null.
    ++localRoutesAsks_;
    record("getLocalRoutes " + std::to_string(*count));
    if (rows == nullptr || *count < localRoutes.size() || localRoutesAsks_ <= localRoutesExtraAsks) {
        *count = static_cast<std::uint32_t>(localRoutes.size());
        return ZVPN_STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(rows, localRoutes.data(), localRoutes.size() * sizeof(ROUTING_TABLE_STRUCT));
    *count = static_cast<std::uint32_t>(localRoutes.size());
    return 0;
}

// ---- Hub capture ----

HubCapture::HubCapture()
{
    // Six debug slots go to logDbg and five error slots to logErr; `this` is the context each
    // trampoline casts back.
    Callbacks* hub = Callbacks::getInstance();
    for (auto slot :
         {&Callbacks::logSysSlot, &Callbacks::logMainDbgSlot, &Callbacks::logSSLDbgSlot,
          &Callbacks::logVpnClientDbgSlot, &Callbacks::logCipherDbgSlot, &Callbacks::logZRIPLDbgSlot})
        hub->set(slot, &HubCapture::logDbg, this);
    for (auto slot : {&Callbacks::logMainErrSlot, &Callbacks::logSSLErrSlot, &Callbacks::logVpnClientErrSlot,
                      &Callbacks::logCipherErrSlot, &Callbacks::logZRIPLErrSlot})
        hub->set(slot, &HubCapture::logErr, this);
    hub->set(&Callbacks::vpnClientStatusChangeSlot, &HubCapture::status, this);
    hub->set(&Callbacks::vpnClientSafeLanStatusChangeSlot, &HubCapture::safeLan, this);
    hub->set(&Callbacks::clientCheckServerCertificateSlot, &HubCapture::checkCertificate, this);
}

HubCapture::~HubCapture()
{
    // Resets each slot to a typed null function and null context, so the hub stops calling into
    // this object once it is gone.
    Callbacks* hub = Callbacks::getInstance();
    for (auto slot :
         {&Callbacks::logSysSlot, &Callbacks::logMainDbgSlot, &Callbacks::logSSLDbgSlot,
          &Callbacks::logVpnClientDbgSlot, &Callbacks::logCipherDbgSlot, &Callbacks::logZRIPLDbgSlot})
        hub->set(slot, LogDbgFn{nullptr}, nullptr);
    for (auto slot : {&Callbacks::logMainErrSlot, &Callbacks::logSSLErrSlot, &Callbacks::logVpnClientErrSlot,
                      &Callbacks::logCipherErrSlot, &Callbacks::logZRIPLErrSlot})
        hub->set(slot, LogErrFn{nullptr}, nullptr);
    hub->set(&Callbacks::vpnClientStatusChangeSlot, VpnClientStatusChangeFn{nullptr}, nullptr);
    hub->set(&Callbacks::vpnClientSafeLanStatusChangeSlot, VpnClientSafeLanStatusChangeFn{nullptr}, nullptr);
    hub->set(&Callbacks::clientCheckServerCertificateSlot, ClientCheckServerCertificateFn{nullptr}, nullptr);
}

void HubCapture::logDbg(void* self, const char* fmt, va_list args)
{
    // Formats before locking; messages longer than 1023 characters are cut to fit the buffer.
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    auto* capture = static_cast<HubCapture*>(self);
    std::lock_guard<std::mutex> guard(capture->mutex_);
    capture->lines_.push_back(text);
}

void HubCapture::logErr(void* self, std::uint32_t code, const char* fmt, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    auto* capture = static_cast<HubCapture*>(self);
    std::lock_guard<std::mutex> guard(capture->mutex_);
    // Error lines carry the code as a prefix, e.g. "error 5: text", so contains() can match on it.
    capture->lines_.push_back("error " + std::to_string(code) + ": " + text);
}

void HubCapture::status(void* self, Client*, int code)
{
    auto* capture = static_cast<HubCapture*>(self);
    std::lock_guard<std::mutex> guard(capture->mutex_);
    capture->statuses_.push_back(code);
    // The time is pushed with the code, so statusTimes()[i] belongs to statuses()[i]; the notify
    // wakes waitForStatuses.
    capture->statusTimes_.push_back(std::chrono::steady_clock::now());
    capture->changed_.notify_all();
}

void HubCapture::safeLan(void* self, Client*, bool state)
{
    auto* capture = static_cast<HubCapture*>(self);
    std::lock_guard<std::mutex> guard(capture->mutex_);
    capture->safeLan_.push_back(state);
    capture->changed_.notify_all();
}

int HubCapture::checkCertificate(void* self, Client*, CertVector* chain)
{
    auto* capture = static_cast<HubCapture*>(self);
    std::lock_guard<std::mutex> guard(capture->mutex_);
    // Counted under the mutex so the waitForCertificateAsks predicate sees the new value when
    // woken; a null chain is stored as length 0.
    ++capture->certificateAsks;
    capture->lastChainLength = chain ? chain->size() : 0;
    capture->changed_.notify_all();
    return capture->certificateAnswer;
}

void HubCapture::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
    statuses_.clear();
    statusTimes_.clear();
    safeLan_.clear();
}

std::vector<std::string> HubCapture::lines()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

bool HubCapture::contains(const std::string& text)
{
    // Substring match over a snapshot of the lines.
    for (const std::string& line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::vector<int> HubCapture::statuses()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return statuses_;
}

std::vector<std::chrono::steady_clock::time_point> HubCapture::statusTimes()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return statusTimes_;
}

bool HubCapture::waitForStatuses(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(mutex_);
    // count is a total since the last clear(), not relative to the call; returns false on timeout.
    return changed_.wait_for(guard, timeout, [&] { return statuses_.size() >= count; });
}

bool HubCapture::waitForCertificateAsks(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return certificateAsks >= count; });
}

bool HubCapture::waitForSafeLanChanges(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return safeLan_.size() >= count; });
}

std::vector<bool> HubCapture::safeLanChanges()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return safeLan_;
}

} // namespace vpn::test
