// Checks a path that came from configuration or from a user before a file is
// created there, and offers a safe path: the same one, a repaired one, or an empty
// text when nothing usable is left. Subclasses add rules through additionalCheck.
#pragma once

#include <string>
#include <vector>

namespace zanto::utils {

class FileName {
public:
    // Validation flags.
    static constexpr unsigned long long NO_CONSTRAINTS = 0;
    static constexpr unsigned long long DONT_GO_LOWER = 1;     // a ".." component is invalid
    static constexpr unsigned long long PARENT_DIR_EXISTS = 2; // the holding directory must exist
    static constexpr unsigned long long NORMALIZE = 4;         // the safe path is normalised at the end

    // The rules this class applies.
    static constexpr const char* POSIX_COMPONENT_SEPARATORS = "/";
    static constexpr char PROHIBITED_CHARS_POSIX[] = {'\0'};
    static constexpr int PROHIBITED_CHARS_POSIX_COUNT = 1;

    // Published for callers that check names meant for Windows; not consulted here.
    static constexpr const char* WINDOWS_COMPONENT_SEPARATORS = "\\/";
    static constexpr char PROHIBITED_CHARS_WINDOWS[] = {
        '<',    '>',    ':',    '"',    '/',    '\\',   '|',    '?',    '*',    '\x00', '\x01',
        '\x02', '\x03', '\x04', '\x05', '\x06', '\x07', '\x08', '\x09', '\x0a', '\x0b', '\x0c',
        '\x0d', '\x0e', '\x0f', '\x10', '\x11', '\x12', '\x13', '\x14', '\x15', '\x16', '\x17',
        '\x18', '\x19', '\x1a', '\x1b', '\x1c', '\x1d', '\x1e', '\x1f'};
    static constexpr int PROHIBITED_CHARS_WINDOWS_COUNT = 41;
    static constexpr const char* PROHIBITED_NAMES_WINDOWS[] = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    static constexpr char PROHIBITED_ENDINGS_WINDOWS[] = {' ', '.'};

    static constexpr const char* PARENT_DIR = "..";
    static constexpr const char* ACTUAL_DIR = ".";

    // One component of the path, with its prohibited characters removed.
    class FileNameComponent {
    public:
        FileNameComponent(const std::string& name, bool dontGoLower);
        bool isValid() const { return valid_; }
        const std::string& getSafe() const { return safe_; }

    private:
        std::string safe_;
        bool valid_ = true;
    };

    // Validates path under flags (a combination of the flag constants). Subclass
    // rules run from the subclass's own constructor: during this one a virtual call
    // reaches only the base additionalCheck.
    FileName(const std::string& path, unsigned long long flags);
    // Copies keep the path, validity and safe path, not the component list.
    FileName(const FileName& other);
    FileName& operator=(const FileName& other);
    virtual ~FileName() = default;

    bool isValid() const { return valid_; }
    const std::string& getSafe() const { return safe_; }

protected:
    // Last step of validation; a subclass may clear valid_ or change safe_.
    virtual void additionalCheck() {}

    std::string path_;
    bool valid_ = true;
    std::string safe_;
    std::vector<FileNameComponent> components_;
};

} // namespace zanto::utils
