// Writing persistent.cfg and user.cfg. Texts go into the document as element text (escaped by
// the XML library on output); a text an XML 1.0 file cannot carry fails the save instead of
// producing a file that no longer parses.
#include "tunnelsvc/src/store/vpn_config.h"

#include "tunnelsvc/src/store/config_file_write.h"
#include "tunnelsvc/src/store/config_helpers.h"
#include "tunnelsvc/src/store/encrypter.h"

#include <libxml/tree.h>

#include <memory>

namespace {

// Lets a DocPtr free the document on every return path of the save functions, including the early
// error returns.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

void addText(xmlNode* parent, const char* name, const std::string& text)
{
    // xmlNewTextChild escapes the text, so "<" or "&" in a password or description is stored as
    // text rather than markup.
    xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text.c_str());
}

// Flags are written as "1" or "0".
void addFlag(xmlNode* parent, const char* name, bool value) { addText(parent, name, value ? "1" : "0"); }

// A new document with the config root and its connections element.
DocPtr newConfigDocument(xmlNode*& connections)
{
    // Every saved file has this shape, a config root holding one connections element;
    // saveUserConfig adds application as a sibling.
    DocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
    xmlNode* root = xmlNewNode(nullptr, BAD_CAST "config");
    xmlDocSetRootElement(doc.get(), root);
    connections = xmlNewChild(root, nullptr, BAD_CAST "connections", nullptr);
    return doc;
}

xmlNode* addConnection(xmlNode* connections, const char* type)
{
    xmlNode* element = xmlNewChild(connections, nullptr, BAD_CAST "connection", nullptr);
    xmlNewProp(element, BAD_CAST "type", BAD_CAST type);
    return element;
}

bool connectionFitsXml(const VpnConfig::Connection& conn)
{
    return vpn::fitsXmlText(conn.description) && vpn::fitsXmlText(conn.server) && vpn::fitsXmlText(conn.username) &&
           vpn::fitsXmlText(conn.password);
}

// The directory part of a file name, up to and including the last "/".
std::string parentOf(const std::string& fileName)
{
    const size_t slash = fileName.rfind('/');
    // Example: "/a/b/persistent.cfg" gives "/a/b/", and a bare name without a slash gives "", in
    // which case saveAdminConfig creates no directory.
    return slash == std::string::npos ? "" : fileName.substr(0, slash + 1);
}

} // namespace

void VpnConfig::setConnection(xmlNode* element, const Connection* conn)
{
    addText(element, "description", conn->description);
    addText(element, "server", conn->server);
    addText(element, "username", conn->username);
    const auto* user = dynamic_cast<const UserConn*>(conn);
    // A user connection with savePassword off still gets an empty password element; a persistent
    // connection always stores its scrambled password.
    if (user && !user->savePassword)
        addText(element, "password", "");
    else
        addText(element, "password", Encrypter::getInstance()->encryptPassword(conn->password));
}

bool VpnConfig::saveDocument(xmlDoc* doc, const std::string& fileName)
{
    xmlChar* bytes = nullptr;
    int size = 0;
    // Indented UTF-8 with an XML declaration, built in memory so the file is replaced in one step.
    xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", 1);
    if (!bytes || size <= 0) {
        xmlFree(bytes);
        return false;
    }
    // size is positive here, so the cast to size_t cannot wrap.
    const bool ok = vpn::replaceFileContent(fileName, bytes, static_cast<size_t>(size));
    xmlFree(bytes);
    return ok;
}

bool VpnConfig::saveAdminConfig()
{
    std::string fileName;
    getAdminFilename(fileName);
    fileName = getSaveFilename(fileName);
    const PersistentConn* conn = persistentConn_.get();
    // Checked before anything is built: with no persistent connection, or with a text XML 1.0
    // cannot hold, nothing is written and the old file stays.
    if (!conn || !connectionFitsXml(*conn) || !vpn::fitsXmlText(conn->fingerprint)) {
        setError(6, "Cannot save persistent configuration into the file '", fileName, "'.");
        return false;
    }

    xmlNode* connections = nullptr;
    DocPtr doc = newConfigDocument(connections);
    xmlNode* element = addConnection(connections, "persistent");
    setConnection(element, conn);
    addText(element, "fingerprint", conn->fingerprint);
    addFlag(element, "active", conn->active);

    // Only root may read the persistent connection: its directory is 0700, the file 0600.
    const std::string directory = parentOf(fileName);
    // The directory is prepared before writing; a failure there reports the same code 6 as a
    // failed write.
    const bool ok = directory.empty() || vpn::makePrivateDirectory(directory);
    if (!ok || !saveDocument(doc.get(), fileName)) {
        setError(6, "Cannot save persistent configuration into the file '", fileName, "'.");
        return false;
    }
    return true;
}

bool VpnConfig::saveUserConfig()
{
    std::string fileName;
    // No user directory: false without setting lastErrorCode.
    if (!getUserFilename(fileName))
        return false;
    fileName = getSaveFilename(fileName);
    // Every text is checked first, so one bad entry fails the whole save instead of producing a
    // partial file.
    bool fits = !applicationConfig_ || vpn::fitsXmlText(applicationConfig_->language);
    for (const auto& conn : userConns_)
        fits = fits && connectionFitsXml(*conn);
    if (!fits) {
        setError(7, "Cannot save user configuration into the file '", fileName, "'.");
        return false;
    }

    xmlNode* connections = nullptr;
    DocPtr doc = newConfigDocument(connections);
    // Entries go out in list order, each typed "user"; the reader treats any type but persistent
    // as a user connection.
    for (const auto& conn : userConns_) {
        xmlNode* element = addConnection(connections, "user");
        setConnection(element, conn.get());
        addFlag(element, "savePassword", conn->savePassword);
        addFlag(element, "persistent", conn->persistent);
    }
    // Without a settings object the application element is omitted, and a later read then leaves
    // the in-memory settings as they were.
    if (applicationConfig_) {
        xmlNode* application = xmlNewChild(xmlDocGetRootElement(doc.get()), nullptr, BAD_CAST "application", nullptr);
        addFlag(application, "showStatus", applicationConfig_->showStatus);
        addText(application, "language", applicationConfig_->language);
    }
    if (!saveDocument(doc.get(), fileName)) {
        setError(7, "Cannot save user configuration into the file '", fileName, "'.");
        return false;
    }
    return true;
}
