// The text side of the tunnel's name-server settings in resolv.conf: which lines the tunnel
// adds, taking exactly those lines out of a file that another program may have changed since,
// and reading the servers and search domains a file names. No file access here.
#pragma once

#include <string>
#include <vector>

namespace iph::resolv {

// The lines the tunnel adds: head lines go in front of the file (the resolver asks name
// servers in file order), the tail line after it (the last search line is the one that counts).
struct TunnelLines {
    std::vector<std::string> head;
    std::string tail; // empty: none

    // One line per entry, "H " or "T " in front: the form kept in the state directory.
    std::string serialize() const;
    static TunnelLines parse(const std::string& text);
};

// The tunnel's lines for the given server texts and search domain (empty: none). The search
// line carries the tunnel's domain first, then the domains of the file's own last search or
// domain line.
TunnelLines tunnelLines(const std::string& original, const std::vector<std::string>& servers,
                        const std::string& domain);

// The file with the tunnel's lines around it.
std::string withTunnelLines(const std::string& original, const TunnelLines& lines);

// The content with one copy of each tunnel line taken out (head lines: the first copy, the
// tail line: the last), everything else byte for byte. found tells whether any was there.
std::string withoutTunnelLines(const std::string& content, const TunnelLines& lines, bool& found);

// Texts of the "nameserver" lines, in order.
std::vector<std::string> nameServers(const std::string& content);
// Domains of the last "search" or "domain" line.
std::vector<std::string> searchDomains(const std::string& content);

// A host name by the DNS rules: labels of 1 to 63 letters, digits and inner hyphens joined by
// dots, 253 characters at most, one trailing dot allowed.
bool isValidHostName(const std::string& name);

} // namespace iph::resolv
