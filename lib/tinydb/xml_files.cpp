// Database documents in files, optionally enciphered with the store key, and the stream forms
// of saving on the installed database.
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_xml.h"
#include "utils/crypto/crypto_providers.h"
#include "utils/crypto/stream_crypto.h"
#include "utils/stream/zfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace zanto::tinydb;
using zanto::crypto::StreamCrypto;

namespace {

std::mutex storeMutex;
std::vector<unsigned char> storeKey;
unsigned char storeIv[8] = {'q', 'z', 'm', 'w', 't', 'r', 'k', 'v'};

// A file whose bytes pass through Blowfish in CFB mode (64-bit feedback), restarting from
// the IV at every 4096-byte boundary of the file. The keystream thus repeats every 4096
// bytes: this is obfuscation of a fixed format, not protection against a determined reader.
class ZStreamCrypt : public zanto::utils::ZFile {
public:
    static constexpr long long kSegment = 4096;

    ZStreamCrypt(std::vector<unsigned char> key, const unsigned char iv[8]) : key_(std::move(key))
    {
        std::memcpy(iv_, iv, sizeof iv_);
    }

    int i_write(const char* buf, unsigned len) override
    {
        std::string ciphered;
        if (!transform(StreamCrypto::ENCRYPT, buf, len, ciphered))
            return -1;
        // The file takes the ciphered bytes whole or the write fails: a partial write would
        // leave the cipher's position ahead of the file's.
        unsigned done = 0;
        while (done < len) {
            const int n = ZFile::i_write(ciphered.data() + done, len - done);
            if (n <= 0)
                return -1;
            done += static_cast<unsigned>(n);
        }
        return static_cast<int>(len);
    }

    int i_read(char* buf, unsigned size) override
    {
        const int n = ZFile::i_read(buf, size);
        if (n <= 0)
            return n;
        std::string plain;
        if (!transform(StreamCrypto::DECRYPT, buf, static_cast<unsigned>(n), plain))
            return -1;
        std::memcpy(buf, plain.data(), plain.size());
        return n;
    }

private:
    // Ciphers len bytes that start at the current file position, segment by segment.
    bool transform(StreamCrypto::EncDec direction, const char* data, unsigned len, std::string& out)
    {
        out.clear();
        unsigned done = 0;
        while (done < len) {
            const long long inSegment = position_ % kSegment;
            if (inSegment == 0 || !crypto_ || direction != direction_) {
                if (inSegment != 0 && (!crypto_ || direction != direction_))
                    return false; // the stream runs one way from the start of the file
                crypto_ = std::make_unique<StreamCrypto>(key_.data(), static_cast<int>(key_.size()), iv_, 8,
                                                         StreamCrypto::BLOWFISH, StreamCrypto::CFB, direction, false);
                direction_ = direction;
            }
            const unsigned n = static_cast<unsigned>(std::min<long long>(kSegment - inSegment, len - done));
            crypto_->write(data + done, n);
            crypto_->flush();
            const std::string piece = crypto_->get();
            if (!crypto_->isOk() || piece.size() != n)
                return false;
            out += piece;
            done += n;
            position_ += n;
        }
        return true;
    }

    std::vector<unsigned char> key_;
    unsigned char iv_[8];
    std::unique_ptr<StreamCrypto> crypto_;
    StreamCrypto::EncDec direction_ = StreamCrypto::ENCRYPT;
    long long position_ = 0;
};

// The file object for a plain or an enciphered file; null when enciphering without a key.
std::unique_ptr<zanto::utils::ZFile> makeFile(bool encrypted)
{
    if (!encrypted)
        return std::make_unique<zanto::utils::ZFile>();
    std::lock_guard<std::mutex> lock(storeMutex);
    if (storeKey.empty() || !zanto::crypto::loadCryptoProviders())
        return nullptr;
    return std::make_unique<ZStreamCrypt>(storeKey, storeIv);
}

bool syncFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

int saveDatasets(zanto::utils::ZStream* stream, int count, const char* const* datasets, tinydb_save_filter filter)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    int code = TINYDB_OK;
    for (int i = 0; i < count; ++i) {
        code = saveDatasetToXmlStream(database, stream, datasets[i], filter);
        if (code != TINYDB_OK)
            return code; // a later document would follow a broken one in the same stream
    }
    return code;
}

} // namespace

int tinydb_save(zanto::utils::ZStream* stream, const char* dataset, tinydb_save_filter filter)
{
    return saveDatasets(stream, 1, &dataset, filter);
}

int tinydb_save(zanto::utils::ZStream* stream, int count, const char* const* datasets, tinydb_save_filter filter)
{
    return saveDatasets(stream, count, datasets, filter);
}

int tinydb_save(const char* fileName, const char* dataset, tinydb_save_filter filter, bool encrypted)
{
    return tinydb_save(fileName, 1, &dataset, filter, encrypted);
}

int tinydb_save(const char* fileName, int count, const char* const* datasets, tinydb_save_filter filter,
                bool encrypted)
{
    if (!fileName)
        return TINYDB_ERR_XML_OPEN;
    std::unique_ptr<zanto::utils::ZFile> file = makeFile(encrypted);
    if (!file)
        return TINYDB_ERR_XML_OPEN;
    const std::string temporary = std::string(fileName) + ".tmp" + std::to_string(::getpid());
    if (!file->open(temporary.c_str(), zanto::utils::ZFile::AccessWrite, zanto::utils::ZFile::CreateAlways))
        return TINYDB_ERR_XML_OPEN;
    // Exactly 0600 whatever the umask; the data is synced through a descriptor of our own.
    int code = ::chmod(temporary.c_str(), 0600) == 0 ? TINYDB_OK : TINYDB_ERR_XML_WRITE;
    if (code == TINYDB_OK)
        code = saveDatasets(file.get(), count, datasets, filter);
    if (code == TINYDB_OK && (file->flush() != 0 || !syncFile(temporary)))
        code = TINYDB_ERR_XML_WRITE;
    if (!file->close() && code == TINYDB_OK)
        code = TINYDB_ERR_XML_WRITE;
    if (code == TINYDB_OK && std::rename(temporary.c_str(), fileName) != 0)
        code = TINYDB_ERR_XML_WRITE;
    if (code != TINYDB_OK) {
        ::unlink(temporary.c_str());
        return code == TINYDB_ERR_TABLE_NOT_FOUND ? code : TINYDB_ERR_XML_WRITE;
    }
    return TINYDB_OK;
}

namespace {

int loadFile(const char* fileName, bool encrypted, bool reload, const std::set<std::string>* unitNames)
{
    std::unique_ptr<zanto::utils::ZFile> file = makeFile(encrypted);
    if (!file || !fileName || !file->open(fileName, "r"))
        return TINYDB_ERR_XML_OPEN;
    const int code = reload ? tinydb_reload(file.get(), unitNames) : tinydb_load(file.get(), unitNames);
    file->close();
    return code;
}

} // namespace

int tinydb_load(const char* fileName, bool encrypted, const std::set<std::string>* unitNames)
{
    return loadFile(fileName, encrypted, false, unitNames);
}

int tinydb_reload(const char* fileName, bool encrypted, const std::set<std::string>* unitNames)
{
    return loadFile(fileName, encrypted, true, unitNames);
}

void tinydb_set_store_key(const unsigned char* key, size_t length)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    if (!key)
        length = 0;
    storeKey.assign(key, key + std::min<size_t>(length, 128));
}

void tinydb_set_store_iv(const unsigned char iv[8])
{
    std::lock_guard<std::mutex> lock(storeMutex);
    std::memcpy(storeIv, iv, sizeof storeIv);
}
