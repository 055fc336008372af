// The store hands out DH objects, whose OpenSSL functions are deprecated; boost::signals2 trips
// gcc 12s -Wmaybe-uninitialized inside its own headers. Pragmas rather than
// OPENSSL_SUPPRESS_DEPRECATED, which a file earlier in the same unity batch would have defeated
// by including OpenSSL first; popped at the end so later files keep their warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ssl/dh_params.h"
#include "ssl/ssl_context.h"
#include "ssl/ssl_context_adv.h"
#include "ssl/ssl_init.h"
#include "test_pki.h"
#include "utils/base/callback_logging.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zevent.h"

#include <boost/make_shared.hpp>
#include <openssl/dh.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace zanto::ssl {
namespace {

using zt::test::testPki;

// One recorded call: the level passed to vlog and the formatted text.
struct LogLine {
    int level;
    std::string text;
};

// Collects log lines; the DH generator writes from its own thread.
class RecordingLogger : public zanto::utils::CallbackLogging {
public:
    // Formats outside the lock into a 2048-byte buffer, so longer messages are cut short, then
    // stores the line and wakes any waitFor.
    void vlog(int level, const char* fmt, va_list args) override
    {
        char text[2048];
        std::vsnprintf(text, sizeof text, fmt, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, text});
        added_.notify_all();
    }
    bool has(int level, const std::string& text) const
    {
        return find([&](const LogLine& line) { return line.level == level && line.text == text; });
    }
    // rfind(prefix, 0) can only match at position 0, so this is a starts-with test.
    bool hasPrefix(int level, const std::string& prefix) const
    {
        return find(
            [&](const LogLine& line) { return line.level == level && line.text.rfind(prefix, 0) == 0; });
    }
    bool waitFor(const std::string& text, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate rechecks every line on each wake-up, so a line logged before the wait
        // began also counts; false means the time ran out.
        return added_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& line : lines_)
                if (line.text == text) return true;
            return false;
        });
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const auto& line : lines_)
            text += line.text + "\n";
        return text;
    }

private:
    template <typename Match> bool find(Match match) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (match(line)) return true;
        return false;
    }

    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::vector<LogLine> lines_;
};

TEST(SSLContext, ModeIsSetOnce)
{
    SSLContext context;
    EXPECT_EQ(context.get_mode(), -1);
    // The first set_mode wins; the second returns -1 and leaves mode 1 in place.
    EXPECT_EQ(context.set_mode(1), 0);
    EXPECT_EQ(context.set_mode(2), -1);
    EXPECT_EQ(context.get_mode(), 1);

    SSLContext implicit;
    // context() on a fresh object creates the context with the default mode 9.
    EXPECT_NE(implicit.context(), nullptr);
    EXPECT_EQ(implicit.get_mode(), 9);
    // Constructing SSLContext has already initialised the library through the InitSSL singleton.
    EXPECT_TRUE((utils::SingletonFactory<InitSSL, utils::DestroyAtExit>::getInstance()->isInitialized()));
}

TEST(SSLContext, FailedLoadIsNotRecordedAsLoaded)
{
    SSLContext context;
    // A failed load returns -1 and leaves the type at -1.
    EXPECT_EQ(context.certificate("/nonexistent/server.crt", 1), -1);
    EXPECT_EQ(context.certificate_type(), -1);
    EXPECT_EQ(context.certificate(testPki().serverCert.c_str(), 1), 0) << "the next call loads";
    EXPECT_EQ(context.certificate_type(), 1);
    EXPECT_EQ(context.certificate("/nonexistent/other.crt", 1), 0) << "already loaded: nothing is done";
    EXPECT_STREQ(context.certificate_file_name(), testPki().serverCert.c_str());

    // Rejected by the key check in private_key, so the type stays -1 and the matching key then
    // loads.
    EXPECT_EQ(context.private_key(testPki().caKey.c_str(), 1), -1) << "key does not match the certificate";
    EXPECT_EQ(context.private_key(testPki().serverKey.c_str(), 1), 0);
    EXPECT_EQ(context.verify_private_key(), 0);

    context.close();
    EXPECT_EQ(context.certificate_type(), -1);
    EXPECT_EQ(context.certificate(testPki().serverCert.c_str(), 1), 0) << "loads again after close";
    // Type 2 is refused before any file is opened, so the name need not exist.
    EXPECT_EQ(context.dh_params("/whatever.pem", 2), -1) << "only PEM parameters";
}

TEST(SSLContext, TrustedCaAndClientCaList)
{
    SSLContext client;
    client.set_mode(1);
    // A null directory is refused and not counted.
    EXPECT_EQ(client.load_trusted_ca(testPki().caCert.c_str(), nullptr), -1);
    EXPECT_EQ(client.have_trusted_ca(), 0);
    EXPECT_EQ(client.load_trusted_ca(testPki().caCert.c_str(), testPki().dir.c_str()), 0);
    EXPECT_EQ(client.have_trusted_ca(), 1);
    // EXPECT_LE rather than equality with 0: sk_X509_NAME_num returns -1 for a null stack, and
    // mode 1 never builds a client CA list.
    EXPECT_LE(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(client.context())), 0)
        << "a client context lists no client CAs";

    SSLContext server;
    // Mode 13 can serve, so each trusted CA file also adds its subject to the client CA list: the
    // first call creates the list and the second appends to it.
    server.set_mode(13);
    EXPECT_EQ(server.load_trusted_ca(testPki().caCert.c_str(), testPki().dir.c_str()), 0);
    EXPECT_EQ(server.load_trusted_ca(testPki().otherCaCert.c_str(), testPki().dir.c_str()), 0);
    ASSERT_NE(SSL_CTX_get_client_CA_list(server.context()), nullptr);
    EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(server.context())), 2);
}

TEST(SSLContext, VerifyPeer)
{
    SSLContext context;
    // Depth 3 is stored as 4; flags 1 and 0 give PEER together with FAIL_IF_NO_PEER_CERT.
    context.set_verify_peer(1, 0, 3);
    EXPECT_EQ(context.default_verify_mode(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(SSL_CTX_get_verify_depth(context.context()), 4);
    // Depth 0 leaves the previous depth of 4 unchanged, while the verify mode is replaced.
    context.set_verify_peer(0, 1, 0);
    EXPECT_EQ(context.default_verify_mode(), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE);
    EXPECT_EQ(SSL_CTX_get_verify_depth(context.context()), 4);
}

TEST(InitSSL, LocksOutsideTheArrayAreIgnored)
{
    InitSSL* init = utils::SingletonFactory<InitSSL, utils::DestroyAtExit>::getInstance();
    // The test has no assertions: it passes when these calls return without crashing or blocking.
    init->cryptoLock(-1);
    init->cryptoLock(1);
    init->cryptoUnlock(5);
    init->cryptoLock(0);
    init->cryptoUnlock(0);
}

// ---- Context policy set-up

struct AdvRun {
    // Each run gets its own context, so options and lists from one run cannot leak into another.
    std::unique_ptr<SSLContext> context = std::make_unique<SSLContext>();
    // Kept as the recording type, so tests can inspect lines after the run.
    boost::shared_ptr<RecordingLogger> logger = boost::make_shared<RecordingLogger>();
    bool result = false;
};

AdvRun runAdv(bool server, const std::string& protocols, const std::string& curve, const std::string& ciphers,
              long dhLength, boost::function<void(long&)> hook = {})
{
    AdvRun run;
    // The constructor takes a non-const reference to a base-class pointer, so a named variable of
    // that type is needed.
    boost::shared_ptr<utils::CallbackLogging> logger = run.logger;
    SSLContextAdv adv(logger, server, protocols, curve, ciphers, dhLength, nullptr, hook);
    run.result = adv.init(run.context->context());
    return run;
}

TEST(SSLContextAdv, DisabledProtocolBits)
{
    // A null logger is allowed; every log call in SSLContextAdv checks it first.
    boost::shared_ptr<utils::CallbackLogging> none;
    const struct {
        const char* list;
        int64_t bits;
    } cases[] = {
        {"SSLv2,SSLv3,TLSv1", static_cast<int64_t>(SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1)},
        {"SSLv2", 0},
        {"sslv3", 0},
        {"SSLv2, SSLv3", 0},
        {"TLSv1_1,TLSv1_2", static_cast<int64_t>(SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2)},
    };
    // Only the constructor runs; it parses the list, so the bits can be read without a context.
    for (const auto& c : cases) {
        SSLContextAdv adv(none, false, c.list, "", "", 0, nullptr, {});
        EXPECT_EQ(adv.disabledProtocolBits(), c.bits) << c.list;
    }
}

TEST(SSLContextAdv, ClientDefaults)
{
    // An empty cipher list selects the client default; a DH length of 0 makes no difference for a
    // client.
    AdvRun run = runAdv(false, "SSLv2,SSLv3", "prime256v1", "", 0);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(run.logger->has(4, "SSLv2,SSLv3 protocols disabled."));
    EXPECT_TRUE(
        run.logger->has(4, "Client cipher list used: " + SSLContextAdv::DEFAULT_CLIENT_CIPHER_LIST + "."));
    EXPECT_TRUE(run.logger->has(4, "Elliptic curve prime256v1 configured."));
    // A client's DH step always succeeds, so no RSA ciphers are appended.
    EXPECT_FALSE(run.logger->hasPrefix(4, "RSA ciphers"));
    const uint64_t options = SSL_CTX_get_options(run.context->context());
    EXPECT_TRUE(options & SSL_OP_NO_SSLv3);
    // Set because kBaseOptions includes it.
    EXPECT_TRUE(options & SSL_OP_LEGACY_SERVER_CONNECT);
    EXPECT_FALSE(options & SSL_OP_CIPHER_SERVER_PREFERENCE);
}

TEST(SSLContextAdv, ServerWithoutStoredParametersFallsBackToRsaCiphers)
{
    // The process-wide store has no 3072-bit parameters here, so the DH step fails and RSA ciphers
    // are appended; init still returns true because it ignores the DH outcome.
    AdvRun run = runAdv(true, "SSLv2,SSLv3", "prime256v1", "", 3072);
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(run.logger->has(
        4, "Failed to configure DHParams=3072bits. Diffie-Hellman key exchange will not work. "
           "DHParams not provided by factory."));
    EXPECT_TRUE(run.logger->has(
        4, "Forced preference of server's cipher list: " + SSLContextAdv::DEFAULT_SERVER_CIPHER_LIST + "."));
    EXPECT_TRUE(run.logger->has(4, "RSA ciphers were added to have compatibility with older clients."));
    EXPECT_TRUE(SSL_CTX_get_options(run.context->context()) & SSL_OP_CIPHER_SERVER_PREFERENCE);

    // Length 0 is reported as disabled and counts as success, so no RSA ciphers are added.
    AdvRun disabled = runAdv(true, "SSLv2,SSLv3", "prime256v1", "", 0);
    EXPECT_TRUE(disabled.logger->has(4, "Diffie-Hellman key exchange disabled."));
    EXPECT_FALSE(disabled.logger->hasPrefix(4, "RSA ciphers"));
}

TEST(SSLContextAdv, FailuresAreLoggedAndReported)
{
    // An unknown curve name makes init return false and logs the failure at level 5, followed by
    // OpenSSL's error text.
    AdvRun badCurve = runAdv(false, "SSLv2,SSLv3", "nosuchcurve", "", 0);
    EXPECT_FALSE(badCurve.result);
    EXPECT_TRUE(
        badCurve.logger->hasPrefix(5, "Failed to configure elliptic curve nosuchcurve. Key exchange with "
                                      "elliptic curves will not work. Error: "));
    EXPECT_TRUE(badCurve.logger->hasPrefix(4, "Client cipher list used:")) << "the other steps still run";

    // A rejected cipher list logs a warning at level 2. An empty curve name makes the curve step
    // report disabled and succeed, yet init still fails.
    AdvRun badList = runAdv(false, "SSLv2,SSLv3", "", "NOTACIPHER", 0);
    EXPECT_FALSE(badList.result);
    EXPECT_TRUE(badList.logger->has(
        2, "Cannot set cipher list (NOTACIPHER) in SSL context. Some library default will be used instead."));
    EXPECT_TRUE(badList.logger->has(4, "Elliptic Curves disabled."));
}

TEST(SSLContextAdv, OptionsHookCanAddBits)
{
    // The hook adds TLSv1 on top of the configured bits, and the context shows it after init.
    AdvRun run = runAdv(false, "SSLv2,SSLv3", "", "", 0, [](long& bits) { bits |= SSL_OP_NO_TLSv1; });
    EXPECT_TRUE(SSL_CTX_get_options(run.context->context()) & SSL_OP_NO_TLSv1);
}

// ---- DH parameter store

TEST(DhParams, LoadsFilesByLengthAndLogsLookups)
{
    zt::test::TempDir dir;
    // -dsaparam makes generation quick enough for a test.
    zt::test::runOrFail({"openssl", "dhparam", "-dsaparam", "-out", dir.file("dhparams_1024.pem"), "1024"});
    // The same parameters under an upper-case name and extension check that the store matches file
    // names regardless of case and takes the length from the name.
    zt::test::runOrFail({"cp", dir.file("dhparams_1024.pem"), dir.file("DHPARAMS_2048.PEM")});
    zt::test::writeFile(dir.file("notes.txt"), "not parameters");
    // A PEM header with a truncated body cannot be read; the failure is logged for the file at
    // level 4 and summarised at level 6.
    zt::test::writeFile(dir.file("broken.pem"), "-----BEGIN DH PARAMETERS-----\nAAAA\n");

    DhParams store;
    auto logger = boost::make_shared<RecordingLogger>();
    store.init(dir.path(), logger);
    EXPECT_TRUE(logger->has(4, "Unable to read DH params from file broken.pem."));
    EXPECT_TRUE(logger->has(6,
                            "Failed to load DH params from disk. See \"System configuration\" debug log for "
                            "details."));

    // Each get returns an object the caller must free; freeing it does not empty the store, as the
    // second get shows.
    DH* copy = store.get(1024, false);
    ASSERT_NE(copy, nullptr);
    DH_free(copy); // the store keeps its own
    copy = store.get(1024, false);
    EXPECT_NE(copy, nullptr);
    DH_free(copy);
    copy = store.get(2048, false);
    EXPECT_NE(copy, nullptr) << "the upper-case name is read as 2048 bits";
    DH_free(copy);
    // A length with no file gives null and a not-found detail line.
    EXPECT_EQ(store.get(4096, false), nullptr);
    EXPECT_TRUE(logger->has(4, "Requested DHParams=1024bits found."));
    EXPECT_TRUE(logger->has(4, "Requested DHParams=4096bits not found."));

    DhParams missing;
    auto missingLogger = boost::make_shared<RecordingLogger>();
    // A missing directory is logged, and init does not fail.
    missing.init(dir.file("nonexistent"), missingLogger);
    EXPECT_TRUE(missingLogger->has(4, "Unable to load DH params files: failed to open " +
                                          dir.file("nonexistent") + " directory."));
}

TEST(DhParams, GeneratorProducesSavesAndAnnounces)
{
    zt::test::TempDir dir;
    // The generator works only for the process-wide store (it stops once the store is gone).
    DhParams& store = *utils::SingletonFactory<DhParams, utils::NoDestroy>::getInstance();
    auto logger = boost::make_shared<RecordingLogger>();
    store.init(dir.path(), logger);
    std::atomic<int> announced{0};
    zanto::tiny::ZEvent generated;
    // The handler counts announcements and releases the waiting test thread.
    store.generatedSignal.connect([&] {
        ++announced;
        generated.signal();
    });
    EXPECT_EQ(store.get(512, true), nullptr) << "generation starts in the background";
    // Waits up to 120 s; on time-out the whole log is printed.
    ASSERT_TRUE(generated.timedwait(120000)) << logger->all();
    DH* copy = nullptr;
    // The signal comes after storing; the file is written before it too.
    copy = store.get(512, false);
    EXPECT_NE(copy, nullptr);
    DH_free(copy);
    // Exactly one announcement for the one requested length.
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(zt::test::readFile(dir.file("dhparams_512.pem")).empty());
    // The generator's next pass finds nothing missing and ends; the process must not exit under it.
    EXPECT_TRUE(logger->waitFor("DHParams::generator finished its work.", 60000)) << logger->all();
    // The test only requires that these calls return.
    store.addLength(0);
    store.addLength(512); // already available: the generator is not needed
    // A program's store lives for ever; here it is destroyed so that its thread is joined.
    utils::SingletonFactory<DhParams, utils::NoDestroy>::internalDestroyInstance();
}

} // namespace
} // namespace zanto::ssl

#pragma GCC diagnostic pop
