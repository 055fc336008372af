// The client configuration store: the machine-wide persistent connection (persistent.cfg in the
// administrator directory), the user's connections and application settings (user.cfg in the
// user directory), read from and written to XML files. Passwords are plain in memory and stored
// through Encrypter. One store per process (getInstance); it takes no lock, so callers must not
// use it from two threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct _xmlDoc xmlDoc;
typedef struct _xmlNode xmlNode;

class VpnConfig {
public:
    class Connection {
    public:
        Connection() = default;
        Connection(const Connection&) = default;
        Connection& operator=(const Connection&) = default;
        virtual ~Connection() = default;

        // "description='..',server='..',username='..',password='..'" and what a subclass adds;
        // compared byte for byte by operator==, so it holds the plain password.
        virtual std::string value() const;
        // value() with the password masked, for log lines.
        std::string maskedValue() const;

        bool operator==(const Connection& other) const { return value() == other.value(); }
        bool operator!=(const Connection& other) const { return !(*this == other); }

        std::string description;
        std::string server; // host, or host ":" port when the port is not 4090
        std::string username;
        std::string password; // plain text

    protected:
        std::string connectionValue() const;
    };

    class UserConn : public Connection {
    public:
        std::string value() const override;

        bool savePassword = false; // write the password to user.cfg
        bool persistent = false;   // the user's per-connection flag, stored and shown only
    };

    class PersistentConn : public Connection {
    public:
        std::string value() const override;

        std::string fingerprint; // the certificate fingerprint the connection trusts
        bool active = false;     // the service keeps the connection up
    };

    class ApplicationConfig {
    public:
        bool showStatus = false;
        std::string language;
    };

    // The process-wide store, created on first use (after Encrypter).
    static VpnConfig* getInstance();

    virtual ~VpnConfig();
    VpnConfig(const VpnConfig&) = delete;
    VpnConfig& operator=(const VpnConfig&) = delete;

    // Reading: false when the file cannot be loaded (lastErrorCode 1-5); a failed read leaves
    // the records as they were. After a read of persistent.cfg the store holds its persistent
    // connection, or none when the file has none. The user forms are false, without an error code, when HOME is
    // not set.
    bool readAdminConfig();
    bool readUserConfig();
    bool readUserConfigVersion1();

    // Writing, through a temporary file of mode 0600 and a rename, so the old file stays whole
    // on failure: false with lastErrorCode 6 (persistent.cfg) or 7 (user.cfg), also when a text
    // holds characters an XML 1.0 file cannot carry.
    bool saveAdminConfig();
    bool saveUserConfig();

    // Records (owned by the store).
    PersistentConn* getPersistentConn();
    UserConn* getUserConnAt(int index);
    UserConn* addNewUserConn();
    bool removeUserConnAt(int index);
    UserConn* findUserWithDescription(const std::string& description);
    UserConn* findUserWithServerAndPort(const std::string& server);
    void removeDuplicatesByServerAndPort();
    void removeDuplicatesByDescription();
    static bool isEqualServerAndPort(const UserConn* a, const UserConn* b);
    static bool isEqualDescription(const UserConn* a, const UserConn* b);
    ApplicationConfig* getApplicationConfig();

    // Full file names; the user forms are false when HOME is not set.
    bool getAdminFilename(std::string& out) const;
    bool getUserFilename(std::string& out) const;
    bool getUserFilenameVersion1(std::string& out) const;
    std::string getSaveFilename(const std::string& name) const;

    // Each deletes its objects; the store then holds none of them until a read supplies them.
    void freeUserConnections();
    void freePersistentConn();
    void freeApplicationConfig();
    void unloadXml();
    // Deletes a user connection the caller holds (not one in the list).
    void freeUserConn(UserConn* conn);

    // Steps of reading and writing.
    bool loadXml(const std::string& fileName);
    void parseXml();
    void parseXmlVersion1();
    void parsePersistent(const xmlNode* element, PersistentConn* conn);
    void parseUser(const xmlNode* element, UserConn* conn);
    void parseUserVersion1(const xmlNode* element, UserConn* conn);
    void setConnection(xmlNode* element, const Connection* conn);

    // The last error (1-7) and its text; they stay as set until the next error.
    std::string lastErrorText;
    int lastErrorCode = 0;

private:
    VpnConfig();
    void setError(int code, const std::string& head, const std::string& name, const std::string& tail);
    bool readFile(const std::string& fileName, bool version1, bool persistentFile = false);
    bool saveDocument(xmlDoc* doc, const std::string& fileName);

    std::unique_ptr<PersistentConn> persistentConn_;
    std::vector<std::unique_ptr<UserConn>> userConns_;
    std::unique_ptr<ApplicationConfig> applicationConfig_;
    xmlDoc* doc_ = nullptr;
    xmlNode* root_ = nullptr;
};
