// Saving the units of a dataset as a small XML document and filling existing units from one,
// through any stream or through a file that may be enciphered with the store key.
//
// The format's limits: a save that the loader could not read back whole fails with 502
// (an escaped name over 127 characters, a text over 4095, a BINARY value over 2047 bytes, an
// id holding a comma). Texts of white space only read back empty.
#pragma once

#include "tinydb/tinydb_unit.h"

#include <cstddef>
#include <set>
#include <string>

namespace zanto::utils {
class ZStream;
}

class TinydbDatabase;

// One document with the units of `dataset` (case ignored); no dataset writes the root alone.
int saveDatasetToXmlStream(TinydbDatabase* database, zanto::utils::ZStream* stream, const char* dataset,
                           tinydb_save_filter filter);
// One unit's part of a document, built in memory and written at once.
int saveUnitToXmlStream(TinydbUnit* unit, zanto::utils::ZStream* stream, tinydb_save_filter filter);

int tinydb_save(zanto::utils::ZStream* stream, const char* dataset, tinydb_save_filter filter);
int tinydb_save(zanto::utils::ZStream* stream, int count, const char* const* datasets, tinydb_save_filter filter);
// Written to a temporary file of mode 0600 beside `fileName`, synced and renamed over it:
// 500 when it cannot be created, 502 for any later failure; the old file then stays.
int tinydb_save(const char* fileName, const char* dataset, tinydb_save_filter filter, bool encrypted);
int tinydb_save(const char* fileName, int count, const char* const* datasets, tinydb_save_filter filter,
                bool encrypted);

// Fills existing units (only those in unitNames when given). A document that does not parse
// changes nothing (501, or 503 without any element); otherwise every unit is applied and the
// first refusal of a change (203 to 207) is answered.
int tinydb_load(zanto::utils::ZStream* stream, const std::set<std::string>* unitNames);
// The same, but each unit the document names is emptied first (tables get their defaults).
int tinydb_reload(zanto::utils::ZStream* stream, const std::set<std::string>* unitNames);
// 500 when the file cannot be opened, or when it is enciphered and no store key is set.
int tinydb_load(const char* fileName, bool encrypted, const std::set<std::string>* unitNames);
int tinydb_reload(const char* fileName, bool encrypted, const std::set<std::string>* unitNames);
// Empties the installed database: 201 without one.
int tinydb_clear();
// The text that empty list-item variables named "Domain" take when loaded; null for none.
void tinydb_load_hack_domain(const char* value);

// The key of enciphered database files (at most 128 bytes; null or 0 removes it).
void tinydb_set_store_key(const unsigned char* key, size_t length);
// The 8-byte initialisation vector of enciphered files; the default is "qzmwtrkv".
void tinydb_set_store_iv(const unsigned char iv[8]);
