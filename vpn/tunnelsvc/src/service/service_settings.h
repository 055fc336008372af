// Paths of the service that the environment can change (tests, hosts with their own layout):
//   ZT_CONFIG_DIR      where persistent.cfg lives
//   ZT_STATE_DIR       run-time state kept across a crash: name-server and route records and
//                      the service's own instance lock; made a directory of mode 0700
//   ZT_LOCK_PROBE_DIR  where the firewall product's "rivanet.lock" is probed
//   ZT_LOG_SIZE_LIMIT  the size in bytes at which debug.log and error.log are rotated (tests
//                      make it small, so that a rotation takes seconds)
// The state and probe directory texts end with "/"; the configuration directory is kept as given.
#pragma once

#include <string>

namespace tunnelsvc {

struct ServiceSettings {
    static constexpr unsigned long long kDefaultLogSizeLimit = 10000000;

    std::string configDir = "/usr/local/zanto/vpnclient/config";
    std::string stateDir = "/run/tunnelsvc/";
    std::string lockProbeDir = "/tmp/";
    unsigned long long logSizeLimit = kDefaultLogSizeLimit;
    // Why a setting that is present could not be taken (its default stays); empty when all were.
    std::string invalid;

    // The defaults above, replaced by each setting that is present and not empty.
    static ServiceSettings fromEnvironment();
};

// Makes the directory (one level) with mode 0700 when missing, refuses a symbolic link or a
// directory that belongs to another user, and sets its mode to 0700. False with an
// explanation in error.
bool prepareStateDirectory(const std::string& directory, std::string& error);

// The base directory (logs/, dbSSL/) before the logs open: made (one level) with mode 0700 when
// missing; an existing one is used as it is. False with an explanation in error when it cannot
// be made or is no directory.
bool prepareBaseDirectory(const std::string& directory, std::string& error);

} // namespace tunnelsvc
