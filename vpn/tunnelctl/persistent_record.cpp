/*
 * Builds, reads and wipes the fixed record of five 256-byte text fields and an active flag.
 * buildRecord zeroes the whole record before copying, so every byte after a text is zero.
 * readRecord accepts a field only when it has a zero byte within its size and its text is valid
 * UTF-8, and it stops at the first bad field. wipeRecord uses explicit_bzero, so the clearing is
 * not dropped as an unused store.
 */
#include "tunnelctl/persistent_record.h"

#include "tunnelsvc/src/common/string_helpers.h"
#include "utils/charset/utf8_repair.h"

#include <cstring>
#include <string.h>

namespace tunnelctl {

namespace {

// readField takes an array reference of exactly this size, so every field passed to it must be as
// large as description.
constexpr size_t kFieldSize = sizeof(persistentConnectionParameters::description);

bool readField(const char (&field)[kFieldSize], std::string& out)
{
    const size_t length = strnlen(field, kFieldSize);
    // No zero byte within the field means the text would run past it, so the field is refused.
    if (length == kFieldSize) return false;
    out.assign(field, length);
    return zanto::utils::isUtf8String(out);
}

} // namespace

void buildRecord(persistentConnectionParameters& record, const PersistentTexts& texts)
{
    // Zeroing first also clears any padding and the bytes after each copied text.
    std::memset(&record, 0, sizeof record);
    utf8StrCpy(record.description, texts.description.c_str(), kFieldSize);
    utf8StrCpy(record.server, texts.server.c_str(), kFieldSize);
    utf8StrCpy(record.username, texts.username.c_str(), kFieldSize);
    utf8StrCpy(record.password, texts.password.c_str(), kFieldSize);
    utf8StrCpy(record.fingerprint, texts.fingerprint.c_str(), kFieldSize);
    record.active = texts.active ? 1 : 0;
}

void buildClearingRecord(persistentConnectionParameters& record)
{
    std::memset(&record, 0, sizeof record);
}

bool readRecord(const persistentConnectionParameters& record, PersistentTexts& texts)
{
    if (!readField(record.description, texts.description) || !readField(record.server, texts.server) ||
        !readField(record.username, texts.username) || !readField(record.password, texts.password) ||
        !readField(record.fingerprint, texts.fingerprint))
        return false;
    texts.active = record.active != 0;
    return true;
}

void wipeRecord(persistentConnectionParameters& record)
{
    explicit_bzero(&record, sizeof record);
}

} // namespace tunnelctl
