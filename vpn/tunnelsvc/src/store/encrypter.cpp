#include "tunnelsvc/src/store/encrypter.h"

#include "tunnelsvc/src/store/scramble_seed.h"
#include "tinydb/password_ciphers.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server.h"

#include <cstring>

namespace {

constexpr const char* kPlainPrefix = "NUL:";
constexpr size_t kPlainPrefixLength = 4;

bool hasPlainPrefix(const std::string& text) { return text.compare(0, kPlainPrefixLength, kPlainPrefix) == 0; }

} // namespace

Encrypter* Encrypter::getInstance()
{
    static Encrypter instance;
    return &instance;
}

Encrypter::Encrypter()
{
    const std::string& seed = vpn::scrambleSeed();
    // The key is derived as the database derives its own, and kept here: the installed
    // database may be replaced later (the RPC server installs its own from the same seed).
    TinydbDatabase derivation;
    derivation.setScrambleKey(seed.c_str());
    std::memcpy(key_, derivation.getScrambleKey(), sizeof key_);
    // The program's default database, unless one is already installed: replacing it would free
    // it under its users.
    if (!tinydb_get_database())
        tinydb_init(seed.c_str(), nullptr);
}

Encrypter::~Encrypter()
{
    tinydb_shutdown();
}

std::string Encrypter::encryptPassword(const std::string& plain) const
{
    const std::string marked = hasPlainPrefix(plain) ? plain : kPlainPrefix + plain;
    // The old value names M7Q, so the result is M7Q whatever the database's default cipher is.
    std::string out;
    if (!zanto::tinydb::scramblePasswordEx(out, key_, "M7Q:", marked,
                                           zanto::tinydb::tinydb_get_default_password_cipher()))
        return "";
    return out;
}

std::string Encrypter::decryptPassword(const std::string& stored) const
{
    std::string out;
    bool decrypted = false;
    if (!zanto::tinydb::unscramblePassword(out, decrypted, key_, stored, false))
        return "";
    if (hasPlainPrefix(out))
        out.erase(0, kPlainPrefixLength);
    return out;
}
