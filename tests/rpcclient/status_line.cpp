#include "status_line.h"

#include <arpa/inet.h>

#include <cstring>

namespace rpcclient {

using Status = vpncmgr::IVpnClientCtrl::Status;

namespace {

std::string field(const char* text, size_t width)
{
    return std::string(text, strnlen(text, width));
}

void copyText(char* out, size_t width, const std::string& text)
{
    strncpy(out, text.c_str(), width - 1);
}

} // namespace

std::string statusFields(const Status& status)
{
    auto flag = [](bool value) { return value ? "1" : "0"; };
    return "id=" + std::to_string(status.vpnId) + " state=" + std::to_string(status.status) +
           " error=" + std::to_string(status.errorCode) + " server=" + field(status.server, sizeof(status.server)) +
           " port=" + std::to_string(ntohs(status.port)) + " user=" + field(status.user, sizeof(status.user)) +
           " owner=" + flag(status.isOwner) + " persistent=" + flag(status.persistent) +
           " sameuser=" + flag(status.sameUserAsOwner) + " safelan=" + flag(status.safeLan) +
           " since=" + std::to_string(status.connectedSince) + " totp=" + flag(status.totpRequired) +
           " name=" + vpncmgr::IVpnClientCtrl::decodeStatus(status.status);
}

Status statusFromRows(const Answer& answer)
{
    Status status;
    memset(&status, 0, sizeof(status));
    auto number = [&](size_t row) { return static_cast<uint32_t>(answer.number(row, 0)); };
    copyText(status.server, sizeof(status.server), answer.text(0, 1));
    status.vpnId = number(1);
    copyText(status.user, sizeof(status.user), answer.text(1, 1));
    status.status = static_cast<Status::EngineStatus>(number(2));
    copyText(status.cipher, sizeof(status.cipher), answer.text(2, 1));
    status.errorCode = number(3);
    status.port = htons(static_cast<uint16_t>(number(4)));
    status.isOwner = number(5) != 0;
    status.persistent = number(6) != 0;
    status.sameUserAsOwner = number(7) != 0;
    status.safeLan = number(8) != 0;
    status.connectedSince = number(9);
    status.totpRequired = number(10) != 0;
    return status;
}

} // namespace rpcclient
