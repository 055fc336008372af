/*
 * Records how the engine calls the iph functions, and lets tests choose what those calls answer
 * and what they list. Every call goes through record(), which appends a Call (name, numeric
 * arguments, optional text) to one process-wide State and returns the result set for that name
 * with setResult, or the function's default. rtList and ipList also copy the routes and addresses
 * set with setRoutes and setAddresses, but only when their result is kOk. All of State is guarded
 * by one mutex. reset() clears calls, results, routes and addresses alike, so tests call it
 * between cases to keep one test's settings out of the next.
 */
#include "core/iph/fake_iph.h"

#include <map>
#include <mutex>

namespace iph::fake {
namespace {

// One State for the whole process. results is keyed by function name only, so both
// getIfacePermanentHwAddr overloads share one entry.
struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, int> results;
    std::vector<RtEntry> routes;
    std::vector<IpEntry> addresses;
};

// A function-local static, built on first use, so any caller sees it constructed, whatever the
// order of static initialisation.
State& state()
{
    static State s;
    return s;
}

// Functions that fill outputs the fake does not model answer kNotAvailable by default.
int record(const char* function, std::vector<std::uint32_t> args, std::string text = {},
           int defaultResult = kOk)
{
    // The call is stored before the result is chosen, so calls() lists failed calls too.
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back(Call{function, std::move(args), std::move(text)});
    auto it = s.results.find(function);
    return it == s.results.end() ? defaultResult : it->second;
}

} // namespace

// Returns a copy taken under the lock, so callers can go through it while other threads keep
// recording.
std::vector<Call> calls()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().calls;
}

std::vector<Call> calls(const std::string& function)
{
    // Filters a snapshot from calls() rather than holding the lock, so a call recorded meanwhile
    // may be missed.
    std::vector<Call> out;
    for (const Call& c : calls())
        if (c.function == function) out.push_back(c);
    return out;
}

void reset()
{
    // Results are cleared here as well: a setResult lasts until the next reset, over any number of
    // calls.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().calls.clear();
    state().results.clear();
    state().routes.clear();
    state().addresses.clear();
}

void setResult(const std::string& function, int result)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().results[function] = result;
}

// Found by GoogleTest through argument-dependent lookup for printing a Call in failure messages.
// For example, rtAdd(1, 2), dnsSet(7, 1, 0, "corp") or getIfaceIfIndex("eth0"). Empty text is left
// out.
void PrintTo(const Call& call, std::ostream* out)
{
    *out << call.function << '(';
    for (std::size_t i = 0; i < call.args.size(); ++i)
        *out << (i == 0 ? "" : ", ") << call.args[i];
    if (!call.text.empty()) *out << (call.args.empty() ? "\"" : ", \"") << call.text << '"';
    *out << ')';
}

void setRoutes(const std::vector<RtEntry>& routes)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().routes = routes;
}

void setAddresses(const std::vector<IpEntry>& addresses)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().addresses = addresses;
}

} // namespace iph::fake

namespace iph {

using fake::record;

int rtAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex, bool flag)
{
    // The bool is stored as 0 or 1 among the numeric arguments, so tests compare it as the fifth
    // value.
    return record("rtAdd", {network, mask, gateway, ifIndex, flag});
}

int rtDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex,
             bool flag, bool force)
{
    return record("rtDelete", {network, mask, gateway, ifIndex, flag, force});
}

int rtList(std::vector<RtEntry>& entries, unsigned flags)
{
    // record() has already released the lock, so taking it again below cannot deadlock. On any
    // result other than kOk, entries is left untouched.
    int result = record("rtList", {flags});
    if (result == kOk) {
        std::lock_guard<std::mutex> lock(fake::state().mutex);
        entries = fake::state().routes;
    }
    return result;
}

int arpDelete(std::uint32_t ifIndex, std::uint32_t address)
{
    return record("arpDelete", {ifIndex, address});
}

int ipList(std::vector<IpEntry>& entries)
{
    int result = record("ipList", {});
    if (result == kOk) {
        std::lock_guard<std::mutex> lock(fake::state().mutex);
        entries = fake::state().addresses;
    }
    return result;
}

int ipAdd(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask)
{
    return record("ipAdd", {ifIndex, address, mask});
}

int ipDelete(std::uint32_t ifIndex, std::uint32_t address)
{
    return record("ipDelete", {ifIndex, address});
}

int ipSetPrimary(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask)
{
    return record("ipSetPrimary", {ifIndex, address, mask});
}

int ipDeletePrimary(std::uint32_t ifIndex)
{
    return record("ipDeletePrimary", {ifIndex});
}

int createServiceIpv4Settings(std::uint32_t ifIndex, std::uint32_t address, std::uint32_t mask)
{
    return record("createServiceIpv4Settings", {ifIndex, address, mask});
}

int dnsSet(std::uint32_t ifIndex, std::uint32_t dns1, std::uint32_t dns2, const std::string& domain)
{
    // A zero first server is refused before record(), so no dnsSet call is seen and a setResult
    // for dnsSet has no effect on it.
    if (dns1 == 0) return kZeroAddress;
    return record("dnsSet", {ifIndex, dns1, dns2}, domain);
}

int dnsRestore(std::uint32_t ifIndex)
{
    return record("dnsRestore", {ifIndex});
}

int winsSet(std::uint32_t ifIndex, std::uint32_t wins1, std::uint32_t wins2)
{
    // Same as dnsSet: a zero first WINS server is neither recorded nor subject to setResult.
    if (wins1 == 0) return kZeroAddress;
    return record("winsSet", {ifIndex, wins1, wins2});
}

int winsRestore(std::uint32_t ifIndex)
{
    return record("winsRestore", {ifIndex});
}

int dnsServers(std::list<IpAddressWithInterface>& servers)
{
    // The list is cleared whatever the result, so callers always get it empty.
    servers.clear();
    return record("dnsServers", {});
}

int dnsSearchDomains(std::list<std::string>& domains)
{
    domains.clear();
    return record("dnsSearchDomains", {});
}

int winsServers(std::list<IpAddressWithInterface>& servers)
{
    servers.clear();
    return record("winsServers", {});
}

int dhcpRelease(std::uint32_t ifIndex)
{
    return record("dhcpRelease", {ifIndex});
}

int dhcpRenew(std::uint32_t ifIndex)
{
    return record("dhcpRenew", {ifIndex});
}

int loopbackIfIndex(std::uint32_t&)
{
    // The output is never written. The default kNotAvailable tells callers there is no value,
    // unless a test sets kOk, which leaves the output as the caller had it.
    return record("loopbackIfIndex", {}, {}, kNotAvailable);
}

int getIfaceDstAddr(std::uint32_t ifIndex, std::uint32_t&)
{
    return record("getIfaceDstAddr", {ifIndex}, {}, kNotAvailable);
}

int getIfaceHwAddr(std::uint32_t ifIndex, std::uint8_t*)
{
    return record("getIfaceHwAddr", {ifIndex}, {}, kNotAvailable);
}

int getIfacePermanentHwAddr(std::uint32_t ifIndex, std::uint8_t*)
{
    return record("getIfacePermanentHwAddr", {ifIndex}, {}, kNotAvailable);
}

int getIfacePermanentHwAddr(const std::string& ifName, std::uint8_t*)
{
    // Recorded with no numeric arguments and the name as text, so PrintTo shows
    // getIfacePermanentHwAddr("name").
    return record("getIfacePermanentHwAddr", {}, ifName, kNotAvailable);
}

int getIfaceMtu(std::uint32_t ifIndex, std::uint32_t&)
{
    return record("getIfaceMtu", {ifIndex}, {}, kNotAvailable);
}

int getIfaceIfIndex(const std::string& ifName, std::uint32_t&)
{
    return record("getIfaceIfIndex", {}, ifName, kNotAvailable);
}

} // namespace iph
