// Result codes of the VPN protocol client and its library, named in one place. 0 is success,
// 10 "connected", 100 and above failures; getStatusString (status_texts.h) gives their texts.
#pragma once

namespace vpn::result {

// inline constexpr gives each code one definition shared by every file that includes this header,
// so the names can be used as switch labels and in other constant expressions.
inline constexpr int kSuccess = 0;
inline constexpr int kConnected = 10;
inline constexpr int kRegisterFailed = 104;
inline constexpr int kRouteAddFailed = 105;
inline constexpr int kSecretStartFailed = 106;
inline constexpr int kSecretStopFailed = 107;
inline constexpr int kCipherNotAccepted = 108;
inline constexpr int kCipherNotPrimary = 109;
inline constexpr int kLibraryHookFailed = 110;
// 114 and 115 carry the same kind of failure under two numbers; code comparing against one of them
// misses the other.
inline constexpr int kHostRouteFailed = 114;
inline constexpr int kHostRouteFailedAlt = 115;
inline constexpr int kSslError = 120;
inline constexpr int kSslContextFailed = 121;
inline constexpr int kCertFileUnreadable = 122;
inline constexpr int kCertFileWithoutCert = 123;
inline constexpr int kCertFingerprintError = 127;
inline constexpr int kIpPoolUnavailable = 136;
inline constexpr int kClientVersionTooLow = 137;
inline constexpr int kServerVersionTooLow = 138;
inline constexpr int kVersionNegotiationFailed = 139;
inline constexpr int kAborted = 140;
inline constexpr int kClosedByPeer = 142;
inline constexpr int kResponseNotOk = 144;
inline constexpr int kTimeout = 145;
inline constexpr int kNetworkError = 146;
inline constexpr int kCipherBlockTooShort = 148;
inline constexpr int kBadMessageLength = 149;
inline constexpr int kMalformedList = 150;
inline constexpr int kUnsupportedIvOrTag = 151;
inline constexpr int kBadOldCipherOrder = 152;
// 154 and 155 are told apart only by the number in their names; 156 is the third, separate value.
inline constexpr int kServerRefused154 = 154;
inline constexpr int kServerRefused155 = 155;
inline constexpr int kServerRefusedOther = 156;
inline constexpr int kAuthenticationFailed = 161;
inline constexpr int kServerNotResponding = 165;
inline constexpr int kConnectionRefused = 166;
inline constexpr int kDataTunnelFailed = 167;
inline constexpr int kAlreadyConnected = 180;
inline constexpr int kServerSilent = 182;
inline constexpr int kFetchRunning = 183;
inline constexpr int kHostRoutePresent = 184;
// 190 to 194 form a run of consecutive failures, one per name.
inline constexpr int kThreadNotStarted = 190;
inline constexpr int kResolveFailed = 191;
inline constexpr int kSocketFailed = 192;
inline constexpr int kConnectFailed = 193;
inline constexpr int kBufferTooSmall = 194;
inline constexpr int kNoServerCertificate = 198;
inline constexpr int kCertificateDenied = 199;
inline constexpr int kNoCipher = 211;
inline constexpr int kOutOfMemory = 215;
inline constexpr int kDuplicateConnection = 226;
inline constexpr int kTunnelStatusUnavailable = 232;
inline constexpr int kTunnelDead = 233;
// 254 and 255 are the two highest codes; 255 is the largest value named here.
inline constexpr int kNotInitialised = 254;
inline constexpr int kUnknownError = 255;

} // namespace vpn::result
