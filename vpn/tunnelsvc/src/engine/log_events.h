// The debug-log events the engine, the state machine and the VPN library's lines go under (the
// ids of vpncmgr::Logs::logEvents).
#pragma once

namespace engine_events {

inline constexpr unsigned kEngine = 5;
inline constexpr unsigned kVpnClient = 7;
inline constexpr unsigned kVpnCipher = 8;
inline constexpr unsigned kVpnSSL = 9;
inline constexpr unsigned kVpnMain = 10;
inline constexpr unsigned kVpnSys = 11;
inline constexpr unsigned kVpnCore = 12;

} // namespace engine_events
