// Turns the passwords of the client configuration files into their stored form and back.
// It sets up the configuration database's scramble key from the project's seed (scramble_seed.h)
// in every program that carries the configuration store, and fixes the M7Q form for new values.
// Stored passwords are obfuscated, not encrypted: anyone with the seed can read them back.
#pragma once

#include "tinydb/password_ciphers.h"

#include <string>

class Encrypter {
public:
    // The process-wide instance, created on the first call: derives the scramble key from the
    // seed and installs the database's default database when none is installed yet. Destroyed at
    // exit after the configuration store (tinydb_shutdown: a running database server stops).
    static Encrypter* getInstance();

    // "M7Q:" and lowercase hex; a new salt each call. "" when the cipher failed.
    std::string encryptPassword(const std::string& plain) const;
    // The plain text of any stored form that can be read back; a text without a cipher prefix
    // comes back unchanged, a one-way or unknown form comes back as stored.
    std::string decryptPassword(const std::string& stored) const;

    virtual ~Encrypter();

    Encrypter(const Encrypter&) = delete;
    Encrypter& operator=(const Encrypter&) = delete;

private:
    Encrypter();

    unsigned char key_[zanto::tinydb::kScrambleKeyLength]; // derived from the seed
};
