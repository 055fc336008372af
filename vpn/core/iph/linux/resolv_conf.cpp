/*
 * Builds, inserts and removes the tunnel's resolv.conf lines as plain text. splitLines and
 * joinLines turn content into lines and back while keeping whether a final newline was present, so
 * removal restores the rest of the file byte for byte. tunnelLines builds the head (a marker
 * comment plus nameserver lines) and the tail search line. withTunnelLines places them around the
 * file, and withoutTunnelLines takes one copy of each back out; serialize and parse carry
 * TunnelLines between those two calls. nameServers and searchDomains read each line as
 * whitespace-separated words.
 */
#include "core/iph/linux/resolv_conf.h"

#include <sstream>

namespace iph::resolv {
namespace {

const char* const kHeadComment = "# tunnelsvc: name servers of the VPN tunnel";

// Lines without their terminators; endsWithNewline tells whether the last one had one.
std::vector<std::string> splitLines(const std::string& content, bool& endsWithNewline)
{
    std::vector<std::string> lines;
    // "a\nb\n" and "a\nb" both give {"a","b"}, differing only in endsWithNewline; "a\n\nb" keeps
    // the blank line as an empty entry; empty content gives no lines.
    endsWithNewline = !content.empty() && content.back() == '\n';
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines, bool endsWithNewline)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        // A newline goes between lines, and after the last one only if the source had one, so
        // joinLines(splitLines(x)) reproduces x.
        if (i + 1 < lines.size() || endsWithNewline) out += '\n';
    }
    return out;
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

} // namespace

std::string TunnelLines::serialize() const
{
    std::string out;
    for (const std::string& line : head)
        out += "H " + line + "\n";
    if (!tail.empty()) out += "T " + tail + "\n";
    return out;
}

TunnelLines TunnelLines::parse(const std::string& text)
{
    TunnelLines lines;
    bool endsWithNewline = false;
    for (const std::string& line : splitLines(text, endsWithNewline)) {
        // rfind at position 0 is a prefix test. Lines with neither prefix are ignored, and a later
        // T line replaces an earlier one.
        if (line.rfind("H ", 0) == 0)
            lines.head.push_back(line.substr(2));
        else if (line.rfind("T ", 0) == 0)
            lines.tail = line.substr(2);
    }
    return lines;
}

TunnelLines tunnelLines(const std::string& original, const std::vector<std::string>& servers,
                        const std::string& domain)
{
    TunnelLines lines;
    lines.head.push_back(kHeadComment);
    for (const std::string& server : servers)
        lines.head.push_back("nameserver " + server);
    // Without a domain no tail is added, so the file's own search line stays the last one. With
    // corp.example and a file line "search home.lan corp.example", the tail is "search
    // corp.example home.lan", because the duplicate is dropped.
    if (!domain.empty()) {
        lines.tail = "search " + domain;
        for (const std::string& own : searchDomains(original))
            if (own != domain) lines.tail += " " + own;
    }
    return lines;
}

std::string withTunnelLines(const std::string& original, const TunnelLines& lines)
{
    std::string out;
    for (const std::string& line : lines.head)
        out += line + "\n";
    out += original;
    if (!lines.tail.empty()) {
        // Without this newline, the tail would be glued onto an unterminated last line such as
        // "search a.example".
        if (!original.empty() && original.back() != '\n') out += '\n';
        out += lines.tail + "\n";
    }
    return out;
}

std::string withoutTunnelLines(const std::string& content, const TunnelLines& lines, bool& found)
{
    found = false;
    bool endsWithNewline = false;
    std::vector<std::string> kept = splitLines(content, endsWithNewline);
    for (const std::string& line : lines.head) {
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (*it == line) {
                // erase invalidates the iterator, hence the break: each head line removes only its
                // first match.
                kept.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!lines.tail.empty()) {
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            if (*it == lines.tail) {
                // std::next(it).base() is the forward iterator to the element the reverse iterator
                // points at. Searching backwards removes the last copy, which is where
                // withTunnelLines appended the tail.
                kept.erase(std::next(it).base());
                found = true;
                break;
            }
        }
    }
    return joinLines(kept, endsWithNewline);
}

std::vector<std::string> nameServers(const std::string& content)
{
    std::vector<std::string> servers;
    bool endsWithNewline = false;
    for (const std::string& line : splitLines(content, endsWithNewline)) {
        std::vector<std::string> w = words(line);
        if (w.size() >= 2 && w[0] == "nameserver") servers.push_back(w[1]);
    }
    return servers;
}

std::vector<std::string> searchDomains(const std::string& content)
{
    std::vector<std::string> domains;
    bool endsWithNewline = false;
    for (const std::string& line : splitLines(content, endsWithNewline)) {
        std::vector<std::string> w = words(line);
        if (w.empty() || (w[0] != "search" && w[0] != "domain")) continue;
        // assign replaces the list, so the last search or domain line wins; a bare "search" yields
        // an empty list.
        domains.assign(w.begin() + 1, w.end());
    }
    return domains;
}

bool isValidHostName(const std::string& name)
{
    std::string text = name;
    if (!text.empty() && text.back() == '.') text.pop_back();
    // The 253 limit applies after one trailing dot is dropped; "" and "." both fail here.
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - start;
        // Empty labels, as in "a..b" or a leading dot, fail here, as do labels over 63 characters
        // or with a hyphen at either end.
        if (length == 0 || length > 63 || text[start] == '-' || text[end - 1] == '-') return false;
        for (std::size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        }
        // Returns only after the final label has passed every check.
        if (end == text.size()) return true;
        start = end + 1;
    }
}

} // namespace iph::resolv
