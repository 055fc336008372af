/*
 * Builds the VpnStatus snapshots. The default constructor leaves every member at its in-class
 * zero; the full constructor copies the numbers as given and the three texts with truncation. Each
 * construction and destruction writes a trace line.
 */
#include "client/linux/TunnelPaneCore/vpn_status.h"

#include "client/linux/TunnelPaneCore/trace.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// Copies at most N-1 characters and always terminates, so an over-long text is cut rather than
// overrunning: a 300-character server keeps its first 255. A null source leaves the member as its
// zero initializer left it.
template <size_t N> void copyText(char (&to)[N], const char* from)
{
    if (!from) return;
    std::strncpy(to, from, N - 1);
    to[N - 1] = '\0';
}

} // namespace

VpnStatus::VpnStatus()
{
    tunnelpane::trace("VpnStatus(): init()");
    tunnelpane::trace("VpnStatus(): initWithData()");
}

VpnStatus::VpnStatus(uint32_t vpnId, uint32_t engineStatus, bool persistent, int32_t errorCode, const char* server,
                     int32_t port, const char* userName, bool owner, bool owningUser, bool safeLan,
                     int64_t connectTime, const char* cipher, bool totpRequired)
    : vpnId(vpnId),
      engineStatus(engineStatus),
      persistent(persistent),
      errorCode(errorCode),
      port(port),
      owner(owner),
      owningUser(owningUser),
      safeLan(safeLan),
      connectTime(connectTime),
      totpRequired(totpRequired)
{
    tunnelpane::trace("VpnStatus(): initWithData()");
    copyText(this->server, server);
    copyText(this->userName, userName);
    copyText(this->cipher, cipher);
}

VpnStatus::~VpnStatus()
{
    tunnelpane::trace("VpnStatus(): dealloc()");
}

int32_t VpnStatus::defaultPortNetworkOrder()
{
    // The same byte order as the record's port, so the two compare directly without swapping.
    return htons(4090);
}
