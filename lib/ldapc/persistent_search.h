// Persistent search: a host keeps its copy of the directory's users and groups up to date.
// The provider keeps the calling thread's pooled connection, waits for change messages and
// reports each changed or deleted user or group to the host's callback until it says stop.
// Active Directory's change notification is used when the server announces it, otherwise
// content synchronisation (RFC 4533, refreshAndPersist).
#pragma once

#include <string>

namespace zanto::ldapc {

// Implemented by the host; called on the registering thread only.
class PersistentSearchCallback {
public:
    virtual ~PersistentSearchCallback() = default;
    // Asked before each wait for server messages; false ends the registration.
    virtual bool shouldContinue() = 0;
    virtual void onUserChanged(const char* name, std::string& id, bool presence, bool active, std::string& stamp) = 0;
    virtual void onUserDeleted(const char* name, std::string& id) = 0;
    virtual void onGroupChanged(const char* name, std::string& id, bool presence, std::string& stamp) = 0;
    virtual void onGroupDeleted(const char* name, std::string& id) = 0;
    // Each fills a 128-byte buffer with a NUL-terminated attribute name.
    virtual void getUserNameAttribute(char* buffer, size_t size) = 0;
    virtual void getUserIdAttribute(char* buffer, size_t size, bool* idIsGuid) = 0;
    virtual void getUserPresenceAttribute(char* buffer, size_t size) = 0;
    virtual void getUserActiveAttribute(char* buffer, size_t size) = 0;
    virtual void getGroupNameAttribute(char* buffer, size_t size) = 0;
    virtual void getGroupIdAttribute(char* buffer, size_t size, bool* idIsGuid) = 0;
    virtual void getGroupPresenceAttribute(char* buffer, size_t size) = 0;
    virtual std::string getGroupSearchBase() = 0;
    virtual std::string getUserObjectClass() = 0;
    virtual std::string getGroupObjectClass() = 0;
    virtual std::string getUserFilter() = 0;
    virtual std::string getGroupFilter() = 0;
};

} // namespace zanto::ldapc
