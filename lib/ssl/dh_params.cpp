// The store keeps and hands out OpenSSL DH objects, whose functions OpenSSL 3 deprecates.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssl/dh_params.h"

#include "ssl/icase_text.h"
#include "utils/base/callback_logging.h"
#include "utils/fs/zdir.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zthread.h"
#include "utils/threadpool/thread.h"

#include <boost/bind/bind.hpp>
#include <openssl/dh.h>
#include <openssl/pem.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zanto::ssl {

using zanto::utils::NoDestroy;
using zanto::utils::SingletonFactory;

namespace {

using zanto::utils::kLogLevelDetail;
using zanto::utils::kLogLevelError;
using zanto::utils::kLogLevelFailure;

constexpr int kGeneratorPriority = 10;

using Factory = SingletonFactory<DhParams, NoDestroy>;

// Bit length from a file name: the decimal number after the last "_" (from the start without one).
unsigned long lengthFromName(const std::string& name)
{
    // Example: "dhparams_2048.pem" gives "2048.pem"; atoi stops at '.', so 2048. A name with no
    // digits there gives 0.
    const size_t underscore = name.rfind('_');
    const std::string digits = underscore == std::string::npos ? name : name.substr(underscore + 1);
    return static_cast<unsigned long>(std::atoi(digits.c_str()));
}

} // namespace

// The thread is only created here, not started; setFn makes each of its runs call generator() on
// this object.
DhParams::DhParams() : generator_(std::make_unique<zanto::utils::RunFnThread>(nullptr, "DhParams::generator"))
{
    generator_->setFn(boost::bind(&DhParams::generator, this));
}

DhParams::~DhParams()
{
    // The write lock is held for the whole teardown; raising stopping_ makes generatorCb abort a
    // generation in progress and generator() discard its result.
    lock_.writeLock();
    if (generatorRunning_) {
        ++stopping_;
        // A thread that ended within the wait is joined here.
        if (generator_->waitForThreadEnd(1000)) {
            generator_->stop(-1);
        } else {
            // The thread still runs: it owns itself from now on and checks the factory first.
            generator_.release()->detach(true);
        }
    }
    // Null placeholders are freed too, which DH_free accepts.
    for (auto& [bits, dh] : params_)
        DH_free(dh);
    params_.clear();
    lock_.unlock();
}

void DhParams::log(int level, const char* fmt, ...)
{
    // Messages are dropped until init has set a logger.
    if (!logger_) return;
    va_list args;
    va_start(args, fmt);
    logger_->vlog(level, fmt, args);
    va_end(args);
}

// Loads every regular file whose name ends in "pem", keyed by lengthFromName; each failing file is
// logged at detail level, and one error line sums up at the end.
void DhParams::init(const std::string& directory,
                    const boost::shared_ptr<zanto::utils::CallbackLogging>& logger)
{
    directory_ = directory;
    logger_ = logger;
    bool failed = false;
    zanto::tiny::ZDir dir;
    if (!dir.open(directory.c_str(), zanto::tiny::ZDir::COLLECT_TYPES)) {
        log(kLogLevelDetail, "Unable to load DH params files: failed to open %s directory.",
            directory.c_str());
        failed = true;
    } else {
        zanto::tiny::ZDir::DirEntry entry;
        while (dir.readNextEntry(entry)) {
            if (entry.type != zanto::tiny::ZDir::TYPE_FILE || !zanto::utils::iEndsWith(entry.name, "pem"))
                continue;
            const std::string path = directory + "/" + entry.name;
            FILE* file = std::fopen(path.c_str(), "r");
            if (!file) {
                log(kLogLevelDetail, "Unable to open DH params file %s for reading.", entry.name.c_str());
                failed = true;
                continue;
            }
            DH* dh = PEM_read_DHparams(file, nullptr, nullptr, nullptr);
            std::fclose(file);
            if (!dh) {
                log(kLogLevelDetail, "Unable to read DH params from file %s.", entry.name.c_str());
                failed = true;
                continue;
            }
            lock_.writeLock();
            // emplace keeps any existing entry, so a second file for the same length, or a length
            // already present, has its object freed.
            if (!params_.emplace(lengthFromName(entry.name), dh).second) DH_free(dh);
            lock_.unlock();
        }
    }
    if (failed)
        log(kLogLevelError,
            "Failed to load DH params from disk. See \"System configuration\" debug log for details.");
}

// The caller must hold the write lock; a failed start leaves generatorRunning_ false, so a later
// call tries again.
void DhParams::startGeneratorLocked()
{
    if (generatorRunning_) return;
    generatorRunning_ = generator_->start();
    if (!generatorRunning_) log(kLogLevelFailure, "Failed to start generator of Diffie-Hellman parameters.");
}

void DhParams::addLength(unsigned long bits)
{
    if (bits == 0) return;
    lock_.writeLock();
    // A thread that has already ended is joined here, so startGeneratorLocked below can start a
    // new run.
    if (generatorRunning_ && generator_->waitForThreadEnd(0) && generator_->stop(-1))
        generatorRunning_ = false;
    auto found = params_.find(bits);
    // A length already holding parameters is left alone; a new or still-missing one gets a null
    // placeholder and a running generator.
    if (found == params_.end() || !found->second) {
        params_.emplace(bits, nullptr);
        startGeneratorLocked();
    }
    lock_.unlock();
}

DH* DhParams::get(unsigned long bits, bool generate)
{
    DH* stored = nullptr;
    // Generating may insert a placeholder and start the thread, so it needs the write lock; the
    // result is null until the generator has filled it, announced by generatedSignal.
    if (generate) {
        lock_.writeLock();
        auto [entry, inserted] = params_.emplace(bits, nullptr);
        stored = entry->second;
        if (!stored) startGeneratorLocked();
    } else {
        lock_.readLock();
        auto found = params_.find(bits);
        if (found != params_.end()) stored = found->second;
    }
    log(kLogLevelDetail, "Requested DHParams=%zubits %sfound.", static_cast<size_t>(bits),
        stored ? "" : "not ");
    // Duplicated while still holding the lock, so the stored object cannot be freed meanwhile; the
    // one unlock below ends either lock mode.
    DH* copy = stored ? DHparams_dup(stored) : nullptr;
    lock_.unlock();
    return copy;
}

bool DhParams::generator()
{
    zanto::tiny::setThreadPriority(kGeneratorPriority);
    unsigned long missing = 0;
    lock_.readLock();
    // std::map is ordered, so the smallest missing length is made first. Example: {1024: set,
    // 2048: null, 4096: null} makes 2048 now and 4096 on the next pass.
    for (const auto& [bits, dh] : params_) {
        if (!dh) {
            missing = bits;
            break;
        }
    }
    lock_.unlock();
    // Returning false ends the thread: nothing is missing, or shutdown has begun.
    if (stopping_.load() || missing == 0) {
        log(kLogLevelDetail, "DHParams::generator finished its work.");
        return false;
    }
    log(kLogLevelDetail, "Generating DHParams=%zubits.", static_cast<size_t>(missing));

    DH* dh = DH_new();
    BN_GENCB* callback = BN_GENCB_new();
    bool succeeded = false;
    if (dh && callback) {
        // The callback gives shutdown a way to abort a long generation.
        BN_GENCB_set(callback, &DhParams::generatorCb, this);
        int codes = 0;
        succeeded = DH_generate_parameters_ex(dh, static_cast<int>(missing), DH_GENERATOR_2, callback) == 1 &&
                    DH_check(dh, &codes) == 1 && DH_generate_key(dh) == 1;
    }
    BN_GENCB_free(callback);
    // On success the map takes ownership and dh is nulled, so the DH_free below frees only failed
    // or discarded objects.
    if (succeeded && !stopping_.load()) {
        DH* stored = dh;
        lock_.writeLock();
        params_[missing] = stored;
        dh = nullptr;
        lock_.unlock();
        // Without a directory (init never called) there is nowhere to save: never the root.
        if (!directory_.empty()) {
            char path[4096];
            std::snprintf(path, sizeof path, "%s/dhparams_%zu.pem", directory_.c_str(),
                          static_cast<size_t>(missing));
            FILE* file = std::fopen(path, "w");
            bool saved = file && PEM_write_DHparams(file, stored) == 1;
            if (file && std::fclose(file) != 0) saved = false;
            if (!saved) log(kLogLevelError, "Unable to save %s.", path);
        }
        // Emitted on the generator thread after the entry is stored, so get(bits, false) in a
        // handler finds it.
        generatedSignal();
    } else {
        succeeded = false;
    }
    DH_free(dh);

    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(Factory::getMutex());
    // The object may already be gone when a detached thread gets here, so the factory is checked
    // first, under its mutex, before any member is read.
    if (Factory::peekInstance() != this) return false;
    if (!succeeded && !stopping_.load()) {
        log(kLogLevelFailure, "Failed to generate DHParams=%zubits.", static_cast<size_t>(missing));
        // Returning true runs another pass; the entry is still null, so the same length is tried
        // again.
        return true;
    }
    return !stopping_.load();
}

int DhParams::generatorCb(int, int, BN_GENCB* cb)
{
    // OpenSSL calls this while generating; returning 1 goes on and 0 aborts. self is only used
    // once the factory confirms it is still the live instance.
    auto* self = static_cast<DhParams*>(BN_GENCB_get_arg(cb));
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(Factory::getMutex());
    if (Factory::peekInstance() != self) return 0;
    if (!self->stopping_.load()) return 1;
    self->log(kLogLevelDetail, "Aborting DHParams generation due to application shut down.");
    return 0;
}

} // namespace zanto::ssl
