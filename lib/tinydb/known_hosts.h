// The per-user file of pinned server certificates, $HOME/.zanto/admin/known_hosts.cfg: one line
// "host:port: fingerprint" per server (SHA-1, lowercase hex pairs joined by ":"), keys compared
// ignoring case, the first matching line wins. Lookups and updates each open, lock and close the
// file within the call; an update rewrites the whole file.
#pragma once

#include <ostream>
#include <string>

namespace zanto::tinydb {

class KnownHostsFile {
public:
    // Looks up (read true) or stores the fingerprint under host:portText. 0, 604 or 703.
    static int getSetFingerprint(bool read, const char* host, const char* portText, std::string& fingerprint);

    static bool prepareKey(std::string& out, const char* host, const char* portText);
    // The file's path; false when HOME is not set.
    static bool getKnownHostsCfg(std::string& out);
    // An existing path answers whether it is a regular file; else creates the missing
    // directories (0700) and an empty file.
    static bool createIfNotExist(const std::string& path);

    // 0 with out empty when no line matches (also a missing file); 604 for a matching line
    // without a fingerprint or an unreadable file; 703 when the file stayed locked.
    static int readFingerprint(const std::string& path, const std::string& key, std::string& out);
    // Replaces the fingerprint of the first matching line, or appends a line. 0, 604 or 703.
    static int writeFingerprint(const std::string& path, const std::string& key, const std::string& fingerprint);

    // Moves an older "Admin" directory to "admin" and leaves a link in its place. 0 or 604.
    static int linkAdminToadmin();
};

std::ostream& txtEndl(std::ostream& stream);

} // namespace zanto::tinydb
