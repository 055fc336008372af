// The user programs' two preferences: whether the status-menu program is wanted, and the index
// of the connection last selected in the window. They live in
// $XDG_CONFIG_HOME/zanto/com.zanto.vpn.TunnelPane.conf, an INI file that QSettings reads too
// ([General] section). Setters change memory only; save() writes the file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Config {
public:
    // Reads the file if there is one.
    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    void setShowVpnStatus(bool flag);
    // True only when the value exists and is true.
    bool getShowVpnStatus() const;
    void setLastSelectedItemIndex(int32_t index);
    // -1 when there is no value or it is not a 32-bit number.
    int32_t getLastSelectedItemIndex() const;

    // Writes the file through a temporary file and a rename (directories made 0700 when
    // missing); false when it cannot be written, the old file then stays as it was.
    bool save();

    // The file's name: $XDG_CONFIG_HOME, else the home directory + "/.config", then
    // "/zanto/com.zanto.vpn.TunnelPane.conf".
    static std::string fileName();

private:
    const std::string* find(const std::string& key) const;
    void set(const std::string& key, std::string value);

    // The file's lines outside [General] and the [General] keys, kept in order so that
    // values other programs wrote survive a save.
    std::vector<std::string> otherLines_;
    std::vector<std::pair<std::string, std::string>> general_;
};
