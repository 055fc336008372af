// The record the user programs hand to tunnelctl on its standard input: five texts of at most
// 255 bytes, each ended by a zero byte in its 256-byte field, then the active flag in the
// machine's own byte order. One builder fills it for every caller; one reader checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct persistentConnectionParameters {
    char description[256];
    char server[256];
    char username[256];
    char password[256];
    char fingerprint[256];
    int32_t active;
};
static_assert(sizeof(persistentConnectionParameters) == 1284, "the record's size is fixed");

namespace tunnelctl {

// The single argument tunnelctl requires (compared ignoring case); the user programs pass it.
constexpr const char* kGuardWord = "storepersistentconnectionzt";

// The texts and flag of one persistent connection as the user programs hold them.
struct PersistentTexts {
    std::string description;
    std::string server;
    std::string username;
    std::string password;
    std::string fingerprint;
    bool active = false;
};

// Zeroes the record, then copies each text cut at a UTF-8 character boundary to at most
// 255 bytes, and sets active to 1 or 0.
void buildRecord(persistentConnectionParameters& record, const PersistentTexts& texts);

// The all-zero record that clears the persistent connection.
void buildClearingRecord(persistentConnectionParameters& record);

// Reads the five texts back: false when a field has no zero byte within its 256 bytes or its
// text is not valid UTF-8 (texts then hold whatever was read before the bad field).
bool readRecord(const persistentConnectionParameters& record, PersistentTexts& texts);

// Overwrites the record so the password does not linger in memory.
void wipeRecord(persistentConnectionParameters& record);

} // namespace tunnelctl
