// The store's records and reading the configuration files.
#include "tunnelsvc/src/store/vpn_config.h"

#include "tunnelsvc/src/store/config_helpers.h"
#include "tunnelsvc/src/store/encrypter.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <strings.h>

namespace {

// Appended to getAdminDir's result, so the leading slash joins directory and name, giving
// directory + "/persistent.cfg".
constexpr const char* kAdminFile = "/persistent.cfg";
constexpr const char* kUserFile = "/user.cfg";
// The older user file, read only through readUserConfigVersion1 and parseXmlVersion1; the save
// code writes only user.cfg.
constexpr const char* kUserFileVersion1 = "/tunclient.cfg";

// Only for the value() texts that operator== compares; the files store flags as "1" and "0"
// instead.
const char* boolText(bool value) { return value ? "true" : "false"; }

bool isNamed(const xmlNode* node, const char* name)
{
    // Element names match case-insensitively, so <Server> and <server> read alike; text and
    // comment nodes never match.
    return node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, BAD_CAST name) == 0;
}

bool sameText(const xmlChar* text, const char* expected)
{
    // A null text (a missing attribute) gives false, so a connection without a type attribute is
    // read as a user connection.
    return text && xmlStrcasecmp(text, BAD_CAST expected) == 0;
}

// An attribute's value, "" when absent.
std::string attribute(const xmlNode* node, const char* name)
{
    // libxml2 returns an allocated string the caller must free, hence the copy into a std::string
    // followed by xmlFree.
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    if (!value)
        return "";
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// Reads the elements every connection has (server, port, username, password); false for
// any other element. The port text is kept apart for finishConnection().
bool parseConnectionField(const xmlNode* child, VpnConfig::Connection* conn, std::string& portText)
{
    // Shared by parseUser and parsePersistent; on true the caller skips its own fields. A repeated
    // element overwrites the earlier one, so the last one wins.
    if (isNamed(child, "server"))
        conn->server = vpn::getStringContent(child);
    else if (isNamed(child, "port"))
        portText = vpn::getStringContent(child);
    else if (isNamed(child, "username"))
        conn->username = vpn::getStringContent(child);
    else if (isNamed(child, "password"))
        conn->password = vpn::getPasswordContent(child);
    else
        return false;
    return true;
}

// A port element merges into the server text when it names a port other than the default.
void finishConnection(VpnConfig::Connection* conn, const std::string& portText)
{
    // Example: server "gw" with port "8443" becomes "gw:8443" unless 8443 is the default port, in
    // which case it stays "gw". An empty or missing port never appends anything.
    if (!portText.empty() && vpn::stringToPort(portText) != vpn::getDefaultServerPort())
        conn->server += ":" + portText;
    // Runs after the port merge, so a missing description takes the merged text, e.g. "gw:8443".
    if (conn->description.empty())
        conn->description = conn->server;
}

} // namespace

// ---- records ------------------------------------------------------------------------------

namespace {

// The part of value() in front of the password.
std::string headBeforePassword(const VpnConfig::Connection& conn)
{
    // maskedValue relies on this being exactly the prefix connectionValue builds, so the two must
    // change together.
    return "description='" + conn.description + "'" + ",server='" + conn.server + "'" + ",username='" +
           conn.username + "'" + ",password='";
}

} // namespace

std::string VpnConfig::Connection::connectionValue() const { return headBeforePassword(*this) + password + "'"; }

std::string VpnConfig::Connection::value() const { return connectionValue(); }

std::string VpnConfig::Connection::maskedValue() const
{
    // Every value() begins with connectionValue(), so the password sits right after the head.
    std::string text = value();
    // The offset is the head's length, not a search, so a password containing a quote still masks
    // correctly. Example: "pw" becomes "***", while an empty password stays empty and is never
    // shown as set.
    text.replace(headBeforePassword(*this).size(), password.size(), password.empty() ? "" : "***");
    return text;
}

std::string VpnConfig::UserConn::value() const
{
    // The flags take part in the comparison, so two user connections differing only in
    // savePassword are unequal.
    return connectionValue() + ",savePassword=" + boolText(savePassword) + ",persistent=" + boolText(persistent);
}

std::string VpnConfig::PersistentConn::value() const
{
    // Fingerprint and active take part in equality, so a changed fingerprint makes the record
    // differ.
    return connectionValue() + ",fingerprint='" + fingerprint + "'" + ",active=" + boolText(active);
}

// ---- the store ----------------------------------------------------------------------------

VpnConfig* VpnConfig::getInstance()
{
    static VpnConfig instance;
    return &instance;
}

VpnConfig::VpnConfig()
{
    // The scrambler first: the database's scramble key must exist before any password is read.
    Encrypter::getInstance();
    // A fresh store holds an empty persistent connection and default settings until a read
    // replaces or drops them.
    persistentConn_ = std::make_unique<PersistentConn>();
    applicationConfig_ = std::make_unique<ApplicationConfig>();
}

VpnConfig::~VpnConfig() { unloadXml(); }

void VpnConfig::setError(int code, const std::string& head, const std::string& name, const std::string& tail)
{
    // Only overwritten here, so a successful call does not clear an earlier error.
    lastErrorCode = code;
    lastErrorText = head + name + tail;
}

bool VpnConfig::getAdminFilename(std::string& out) const
{
    // getAdminDir's result is not checked; this form always reports success.
    vpn::getAdminDir(out);
    out += kAdminFile;
    return true;
}

bool VpnConfig::getUserFilename(std::string& out) const
{
    if (!vpn::getUserDir(out))
        return false;
    out += kUserFile;
    return true;
}

bool VpnConfig::getUserFilenameVersion1(std::string& out) const
{
    if (!vpn::getUserDir(out))
        return false;
    out += kUserFileVersion1;
    return true;
}

std::string VpnConfig::getSaveFilename(const std::string& name) const { return name; }

VpnConfig::PersistentConn* VpnConfig::getPersistentConn() { return persistentConn_.get(); }

VpnConfig::ApplicationConfig* VpnConfig::getApplicationConfig() { return applicationConfig_.get(); }

VpnConfig::UserConn* VpnConfig::getUserConnAt(int index)
{
    // Checked both ways, so a negative or past-the-end index gives null instead of touching the
    // vector.
    if (index < 0 || static_cast<size_t>(index) >= userConns_.size())
        return nullptr;
    return userConns_[index].get();
}

VpnConfig::UserConn* VpnConfig::addNewUserConn()
{
    // The pointer stays valid while the entry is listed: growing the vector moves the unique_ptrs,
    // not the records.
    userConns_.push_back(std::make_unique<UserConn>());
    return userConns_.back().get();
}

bool VpnConfig::removeUserConnAt(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= userConns_.size())
        return false;
    // Destroys the record; any pointer a caller holds to it dangles, and later indices shift down
    // by one.
    userConns_.erase(userConns_.begin() + index);
    return true;
}

VpnConfig::UserConn* VpnConfig::findUserWithDescription(const std::string& description)
{
    for (auto& conn : userConns_) {
        if (conn->description == description)
            return conn.get();
    }
    return nullptr;
}

VpnConfig::UserConn* VpnConfig::findUserWithServerAndPort(const std::string& server)
{
    for (auto& conn : userConns_) {
        // Compares the merged server text, so "gw" and "gw:8443" count as different entries.
        if (conn->server == server)
            return conn.get();
    }
    return nullptr;
}

bool VpnConfig::isEqualServerAndPort(const UserConn* a, const UserConn* b) { return a->server == b->server; }

bool VpnConfig::isEqualDescription(const UserConn* a, const UserConn* b) { return a->description == b->description; }

namespace {

// Keeps the first of every run of equal entries, in order.
template <typename Equal>
void removeLaterDuplicates(std::vector<std::unique_ptr<VpnConfig::UserConn>>& list, Equal equal)
{
    // The size is re-read on each pass because erase shrinks the list, and j advances only when
    // nothing was erased. Example: [A, B, A', A''] with A==A'==A'' leaves [A, B].
    for (size_t i = 0; i < list.size(); ++i) {
        for (size_t j = i + 1; j < list.size();) {
            if (equal(list[i].get(), list[j].get()))
                list.erase(list.begin() + j);
            else
                ++j;
        }
    }
}

} // namespace

void VpnConfig::removeDuplicatesByServerAndPort() { removeLaterDuplicates(userConns_, isEqualServerAndPort); }

void VpnConfig::removeDuplicatesByDescription() { removeLaterDuplicates(userConns_, isEqualDescription); }

void VpnConfig::freeUserConnections() { userConns_.clear(); }

// Afterwards getPersistentConn returns null and saveAdminConfig fails until a read supplies one.
void VpnConfig::freePersistentConn() { persistentConn_.reset(); }

void VpnConfig::freeApplicationConfig() { applicationConfig_.reset(); }

void VpnConfig::freeUserConn(UserConn* conn) { delete conn; }

void VpnConfig::unloadXml()
{
    // Both pointers are cleared, so a second call, or the destructor after readFile, does nothing.
    if (doc_)
        xmlFreeDoc(doc_);
    doc_ = nullptr;
    root_ = nullptr;
}

// ---- reading ------------------------------------------------------------------------------

bool VpnConfig::loadXml(const std::string& fileName)
{
    // Drops any earlier document first, so after a failed load none is held; the records
    // themselves are untouched.
    unloadXml();
    FILE* file = std::fopen(fileName.c_str(), "rb");
    if (!file) {
        setError(1, "File '", fileName, "' does not exist.");
        return false;
    }
    // Reading one byte tells an empty file (code 2) apart from one that fails to parse (code 3).
    const int first = std::fgetc(file);
    std::fclose(file);
    if (first == EOF) {
        setError(2, "File '", fileName, "' is empty.");
        return false;
    }
    // No network, no messages on standard error; a failure is reported through the code.
    xmlDoc* doc = xmlReadFile(fileName.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        setError(3, "Configuration '", fileName, "' not parsed successfully.");
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) {
        xmlFreeDoc(doc);
        setError(4, "Configuration '", fileName, "' has no root element.");
        return false;
    }
    // Case-insensitive, so <CONFIG> is accepted; any other root frees the document before
    // returning.
    if (xmlStrcasecmp(root->name, BAD_CAST "config") != 0) {
        xmlFreeDoc(doc);
        setError(5, "Configuration '", fileName, "' of the wrong type, root node is not 'config'.");
        return false;
    }
    doc_ = doc;
    root_ = root;
    return true;
}

bool VpnConfig::readFile(const std::string& fileName, bool version1, bool persistentFile)
{
    // Loading comes first, so a missing or broken file returns before any record changes.
    if (!loadXml(fileName))
        return false;
    // The store shows what persistent.cfg holds: none when it has no persistent connection, so
    // a connection removed from the file is never written back.
    if (persistentFile)
        persistentConn_.reset();
    if (version1)
        parseXmlVersion1();
    else
        parseXml();
    // The document is freed right after parsing; the records hold their own copies of its texts.
    unloadXml();
    return true;
}

bool VpnConfig::readAdminConfig()
{
    std::string name;
    getAdminFilename(name);
    return readFile(name, false, true);
}

bool VpnConfig::readUserConfig()
{
    std::string name;
    if (!getUserFilename(name))
        return false;
    // persistentFile stays false here, so a persistent connection found in user.cfg replaces the
    // store's, while an absent one leaves it in place.
    return readFile(name, false);
}

bool VpnConfig::readUserConfigVersion1()
{
    std::string name;
    if (!getUserFilenameVersion1(name))
        return false;
    // version1 selects parseXmlVersion1, which empties the user list before reading.
    return readFile(name, true);
}

void VpnConfig::parseXml()
{
    if (!root_)
        return;
    // Connections and application elements are read in order, so the last persistent connection
    // and the last application block win.
    for (const xmlNode* node = root_->children; node; node = node->next) {
        if (isNamed(node, "connections")) {
            // The user list is replaced only by a connections element holding a user connection.
            bool clearPending = true;
            for (const xmlNode* entry = node->children; entry; entry = entry->next) {
                if (!isNamed(entry, "connection"))
                    continue;
                // A missing type attribute gives null, which sameText treats as not persistent.
                xmlChar* type = xmlGetProp(entry, BAD_CAST "type");
                const bool persistent = sameText(type, "persistent");
                xmlFree(type);
                if (persistent) {
                    auto conn = std::make_unique<PersistentConn>();
                    parsePersistent(entry, conn.get());
                    persistentConn_ = std::move(conn);
                    continue;
                }
                // Clearing waits for the first user entry, so reading a persistent.cfg after
                // user.cfg leaves the loaded user connections in place.
                if (clearPending) {
                    freeUserConnections();
                    clearPending = false;
                }
                auto conn = std::make_unique<UserConn>();
                parseUser(entry, conn.get());
                userConns_.push_back(std::move(conn));
            }
        } else if (isNamed(node, "application")) {
            // A new settings object for each application element: fields missing from the file
            // fall back to defaults, not to earlier values.
            auto settings = std::make_unique<ApplicationConfig>();
            for (const xmlNode* child = node->children; child; child = child->next) {
                if (isNamed(child, "showStatus"))
                    settings->showStatus = vpn::getBoolContent(child);
                else if (isNamed(child, "language"))
                    settings->language = vpn::getStringContent(child);
            }
            applicationConfig_ = std::move(settings);
        }
    }
}

void VpnConfig::parseUser(const xmlNode* element, UserConn* conn)
{
    std::string portText;
    for (const xmlNode* child = element->children; child; child = child->next) {
        if (parseConnectionField(child, conn, portText))
            continue;
        if (isNamed(child, "description"))
            conn->description = vpn::getStringContent(child);
        else if (isNamed(child, "savePassword"))
            conn->savePassword = vpn::getBoolContent(child);
        else if (isNamed(child, "persistent"))
            conn->persistent = vpn::getBoolContent(child);
    }
    // Runs once after all children, so the port merge sees the final server and port whatever
    // their order in the file.
    finishConnection(conn, portText);
}

void VpnConfig::parsePersistent(const xmlNode* element, PersistentConn* conn)
{
    std::string portText;
    for (const xmlNode* child = element->children; child; child = child->next) {
        if (parseConnectionField(child, conn, portText))
            continue;
        if (isNamed(child, "fingerprint"))
            conn->fingerprint = vpn::getStringContent(child);
        else if (isNamed(child, "active"))
            conn->active = vpn::getBoolContent(child);
    }
    finishConnection(conn, portText);
}

void VpnConfig::parseXmlVersion1()
{
    // Emptied before the root check, so a version-1 read always starts with no user connections.
    freeUserConnections();
    if (!root_)
        return;
    for (const xmlNode* node = root_->children; node; node = node->next) {
        // Two layouts are accepted, top-level table elements and listitem elements inside a list,
        // both appended in document order.
        if (isNamed(node, "table")) {
            auto conn = std::make_unique<UserConn>();
            parseUserVersion1(node, conn.get());
            userConns_.push_back(std::move(conn));
        } else if (isNamed(node, "list")) {
            for (const xmlNode* item = node->children; item; item = item->next) {
                if (!isNamed(item, "listitem"))
                    continue;
                auto conn = std::make_unique<UserConn>();
                parseUserVersion1(item, conn.get());
                userConns_.push_back(std::move(conn));
            }
        }
    }
}

void VpnConfig::parseUserVersion1(const xmlNode* element, UserConn* conn)
{
    for (const xmlNode* child = element->children; child; child = child->next) {
        // Fields are told apart by their name attribute, not the element name; for example,
        // <string name="Server">gw</string> sets the server.
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string name = attribute(child, "name");
        // Matching is case-insensitive, and AutoConnect maps to persistent; no port merge or
        // description default is applied on this path.
        if (strcasecmp(name.c_str(), "Description") == 0)
            conn->description = vpn::getStringContent(child);
        else if (strcasecmp(name.c_str(), "Server") == 0)
            conn->server = vpn::getStringContent(child);
        else if (strcasecmp(name.c_str(), "Username") == 0)
            conn->username = vpn::getStringContent(child);
        else if (strcasecmp(name.c_str(), "Password") == 0)
            conn->password = vpn::getPasswordContent(child);
        else if (strcasecmp(name.c_str(), "SavePassword") == 0)
            conn->savePassword = vpn::getBoolContent(child);
        else if (strcasecmp(name.c_str(), "AutoConnect") == 0)
            conn->persistent = vpn::getBoolContent(child);
    }
}
