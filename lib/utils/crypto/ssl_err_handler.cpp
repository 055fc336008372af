#include "utils/crypto/ssl_err_handler.h"

#include <openssl/err.h>

#include <atomic>
#include <utility>
#include <vector>

namespace zanto::ssl {

namespace {

// Each thread's codes live in its own thread-local list rather than in a map keyed by thread
// id: glibc reuses thread ids, and a map would hand a finished thread's errors to a new one.
struct ThreadErrors {
    uint64_t generation = 0;
    std::vector<uint64_t> codes;
};

thread_local ThreadErrors threadErrors;

std::atomic<uint64_t> nextGeneration{1};

// Codes kept per thread. Expected failures (a peer that drops its handshake, a read that wants
// more input) are recorded and never read back; only the newest codes are kept, so a long-lived
// thread does not grow with every one of them.
constexpr std::size_t kMaxCodesPerThread = 64;

} // namespace

SslErrHandler::SslErrHandler() : generation_(nextGeneration.fetch_add(1, std::memory_order_relaxed)) {}

SslErrHandler::~SslErrHandler() = default;

void SslErrHandler::emptyErrorQueue()
{
    while (ERR_get_error() != 0) {
    }
}

void SslErrHandler::record(uint64_t code)
{
    if (threadErrors.generation != generation_) {
        threadErrors.codes.clear();
        threadErrors.generation = generation_;
    }
    std::vector<uint64_t>& codes = threadErrors.codes;
    if (codes.size() >= kMaxCodesPerThread)
        codes.erase(codes.begin());
    codes.push_back(code);
}

void SslErrHandler::checkForError()
{
    while (unsigned long code = ERR_get_error())
        record(code);
}

uint64_t SslErrHandler::getLastError(std::string& text)
{
    std::vector<uint64_t> codes;
    if (threadErrors.generation == generation_) codes = std::exchange(threadErrors.codes, {});
    if (codes.empty()) {
        text.clear();
        return 0;
    }
    char line[4096];
    for (uint64_t code : codes) {
        ERR_error_string_n(static_cast<unsigned long>(code), line, sizeof line);
        text += line;
        text += '\n';
    }
    return codes.back();
}

void sslErrHandlerDeleter(SslErrHandler*) {}

} // namespace zanto::ssl
