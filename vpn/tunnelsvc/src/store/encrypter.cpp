#include "tunnelsvc/src/store/encrypter.h"

#include "tunnelsvc/src/store/scramble_seed.h"
#include "tinydb/password_ciphers.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server.h"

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
    // A database of our own, whose scramble key derives from the seed.
    tinydb_init(vpn::scrambleSeed().c_str(), nullptr);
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
    if (!zanto::tinydb::scramblePassword(out, "M7Q:", marked, zanto::tinydb::tinydb_get_default_password_cipher()))
        return "";
    return out;
}

std::string Encrypter::decryptPassword(const std::string& stored) const
{
    std::string out;
    bool decrypted = false;
    if (!zanto::tinydb::unscramblePassword(out, decrypted, stored))
        return "";
    if (hasPlainPrefix(out))
        out.erase(0, kPlainPrefixLength);
    return out;
}
