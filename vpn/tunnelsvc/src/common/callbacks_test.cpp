/*
 * Exercises the callback hub and its dispatcher: empty slots and their fixed results, filled slots
 * called with their context, and queued calls run later on the dispatcher thread in order. Each
 * queued call keeps its own copies of the slot, the arguments and the caller scope from the moment
 * it was queued. Slot functions write into a Recorder, which is shared with the dispatcher thread,
 * so tests wait on it instead of sleeping. The last tests drive a dispatcher directly to show what
 * stop and a stopped thread do to queued work.
 */
#include "callbacks.h"
#include "common_test_support.h"

#include "result_codes.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace vpn {
namespace {

using test::vformat;
// What the hub's slot functions saw, shared with the dispatcher thread.
struct Recorder {
    // Guards both vectors and the wait on changed, because add runs on the dispatcher thread while
    // the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    // Kept in step with calls, one entry each, so a test can check which thread ran a given call.
    std::vector<pthread_t> threads;

    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        threads.push_back(pthread_self());
        changed.notify_all();
    }
    // Gives up after ten seconds and returns false, so a lost queued call fails the ASSERT instead
    // of hanging the test run.
    bool waitForCalls(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= count; });
    }
    // Returns a copy taken under the lock, so the comparison never reads a vector that the
    // dispatcher is still appending to.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

Recorder* recorderOf(void* context)
{
    return static_cast<Recorder*>(context);
}

TEST(CallbackHub, EmptySlotsGiveTheirDefaults)
{
    Callbacks hub;
    bool authResult = false;
    IpPool* pool = nullptr;
    std::string suffix = "kept";
    bool flags = false;
    // The outputs start at non-zero values so that the test can see whether the hub overwrote
    // them.
    uint32_t wins1 = 7, wins2 = 7;
    uint8_t major = 9, minor = 9, revision = 9;
    uint16_t build = 9;

    EXPECT_EQ(hub.userAuth(1, "user", "password", authResult), 0);
    EXPECT_EQ(hub.totpVerifyUrl(), "");
    EXPECT_EQ(hub.clientRegister(1, 2, "name"), 0);
    // Nobody judged the server: it is denied, never trusted by default.
    EXPECT_EQ(hub.clientCheckServerCertificate(nullptr, nullptr), 0);
    EXPECT_EQ(hub.ipPoolAddRef(&pool), result::kIpPoolUnavailable);
    EXPECT_EQ(hub.ipPoolFree(), result::kIpPoolUnavailable);
    EXPECT_FALSE(hub.getDnsSuffixForVpnClients(suffix));
    EXPECT_FALSE(hub.getServerFlagsForVpnClients(&flags));
    EXPECT_FALSE(hub.getWinsServersForVpnClients(&wins1, &wins2));
    // The version fields go on the wire: an empty slot leaves zeros, not what was there.
    hub.getAppVersion(major, minor, revision, build);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(revision, 0);
    EXPECT_EQ(build, 0);
    // Empty log and notification slots return at once.
    hub.logSSLDbg("nothing %d", 1);
    hub.logMainErr(5, "nothing %s", "here");
    hub.vpnClientStatusChange(nullptr, 10);
    hub.tunnelStatusChange("tunnel", 1, 2, 3);
    // A queued call with an empty slot adds nothing to the dispatcher's queue, so the count stays
    // at 0.
    EXPECT_EQ(hub.dispatcher()->queued(), 0u);
}

TEST(CallbackHub, FilledSlotsGetTheirContextAndArguments)
{
    Callbacks hub;
    Recorder recorder;
    // The lambdas capture nothing, so each one converts to the plain function pointer that the
    // slot stores; the Recorder comes back only through the context argument.
    hub.set(&Callbacks::logSSLDbgSlot, LogDbgFn([](void* c, const char* fmt, va_list args) {
                recorderOf(c)->add("ssl dbg " + vformat(fmt, args));
            }),
            &recorder);
    hub.set(&Callbacks::logVpnClientErrSlot, LogErrFn([](void* c, uint32_t code, const char* fmt, va_list args) {
                recorderOf(c)->add("client err " + std::to_string(code) + " " + vformat(fmt, args));
            }),
            &recorder);
    hub.set(&Callbacks::clientRegisterSlot,
            ClientRegisterFn([](void* c, uint32_t a, uint32_t b, const char* name, const char* vendor) {
                recorderOf(c)->add("register " + std::to_string(a) + " " + std::to_string(b) + " " + name + " " +
                                   vendor);
                return 77;
            }),
            &recorder);
    hub.set(&Callbacks::clientCheckServerCertificateSlot,
            ClientCheckServerCertificateFn([](void* c, Client*, CertVector* chain) {
                recorderOf(c)->add("check " + std::to_string(chain->size()));
                return 2;
            }),
            &recorder);
    // This slot takes no context, so the context argument of set is left at its default.
    hub.set(&Callbacks::getAppVersionSlot,
            GetAppVersionFn([](uint8_t& major, uint8_t& minor, uint8_t& revision, uint16_t& build) {
                major = 2;
                minor = 7;
                revision = 4;
                build = 3310;
            }));
    hub.set(&Callbacks::ipPoolFreeSlot, IpPoolFreeFn([](void* c) {
                recorderOf(c)->add("pool free");
                return 5;
            }),
            &recorder);

    hub.logSSLDbg("line %d of %s", 3, "text");
    hub.logVpnClientErr(149, "bad length %u", 4u);
    EXPECT_EQ(hub.clientRegister(1, 2, "peer"), 77);
    CertVector chain(2, nullptr);
    EXPECT_EQ(hub.clientCheckServerCertificate(nullptr, &chain), 2);
    // The slot returns 5, but the hub reports 0 after any call to this slot.
    EXPECT_EQ(hub.ipPoolFree(), 0);
    uint8_t major, minor, revision;
    uint16_t build;
    hub.getAppVersion(major, minor, revision, build);

    // These calls are synchronous, so they land in call order on this thread; the vendor text at
    // the end of the register line is added by the hub, not by the caller.
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"ssl dbg line 3 of text", "client err 149 bad length 4",
                                                             "register 1 2 peer Zanto", "check 2", "pool free"}));
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
    EXPECT_EQ(revision, 4);
    EXPECT_EQ(build, 3310);
}

TEST(CallbackHub, QueuedCallsRunInOrderOnTheDispatcherWithTheSlotOfTheirTime)
{
    Callbacks hub;
    Recorder first;
    Recorder second;
    const auto tunnelFn = TunnelStatusChangeFn([](void* c, const char* name, int a, int b, uint32_t d) {
        recorderOf(c)->add(std::string(name) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                           std::to_string(d));
    });
    hub.set(&Callbacks::tunnelStatusChangeSlot, tunnelFn, &first);
    hub.set(&Callbacks::clientDeregisterSlot, ClientDeregisterFn([](void* c, uint32_t id, const char* vendor) {
                recorderOf(c)->add("deregister " + std::to_string(id) + " " + vendor);
            }),
            &first);
    hub.set(&Callbacks::tunnelRegisterSlot, TunnelRegisterFn([](void* c, uint16_t id, const std::string& name) {
                recorderOf(c)->add("tunnel " + std::to_string(id) + " " + name);
            }),
            &first);

    std::string name = "alpha";
    hub.tunnelStatusChange(name.c_str(), 1, 2, 3);
    // Overwriting the string right after queuing shows that the queued call copied the name; the
    // first line still reads alpha.
    name = "overwritten"; // the queued call holds its own copy
    hub.clientDeregister(9);
    hub.tunnelRegister(4, "beta");
    // The slot changes after the calls were queued; they keep the old one.
    hub.set(&Callbacks::tunnelStatusChangeSlot, tunnelFn, &second);
    // This call is queued after the slot was changed, so it reaches the second Recorder while the
    // three earlier calls still reach the first.
    hub.tunnelStatusChange("gamma", 5, 6, 7);

    // The two Recorders are filled by one dispatcher thread in queue order, so waiting on the
    // first and then the second covers all four calls.
    ASSERT_TRUE(first.waitForCalls(3));
    ASSERT_TRUE(second.waitForCalls(1));
    EXPECT_EQ(first.snapshot(), (std::vector<std::string>{"alpha 1 2 3", "deregister 9 Zanto", "tunnel 4 beta"}));
    EXPECT_EQ(second.snapshot(), (std::vector<std::string>{"gamma 5 6 7"}));
    // All calls queued into the first Recorder ran on a thread other than the test thread.
    for (pthread_t thread : first.threads)
        EXPECT_FALSE(pthread_equal(thread, pthread_self()));
}

// A queued call runs on behalf of whoever queued it: its lines are that caller's.
TEST(CallbackHub, QueuedCallsRunOnBehalfOfTheCallerThatQueuedThem)
{
    using vpncmgr::CallerScope;
    Callbacks hub;
    Recorder recorder;
    hub.set(&Callbacks::tunnelStatusChangeSlot,
            TunnelStatusChangeFn([](void* c, const char* name, int, int, uint32_t) {
                // CallerScope::current() is read on the dispatcher thread, so the value it gives
                // is the one carried over from the scope that was active when the call was queued.
                recorderOf(c)->add(std::string(name) + " " + std::to_string(CallerScope::current()));
            }),
            &recorder);
    {
        const CallerScope user(65534);
        hub.tunnelStatusChange("user", 0, 0, 0);
        {
            const CallerScope root(0);
            hub.tunnelStatusChange("root", 0, 0, 0);
        }
    }
    // Queued outside any scope, so the call sees kNoCaller.
    hub.tunnelStatusChange("service", 0, 0, 0);
    ASSERT_TRUE(recorder.waitForCalls(3));
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"user 65534", "root 0",
                                                             "service " + std::to_string(CallerScope::kNoCaller)}));
}

// Slots without a context, and the record that the hub copies whole.
Recorder* g_contextFree = nullptr;

TEST(CallbackHub, QueuedRecordsAndContextFreeSlotsAreCopies)
{
    Callbacks hub;
    Recorder recorder;
    // The tunnelConnected slot has no context, so its lambda can reach the Recorder only through
    // this global.
    g_contextFree = &recorder;
    hub.set(&Callbacks::clientRegisterConnectionInfoSlot, [](void* c, ClientConnectionInfo* info) {
        recorderOf(c)->add("info " + std::to_string(info->data[0]) + " " + std::to_string(info->data[23]));
    }, &recorder);
    hub.set(&Callbacks::clientDeregisterConnectionInfoSlot, [](void* c, ClientConnectionInfo* info) {
        recorderOf(c)->add("gone " + std::to_string(info->data[0]));
    }, &recorder);
    hub.set(&Callbacks::tunnelConnectedSlot, [](uint32_t a, uint16_t b, uint16_t c, uint32_t d) {
        g_contextFree->add("connected " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                           std::to_string(d));
    });
    hub.set(&Callbacks::clientHostResolveSlot, [](void* c, uint32_t address, uint16_t port) {
        recorderOf(c)->add("resolve " + std::to_string(address) + " " + std::to_string(port));
    }, &recorder);

    ClientConnectionInfo info{};
    info.data[0] = 1;
    info.data[23] = 23;
    hub.clientRegisterConnectionInfo(info);
    // Changing the record after the first call was queued gives register 1 and deregister 99,
    // which shows that each queued call copied the whole record when it was queued.
    info.data[0] = 99; // the queued call holds its own copy
    hub.clientDeregisterConnectionInfo(info);
    hub.tunnelConnected(1, 2, 3, 4);
    // The hub passes the address on as the number it was given, so it prints in decimal as
    // 16777343.
    hub.clientHostResolve(0x0100007f, 4090);

    ASSERT_TRUE(recorder.waitForCalls(4));
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"info 1 23", "gone 99", "connected 1 2 3 4",
                                                             "resolve 16777343 4090"}));
    // Cleared before the Recorder goes out of scope so that no later code can reach a dead object
    // through the global.
    g_contextFree = nullptr;
}

// A queued call that blocks until the test lets it go, so the queue can be filled behind it.
class GateCall : public Callback {
public:
    explicit GateCall(CallbackDispatcher* dispatcher) : dispatcher_(dispatcher) {}
    // Marks itself started, waits until the test opens it, and then asks the dispatcher to stop
    // from the dispatcher's own thread, so the calls queued behind it are still waiting when the
    // stop is requested.
    void call() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        started_ = true;
        changed_.notify_all();
        // Holds the dispatcher thread here; anything queued meanwhile stays in the queue.
        changed_.wait(lock, [&] { return open_; });
        lock.unlock();
        // Called after the lock is released so that the stop request never runs while this gate's
        // mutex is held.
        dispatcher_->requestStop();
    }
    void waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    CallbackDispatcher* dispatcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool open_ = false;
};

class CountCall : public Callback {
public:
    explicit CountCall(int& count) : count_(count) {}
    void call() override { ++count_; }

private:
    // A reference to the test's counter, so the counter must outlive every CountCall that is still
    // queued.
    int& count_;
};

TEST(CallbackDispatcher, StopLeavesQueuedCallsUnrun)
{
    CallbackDispatcher* dispatcher = CallbackDispatcher::start();
    ASSERT_TRUE(dispatcher->isRunning());
    int ran = 0;
    auto gate = boost::make_shared<GateCall>(dispatcher);
    dispatcher->enqueue(gate);
    // Waits until the gate is actually running, so the two CountCalls are queued behind it and do
    // not run first.
    gate->waitStarted();
    dispatcher->enqueue(boost::make_shared<CountCall>(ran));
    dispatcher->enqueue(boost::make_shared<CountCall>(ran));
    gate->open(); // the gate asks for the stop from the dispatcher thread
    dispatcher->stop();
    EXPECT_FALSE(dispatcher->isRunning());
    EXPECT_EQ(ran, 0);
    // The stop came from the gate before the dispatcher took the next call, so both CountCalls
    // stay queued and unrun.
    EXPECT_EQ(dispatcher->queued(), 2u);
    delete dispatcher; // drops them without running them
    EXPECT_EQ(ran, 0);
}

TEST(CallbackDispatcher, WithoutThreadDropsTheCallWithAnErrorLine)
{
    Recorder recorder;
    // Uses the process-wide hub, because the stopped dispatcher reports the dropped call through
    // its main error slot.
    Callbacks* hub = Callbacks::getInstance();
    hub->set(&Callbacks::logMainErrSlot, LogErrFn([](void* c, uint32_t code, const char* fmt, va_list args) {
                 recorderOf(c)->add(std::to_string(code) + " " + vformat(fmt, args));
             }),
             &recorder);
    CallbackDispatcher* dispatcher = CallbackDispatcher::start();
    dispatcher->stop();
    int ran = 0;
    // The thread is already stopped, so the call is dropped at once with an error line instead of
    // being queued.
    dispatcher->enqueue(boost::make_shared<CountCall>(ran));
    // The slot is emptied before the Recorder leaves scope, because the process-wide hub outlives
    // this test.
    hub->set(&Callbacks::logMainErrSlot, LogErrFn(nullptr), nullptr);
    EXPECT_EQ(dispatcher->queued(), 0u);
    delete dispatcher;
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<std::string>{
                  "254 VPN: unable to enqueue async callback - CallbackDispatcher is not running"}));
}

TEST(CallbackHub, AdapterBindingOrderIsANoOp)
{
    // Both values give true, as the header states for Linux.
    EXPECT_TRUE(setVifnetAdapterBindingOrder(true));
    EXPECT_TRUE(setVifnetAdapterBindingOrder(false));
}

} // namespace
} // namespace vpn
