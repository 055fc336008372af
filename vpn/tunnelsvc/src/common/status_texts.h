// English texts of the VPN client's result codes, and the two process-wide sequence counters
// that number tunnel connections and routes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vpn {

// Sets text to the code's text; true for a code with a text of its own, otherwise
// "Unknown error" and false (255 has "Unknown error" as its own text and gives true).
bool getStatusString(std::string& text, int code);

// A counter whose identifiers start at 1; any thread may draw from it.
class SeqId {
public:
    uint32_t id() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::atomic<uint32_t> value_{0};
};

// Numbers the client's tunnel connections.
SeqId& g_vpnConnectionSeqId();
// Numbers routes handed to the tunnel engine.
SeqId& g_vpnRouteSeqId();

} // namespace vpn
