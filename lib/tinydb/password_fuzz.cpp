// libFuzzer target over the stored-password ciphers: any stored text unscrambles without
// harm, and any password round-trips through every cipher that can hold it. The first byte
// chooses the key (fixed, all zero, or taken from the input) and whether the slow SHA form
// runs.
#include "tinydb/password_ciphers.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace zanto::tinydb;

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

const unsigned char kFixedKey[24] = {'f', 'u', 'z', 'z', 0, 'k', 'e', 'y', 1,    2,    3,    4,
                                     5,   6,   7,   8,   9, 10,  11,  12,  0x80, 0xFF, 0x7F, 0};
const unsigned char kZeroKey[24] = {};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const unsigned char* key = kFixedKey;
    unsigned char inputKey[24];
    if ((mode & 3) == 1) key = kZeroKey;
    if ((mode & 3) == 2 && text.size() >= 24) {
        std::memcpy(inputKey, text.data(), 24);
        key = inputKey;
        text.erase(0, 24);
    }

    // Any stored text: read back or handed back, never harm.
    std::string out;
    bool decrypted = false;
    check(unscramblePassword(out, decrypted, key, text, false));
    if (decrypted) check(out.compare(0, 4, "NUL:") == 0);
    check(unscramblePassword(out, decrypted, key, text, true));
    std::string scrambled;
    scramblePasswordEx(scrambled, key, text, "XXX:", "M7Q");

    // Any password (a C text) through every cipher that can hold it.
    const std::string plain(text.c_str());
    for (const char* target : {"M7Q", "DE3", "NUL", "XOR", "DES"}) {
        const bool fits = std::strcmp(target, "M7Q") == 0 || plain.size() <= 24;
        std::string stored;
        const bool ok = scramblePasswordEx(stored, key, "", "NUL:" + plain, target);
        check(ok == fits);
        if (!ok) continue;
        check(unscramblePassword(out, decrypted, key, stored, false));
        check(decrypted && out == "NUL:" + plain);
    }
    if ((mode & 0xF0) == 0) {
        std::string stored;
        check(scramblePasswordEx(stored, key, "", "NUL:" + plain, "SHA"));
        check(stored.size() == 60 && stored.compare(0, 4, "SHA:") == 0);
    }
    return 0;
}
