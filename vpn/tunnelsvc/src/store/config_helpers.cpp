/*
 * Reads element text from libxml trees, resolves the user and administrator directories, and
 * converts the server text "host[:port]". The port falls back to 4090 whenever it is missing or
 * out of range. The administrator directory is a process-wide value held in a function-local
 * static, which setAdminDir replaces.
 */
#include "tunnelsvc/src/store/config_helpers.h"

#include "tunnelsvc/src/store/encrypter.h"

#include <libxml/tree.h>

#include <cctype>
#include <cstdlib>

namespace vpn {

namespace {

constexpr int kDefaultServerPort = 4090;
constexpr const char* kUserSubdir = "/.zanto/vpnclient";

std::string& adminDir()
{
    // Initialized from the default on first use; later calls share this one string.
    static std::string directory = kDefaultAdminDir;
    return directory;
}

} // namespace

std::string getStringContent(const xmlNode* element)
{
    if (!element || !element->children)
        return "";
    const xmlNode* first = element->children;
    // Only the first child counts: if it is a comment or an element, the result is "", even when
    // text follows it.
    if ((first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) || !first->content)
        return "";
    return reinterpret_cast<const char*>(first->content);
}

std::string getPasswordContent(const xmlNode* element)
{
    return Encrypter::getInstance()->decryptPassword(getStringContent(element));
}

bool getBoolContent(const xmlNode* element)
{
    const std::string text = getStringContent(element);
    return !text.empty() && text != "0";
}

bool getUserDir(std::string& out)
{
    const char* home = std::getenv("HOME");
    if (!home) {
        out.clear();
        return false;
    }
    out = std::string(home) + kUserSubdir;
    return true;
}

bool getAdminDir(std::string& out)
{
    out = adminDir();
    return true;
}

void setAdminDir(const std::string& directory)
{
    adminDir() = directory.empty() ? kDefaultAdminDir : directory;
}

int getDefaultServerPort() { return kDefaultServerPort; }

// find gives npos when there is no ":", and substr then returns the whole text.
std::string parseServer(const std::string& text) { return text.substr(0, text.find(':')); }

int parsePort(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return kDefaultServerPort;
    // "gw:" passes an empty text on, which gives 0 and therefore 4090. "a:1:2" reads "1:2", whose
    // digits stop at the second colon.
    return stringToPort(text.substr(colon + 1));
}

int stringToPort(const std::string& text)
{
    // Leading white space and a sign, as atoi reads; long enough digit runs saturate.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so the value stays at most 655359 and cannot overflow long.
        // "65536" and any longer run give 4090.
        if (value > 65535)
            return kDefaultServerPort;
    }
    // The sign is applied after the digits, so "-80" becomes -80 and fails validation, which gives
    // 4090.
    if (negative)
        value = -value;
    // Text after the digits is ignored: "12ab" gives 12.
    return isPortValid(static_cast<int>(value)) ? static_cast<int>(value) : kDefaultServerPort;
}

std::string portToString(int port) { return std::to_string(isPortValid(port) ? port : kDefaultServerPort); }

bool isPortValid(int port) { return port >= 1 && port <= 65535; }

} // namespace vpn
