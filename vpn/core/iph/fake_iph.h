// A recording stand-in for the iph functions, linked into unit tests instead of the real
// system layer: each call is recorded with its arguments and answers with a result the test
// chose (kOk unless set). Thread-safe, so engine threads may call it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/iph/iph.h"

namespace iph::fake {

struct Call {
    std::string function;            // "rtAdd", "ipSetPrimary", ...
    std::vector<std::uint32_t> args; // numeric arguments in order
    std::string text;                // the text argument, if any

    bool operator==(const Call& other) const = default;
};

// A readable call in test failures: ipDelete(7, 16777226).
void PrintTo(const Call& call, std::ostream* out);

// Every call since the last reset, in order.
std::vector<Call> calls();
// Only the calls of one function.
std::vector<Call> calls(const std::string& function);
// Forgets the calls and the chosen results.
void reset();
// The result every later call of the function returns.
void setResult(const std::string& function, int result);
// Entries rtList, ipList and dnsServers answer with.
void setRoutes(const std::vector<RtEntry>& routes);
void setAddresses(const std::vector<IpEntry>& addresses);

} // namespace iph::fake
