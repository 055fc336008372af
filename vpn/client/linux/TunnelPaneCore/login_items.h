// The user's login items: the XDG autostart files in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), listed in file-name order. An item is identified by the program path
// its Exec line starts; our hidden flag is X-Zanto-Hidden ("Hidden=true" would mean deleted).
// The functions return 0 or one of the status codes below, and log nothing.
#pragma once

#include <string>
#include <vector>

// One login item: the program path (empty when its file has no Exec line) and the flag.
struct LoginItem {
    std::string URL;
    bool Hidden = false;
    std::string file; // the autostart file that holds it
};

// Status codes, as the login-item calls have always answered them.
constexpr int kLIAEFileNotFound = -43;     // the program to add does not exist
constexpr int kLIAEIOError = -36;          // the directory or a file cannot be read or written
constexpr int kLIAENoSuchObject = -1728;   // no item at that position
constexpr int kLIAEUnknownError = -4960;   // an object could not be made

// The autostart directory in use.
std::string LIAEDirectory();

// The items in file-name order; itemsOut must be empty. No directory means no items.
int LIAECopyLoginItems(std::vector<LoginItem>& itemsOut);
// Adds the program (an absolute path of an existing file) after the existing items.
int LIAEAddURLAtEnd(const std::string& url, bool hidden);
// Adds the program without checking that it exists.
int LIAEAddRefAtEnd(const std::string& itemRef, bool hidden);
// Removes the item at that position of LIAECopyLoginItems' list.
int LIAERemove(int index);

// The Exec value that starts the program: the path quoted as an Exec argument, then escaped as
// a desktop-entry string.
std::string desktopExecValue(const std::string& path);
// The program path of an Exec value as the file holds it (its first argument); empty when it
// has none.
std::string programOfExecValue(const std::string& value);
