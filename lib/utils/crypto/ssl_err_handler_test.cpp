/*
 * Tests SslErrHandler against a real OpenSSL error queue: codes move over in queue order and are
 * read back once, emptyErrorQueue discards without recording, threads see only their own lists, a
 * new instance inherits no old list, the socket form records SSL_get_error values, and a thread's
 * list stays bounded. A socket pair whose peer stays silent makes SSL_read fail with WANT_READ on
 * demand.
 */
#include "utils/crypto/ssl_err_handler.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using zanto::ssl::SslErrHandler;

namespace {

// Three distinct errors in the calling thread's OpenSSL queue.
void queueThreeErrors()
{
    // Three libraries and reasons, so order and the last code can be told apart in the text read
    // back.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_ASN1, ASN1_R_HEADER_TOO_LONG);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    // Every recorded line ends in a newline, so text left after the last one means a malformed
    // line.
    EXPECT_EQ(start, text.size()) << "text does not end in a newline";
    return out;
}

} // namespace

TEST(SslErrHandler, NothingRecordedEmptiesTextAndReturnsZero)
{
    SslErrHandler handler;
    std::string text = "left over";
    EXPECT_EQ(handler.getLastError(text), 0u);
    EXPECT_EQ(text, "");
}

TEST(SslErrHandler, CollectsQueueInOrderAndForgetsAfterReading)
{
    SslErrHandler handler;
    // Clears whatever earlier calls left in this thread's queue, so exactly these three errors are
    // recorded.
    SslErrHandler::emptyErrorQueue();
    queueThreeErrors();
    handler.checkForError();
    EXPECT_EQ(ERR_peek_error(), 0u) << "the OpenSSL queue is drained";

    // getLastError appends, so "before" stays first and three lines follow it.
    std::string text = "before\n";
    const uint64_t last = handler.getLastError(text);
    // The last code returned is the one queued last, the ASN1 one.
    EXPECT_EQ(ERR_GET_LIB(last), ERR_LIB_ASN1);
    EXPECT_EQ(ERR_GET_REASON(last), ASN1_R_HEADER_TOO_LONG);

    const auto got = lines(text);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "before");
    EXPECT_NE(got[1].find("bad decrypt"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("no start line"), std::string::npos) << got[2];
    EXPECT_NE(got[3].find("header too long"), std::string::npos) << got[3];

    std::string again = "x";
    // Reading forgets the list, so a second read finds nothing.
    EXPECT_EQ(handler.getLastError(again), 0u);
    EXPECT_EQ(again, "");
}

TEST(SslErrHandler, EmptyQueueChecksAndEmptyErrorQueueRecordNothing)
{
    SslErrHandler handler;
    SslErrHandler::emptyErrorQueue();
    handler.checkForError();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    handler.checkForError();
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    // This error is dropped unrecorded, leaving only the EVP error moved over before it.
    SslErrHandler::emptyErrorQueue();
    EXPECT_EQ(ERR_peek_error(), 0u);

    std::string text;
    const uint64_t last = handler.getLastError(text);
    EXPECT_EQ(ERR_GET_REASON(last), EVP_R_BAD_DECRYPT);
    EXPECT_EQ(lines(text).size(), 1u);
}

TEST(SslErrHandler, ThreadsSeeOnlyTheirOwnCodes)
{
    SslErrHandler handler;
    SslErrHandler::emptyErrorQueue();
    queueThreeErrors();
    handler.checkForError();

    uint64_t otherLast = 1;
    std::string otherText = "other";
    std::thread other([&] {
        ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
        std::string none = "x";
        // A new thread's thread-local list still carries generation 0, which no instance has,
        // because generations start at 1; nothing is read back.
        otherLast = handler.getLastError(none); // nothing recorded here yet
        otherText = none;
        // Records into the other thread's own list and leaves the main thread's list alone.
        handler.checkForError();
    });
    other.join();
    EXPECT_EQ(otherLast, 0u);
    EXPECT_EQ(otherText, "");

    std::string text;
    EXPECT_EQ(ERR_GET_REASON(handler.getLastError(text)), ASN1_R_HEADER_TOO_LONG);
    EXPECT_EQ(lines(text).size(), 3u) << "the other thread neither read nor added to this list";
}

TEST(SslErrHandler, NewInstanceStartsEmpty)
{
    auto first = std::make_unique<SslErrHandler>();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    first->checkForError();
    // This thread's list keeps the first instance's generation, which differs from the second's,
    // so the second instance reads nothing.
    first.reset();

    SslErrHandler second;
    std::string text;
    EXPECT_EQ(second.getLastError(text), 0u);
}

namespace {

// A TLS client over one end of a non-blocking socket pair whose peer never answers.
class SilentPeerClient {
public:
    SilentPeerClient()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) throw std::runtime_error("socketpair");
        // Non-blocking, so SSL_read returns at once with WANT_READ instead of waiting for a peer
        // that never writes.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fds_[0]);
        SSL_set_connect_state(ssl_);
    }
    ~SilentPeerClient()
    {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        close(fds_[0]);
        close(fds_[1]);
    }
    SSL* getSSL() const { return ssl_; }

private:
    int fds_[2] = {-1, -1};
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

} // namespace

TEST(SslErrHandler, SocketFormRecordsEveryWantReadRetry)
{
    SslErrHandler handler;
    SilentPeerClient client;
    char byte;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // SSL_get_error reports a general SSL failure when anything is left in the queue, so the
        // queue is cleared before each read.
        SslErrHandler::emptyErrorQueue();
        const int result = SSL_read(client.getSSL(), &byte, 1);
        EXPECT_EQ(handler.checkForError(client, result), uint64_t{SSL_ERROR_WANT_READ});
    }
    std::string text;
    EXPECT_EQ(handler.getLastError(text), uint64_t{SSL_ERROR_WANT_READ});
    // Each retry is recorded as its own line: three in all.
    EXPECT_EQ(lines(text).size(), 3u);
}

// Failures that nobody reads back (a peer that leaves its handshake, reads that want more input)
// must not grow a long-lived thread's list: only the newest codes stay, the last one last.
TEST(SslErrHandler, UnreadCodesStayBoundedAndTheNewestAreKept)
{
    SslErrHandler handler;
    SslErrHandler::emptyErrorQueue();
    // 30000 codes, far more than the 64 kept, so older ones must be dropped.
    for (int i = 0; i < 10000; ++i) {
        queueThreeErrors();
        handler.checkForError();
    }
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    handler.checkForError();
    std::string text;
    const uint64_t last = handler.getLastError(text);
    EXPECT_EQ(ERR_GET_LIB(last), ERR_LIB_PEM);
    const std::vector<std::string> kept = lines(text);
    // More than three lines shows that earlier rounds' codes are kept too; at most 64 is the
    // bound.
    EXPECT_GT(kept.size(), 3u);
    EXPECT_LE(kept.size(), 64u);
    // The newest code remains last after all the dropping.
    EXPECT_NE(kept.back().find("no start line"), std::string::npos) << kept.back();
}
