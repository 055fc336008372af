/*
 * Runs NetDownloader against local test servers (a scripted handler server, a file server and a
 * small authenticating proxy) and checks its return codes, status classes, exact last-error texts
 * and what lands in files or streams. The DownloaderTest fixture gives each test a running handler
 * server and a temporary directory, and StreamDownload bundles a downloader that writes into a
 * string stream. The handler's echo body reports the request line with a per-path count, which
 * lets tests tell how many requests the server really received. Coverage spans blocking and
 * non-blocking modes, clock-driven timeouts, stopping from another thread, redirects, HEAD, header
 * filtering, progress receivers, cookies, credential masking, form posts and proxies.
 */
#include "ssl/http/net_downloader.h"

#include "http_test_peers.h"
#include "recording_log.h"
#include "ssl/http/curl_traits.h"
#include "ssl/http/http_post_data.h"
#include "utils/base/callback_logging.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace zanto::znetio {
namespace {

using zanto::tiny::UserSuitableStatus;
using zt::test::readFile;
using zt::test::RecordingLog;
using zt::test::writeFile;

// Collects every entry name except "." and ".."; a directory that cannot be opened yields an empty
// set. Tests compare the result with the expected targets to prove that no temporary file was left
// beside them.
std::set<std::string> listDirectory(const std::string& path)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

// The fixed seed makes every run serve the same bytes, so a failure can be reproduced; each char
// keeps only the low-order bits of a generator draw.
std::string randomBytes(size_t size)
{
    std::mt19937 generator(12345);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Each test gets its own server and temporary directory, built in declaration order and torn down
// when the test ends.
class DownloaderTest : public ::testing::Test {
protected:
    zt::test::PythonHandlerServer server;
    zt::test::TempDir dir;
};

// A downloader into a string stream.
struct StreamDownload {
    // The downloader is built with the address of out; useSsl defaults to false because the test
    // servers speak plain HTTP.
    explicit StreamDownload(const std::string& url, bool useSsl = false)
        : downloader(url, &out, nullptr, useSsl)
    {
    }
    // A null status is allowed: startDownload only writes the class when it is given a pointer.
    int run(UserSuitableStatus* status = nullptr) { return downloader.startDownload(status); }
    // Declared before downloader, so the stream is constructed before the downloader receives its
    // address and is destroyed after it.
    std::ostringstream out;
    NetDownloader downloader;
};

TEST(NetDownloaderParameters, MissingUrlFileOrStreamIsReportedBeforeAnyTransfer)
{
    NetDownloader noUrl(true, false);
    ASSERT_TRUE(noUrl.isInitialized());
    // Preset to another class so the check below proves startDownload overwrites status even when
    // it fails before any transfer.
    UserSuitableStatus status = zanto::tiny::USS_TIMEOUT;
    EXPECT_EQ(noUrl.startDownload(&status), 1);
    EXPECT_EQ(status, zanto::tiny::USS_OTHER);
    EXPECT_EQ(noUrl.getLastError(), "there are no parameters!");

    // An empty file name and a null stream both count as missing parameters; the port-1 URL is
    // never contacted because the check comes first.
    NetDownloader noFile("http://127.0.0.1:1/", std::string(), nullptr, false);
    EXPECT_EQ(noFile.startDownload(nullptr), 1);
    NetDownloader noStream("http://127.0.0.1:1/", static_cast<std::ostream*>(nullptr), nullptr, false);
    EXPECT_EQ(noStream.startDownload(nullptr), 1);
    EXPECT_EQ(noStream.getLastError(), "there are no parameters!");
}

TEST(UserSuitableStatus, ClassOfEachLibcurlResult)
{
    using namespace zanto::tiny;
    // HTTP errors, callback aborts, init failures and certificate failures all fall into
    // USS_OTHER; only network, transfer and local-write results get their own classes.
    const std::pair<int, UserSuitableStatus> cases[] = {
        {CURLE_OK, USS_OTHER},
        {CURLE_OPERATION_TIMEDOUT, USS_TIMEOUT},
        {CURLE_COULDNT_RESOLVE_PROXY, USS_NAME_NOT_RESOLVED},
        {CURLE_COULDNT_RESOLVE_HOST, USS_NAME_NOT_RESOLVED},
        {CURLE_COULDNT_CONNECT, USS_CONNECTION_FAILED},
        {CURLE_REMOTE_ACCESS_DENIED, USS_CONNECTION_FAILED},
        {CURLE_LOGIN_DENIED, USS_CONNECTION_FAILED},
        {CURLE_PARTIAL_FILE, USS_TRANSFER_INCOMPLETE},
        {CURLE_RECV_ERROR, USS_TRANSFER_INCOMPLETE},
        {CURLE_REMOTE_FILE_NOT_FOUND, USS_TRANSFER_INCOMPLETE},
        {CURLE_WRITE_ERROR, USS_LOCAL_WRITE_ERROR},
        {CURLE_HTTP_RETURNED_ERROR, USS_OTHER},
        {CURLE_ABORTED_BY_CALLBACK, USS_OTHER},
        {CURLE_FAILED_INIT, USS_OTHER},
        {CURLE_PEER_FAILED_VERIFICATION, USS_OTHER},
    };
    for (const auto& [result, expected] : cases)
        EXPECT_EQ(curl2UserSuitableStatus(result), expected) << result;
}

TEST(NetDownloaderFiles, RefusedConnectionIsAConnectionFailure)
{
    // Clears proxy settings from the environment so the request goes straight to the loopback port
    // and is not reported as a proxy failure.
    zt::test::clearProxyEnvironment();
    std::ostringstream out;
    const zt::test::ClosedLoopbackPort closed;
    NetDownloader downloader("http://127.0.0.1:" + std::to_string(closed.port()) + "/", &out,
                             nullptr, false);
    // The same downloader runs blocking first and then non-blocking, so both paths must map a
    // refused connection to return code 2 and USS_CONNECTION_FAILED.
    for (bool nonBlocking : {false, true}) {
        if (nonBlocking) {
            ASSERT_TRUE(downloader.setNonBlocking());
        }
        UserSuitableStatus status = zanto::tiny::USS_OTHER;
        EXPECT_EQ(downloader.startDownload(&status), 2);
        EXPECT_EQ(status, zanto::tiny::USS_CONNECTION_FAILED) << downloader.getLastError();
        EXPECT_FALSE(downloader.getLastError().empty());
    }
}

TEST(NetDownloaderFiles, DownloadsMatchTheServedFileInEveryMode)
{
    zt::test::TempDir served;
    zt::test::TempDir target;
    // 3 MiB plus 17 bytes gives a body spanning many write callbacks with a short last chunk.
    writeFile(served.file("data.bin"), randomBytes(3 * 1024 * 1024 + 17));
    zt::test::PythonFileServer server(served.path());

    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        const std::string file = target.file(nonBlocking ? "nb.bin" : "b.bin");
        // A stale file already sits at the target, so the check below proves the download replaces
        // it rather than failing or appending.
        writeFile(file, "an older version");
        NetDownloader downloader(server.url("data.bin"), file, nullptr, false);
        if (nonBlocking) {
            ASSERT_TRUE(downloader.setNonBlocking());
        }
        UserSuitableStatus status = zanto::tiny::USS_TIMEOUT;
        ASSERT_EQ(downloader.startDownload(&status), 0) << downloader.getLastError();
        EXPECT_EQ(status, zanto::tiny::USS_OTHER);
        EXPECT_EQ(downloader.getLastError(), "");
        // cmp exits with 0 only when both files are byte-identical.
        EXPECT_EQ(zt::test::runCommand({"cmp", served.file("data.bin"), file}).exitCode, 0);
    }
    StreamDownload intoStream(server.url("data.bin"));
    ASSERT_EQ(intoStream.run(), 0);
    EXPECT_EQ(intoStream.out.str(), readFile(served.file("data.bin")));
    // Only the targets remain: no temporary files beside them.
    EXPECT_EQ(listDirectory(target.path()), (std::set<std::string>{"b.bin", "nb.bin"}));
}

TEST_F(DownloaderTest, HttpErrorFailsAndLeavesTheOldFileAlone)
{
    const std::string file = dir.file("page.html");
    writeFile(file, "previous content");
    NetDownloader downloader(server.url("/status/404"), file, nullptr, false);
    UserSuitableStatus status = zanto::tiny::USS_TIMEOUT;
    // A 404 response fails the transfer, and since it maps to USS_OTHER the status is overwritten
    // from the preset USS_TIMEOUT.
    EXPECT_EQ(downloader.startDownload(&status), 2);
    EXPECT_EQ(status, zanto::tiny::USS_OTHER);
    EXPECT_TRUE(contains(downloader.getLastError(), "404")) << downloader.getLastError();
    EXPECT_EQ(readFile(file), "previous content");
    EXPECT_EQ(listDirectory(dir.path()), std::set<std::string>{"page.html"});

    // With data returned on failure, the same 404 counts as success and the error page body
    // replaces the file.
    downloader.setReturnDataOnFailure(true);
    // Sets a distinctive mode before the replacing download so the mode check afterwards can show
    // it carried over to the new file.
    chmod(file.c_str(), 0640);
    EXPECT_EQ(downloader.startDownload(&status), 0);
    EXPECT_EQ(readFile(file), "status page 404\n");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u); // the replaced file keeps its permissions
}

TEST_F(DownloaderTest, TransferOutOfTimeKeepsTheOldFile)
{
    const std::string file = dir.file("slow.bin");
    writeFile(file, "previous content");
    NetDownloader downloader(server.url("/slow"), file, nullptr, false);
    ASSERT_TRUE(downloader.setNonBlocking());
    // 300 ms of waiting in non-blocking mode; the /slow body takes far longer, so the budget runs
    // out first.
    downloader.setWaitTimeout(300);
    UserSuitableStatus status = zanto::tiny::USS_OTHER;
    EXPECT_EQ(downloader.startDownload(&status), 2);
    // The exact text with its trailing space shows this was the only error recorded for the
    // transfer.
    EXPECT_EQ(downloader.getLastError(), "Timeout elapsed. ");
    EXPECT_EQ(readFile(file), "previous content");
    EXPECT_EQ(listDirectory(dir.path()), std::set<std::string>{"slow.bin"});
}

// The monotonic clock keeps whole milliseconds: a transfer runs out of time only once its whole
// wait budget has passed on the clock, wherever in a millisecond it began. The clock moves on a
// little at every reading, as it does between the transfer's waits.
TEST_F(DownloaderTest, TransferRunsOutOfTimeOnlyAfterItsWholeBudget)
{
    // Nanoseconds per millisecond.
    constexpr uint64_t kMs = 1000000;
    constexpr long kBudgetMs = 2;
    // Each clock reading advances the fake clock by 0.3 ms.
    constexpr uint64_t kStepNs = 300000;
    zt::test::FakeClock clock;
    // Worked case for 990000: start is 9000.99 ms, so the clock's whole-millisecond reading of
    // 9002 arrives after only 1.01 ms; the lower bound of 2 ms below rejects stopping there.
    for (uint64_t into : {500000u, 990000u}) { // ns into a millisecond
        std::ostringstream out;
        NetDownloader downloader(server.url("/slow"), &out, nullptr, false);
        ASSERT_TRUE(downloader.setNonBlocking());
        downloader.setWaitTimeout(kBudgetMs);
        const uint64_t start = 9000 * kMs + into;
        clock.setMonotonicNs(start);
        clock.stepEachReading(kStepNs);
        const int rc = downloader.startDownload(nullptr);
        // The transfer's last reading came one step before where the clock stands now.
        const uint64_t waitedNs = clock.monotonicNs() - kStepNs - start;
        clock.stepEachReading(0);
        SCOPED_TRACE(testing::Message() << "ran out of time after " << waitedNs << " ns of the clock; began "
                                        << into << " ns into a millisecond");
        EXPECT_EQ(rc, 2);
        EXPECT_EQ(downloader.getLastError(), "Timeout elapsed. ");
        EXPECT_GE(waitedNs, kBudgetMs * kMs);
        // Upper bound 3.3 ms: at most one millisecond beyond the budget, plus the one 0.3 ms step
        // of the reading that noticed the expiry.
        EXPECT_LT(waitedNs, (kBudgetMs + 1) * kMs + kStepNs) << "a millisecond late at most";
    }
}

TEST_F(DownloaderTest, UnwritableTargetIsALocalWriteError)
{
    // The parent directories do not exist, so opening the target fails and the system's error text
    // ends up in the last error.
    NetDownloader downloader(server.url("/echo"), dir.file("missing/dir/file"), nullptr, false);
    UserSuitableStatus status = zanto::tiny::USS_OTHER;
    EXPECT_EQ(downloader.startDownload(&status), 2);
    EXPECT_EQ(status, zanto::tiny::USS_LOCAL_WRITE_ERROR);
    EXPECT_TRUE(contains(downloader.getLastError(), "No such file or directory"))
        << downloader.getLastError();
}

TEST_F(DownloaderTest, ExpectationFailedIsRetriedOnceWithoutExpect)
{
    // A GET carries no Expect header, so libcurl has no reason to retry on its own: the second
    // request is the downloader's, and the caller's list keeps the suppressing line.
    HttpHeaders headers;
    // The caller's list starts with this one line; the checks at the end show the downloader
    // appended to it in place.
    headers.add_header("X-Trace: one");
    StreamDownload get(server.url("/expect417"));
    get.downloader.setExtraHeaders(&headers);
    ASSERT_EQ(get.run(), 0) << get.downloader.getLastError();
    // count=2 means the server saw a first request, answered 417, and then received exactly one
    // more.
    EXPECT_TRUE(contains(get.out.str(), "GET /expect417 count=2\n")) << get.out.str();
    EXPECT_TRUE(contains(get.out.str(), "X-Trace: one"));
    EXPECT_FALSE(contains(get.out.str(), "Expect"));
    const curl_slist* list = headers.get_headers();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    // A header given with an empty value tells libcurl to leave that header out, so this trailing
    // entry keeps Expect off every later request made with this list.
    EXPECT_STREQ(list->next->data, "Expect:");
    EXPECT_EQ(list->next->next, nullptr);
}

TEST_F(DownloaderTest, ExpectationFailedOnAFormPostUsesATemporaryHeaderList)
{
    StreamDownload post(server.url("/expect417"));
    // A 2 MiB field and no caller header list, so the suppressing line has to live in a list the
    // downloader creates and frees itself.
    post.downloader.addPostData("big", std::string(2 * 1024 * 1024, 'b'), nullptr);
    post.downloader.setHTTPMethod(NetDownloader::POST);
    ASSERT_EQ(post.run(), 0) << post.downloader.getLastError();
    EXPECT_TRUE(contains(post.out.str(), "POST /expect417 count=2\n"));
    EXPECT_FALSE(contains(post.out.str(), "Expect"));

    // The temporary list is gone and the handle no longer uses it.
    post.out.str("");
    post.downloader.setUrl(server.url("/echo"));
    ASSERT_EQ(post.run(), 0) << post.downloader.getLastError();
    // count=1 on /echo plus success shows the handle no longer points at the freed temporary list.
    EXPECT_TRUE(contains(post.out.str(), "POST /echo count=1\n"));

    StreamDownload always(server.url("/always417"));
    // The retry happens only once: a second 417 fails the transfer and its status code shows up in
    // the error.
    EXPECT_EQ(always.run(), 2);
    EXPECT_TRUE(contains(always.downloader.getLastError(), "417"));
}

class FirstBytesSignal : public NetProgressTrait {
public:
    // Called from the thread running the transfer, so every member the other thread reads is
    // atomic or a promise.
    bool progress_function(double, double dlnow, double, double) override
    {
        ++calls;
        // exchange lets only the first call with received bytes fulfil the promise; a second
        // set_value on the same promise would throw.
        if (dlnow > 0 && !signalled.exchange(true)) received.set_value();
        return true;
    }
    std::promise<void> received;
    std::atomic<bool> signalled{false};
    std::atomic<int> calls{0};
};

TEST_F(DownloaderTest, StopEndsANonBlockingTransferAtOnce)
{
    FirstBytesSignal progress;
    std::ostringstream out;
    NetDownloader downloader(server.url("/slow"), &out, &progress, false);
    ASSERT_TRUE(downloader.setNonBlocking());
    std::atomic<long long> stoppedAt{0};
    // Waits until data is flowing, so the stop lands in the middle of the transfer rather than
    // before it starts.
    std::thread stopper([&] {
        progress.received.get_future().wait();
        stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        downloader.stopDownload();
    });
    UserSuitableStatus status = zanto::tiny::USS_TIMEOUT;
    // Blocks in the multi-handle wait until the other thread calls stopDownload.
    int result = downloader.startDownload(&status);
    auto returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    stopper.join();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(status, zanto::tiny::USS_OTHER);
    EXPECT_EQ(downloader.getLastError(), "Stop signal received. ");
    // Soon, not at the end of the slow body (minutes); generous for a loaded machine.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::duration(returnedAt - stoppedAt.load()));
    EXPECT_LT(took, zt::test::scaled(std::chrono::seconds(10))) << took.count() << " ms from the stop";
}

TEST_F(DownloaderTest, StopInBlockingModeOnlyNotesThatItCannot)
{
    StreamDownload download(server.url("/echo"));
    download.downloader.stopDownload();
    // Nothing is running yet, but blocking mode can never be stopped, so the note is recorded at
    // once.
    EXPECT_EQ(download.downloader.getLastError(), "Can't stop download, when blocking I/O used. ");
    EXPECT_EQ(download.run(), 0);
    // A successful run clears the earlier note, so the last error always describes the latest
    // transfer.
    EXPECT_EQ(download.downloader.getLastError(), "");
}

TEST_F(DownloaderTest, NonBlockingModeSwitching)
{
    StreamDownload download(server.url("/echo"));
    download.downloader.setBlocking();
    // Switching to blocking when no multi handle is bound only records an error.
    EXPECT_EQ(download.downloader.getLastError(), "Not bound to multi handle or no easy handle found. ");
    ASSERT_TRUE(download.downloader.setNonBlocking());
    // A second bind is refused and its error is added to the last error, hence the contains check
    // below.
    EXPECT_FALSE(download.downloader.setNonBlocking());
    EXPECT_TRUE(contains(download.downloader.getLastError(),
                         "Missing easy handle or already bound to multi handle. "));
    ASSERT_EQ(download.run(), 0);
    download.downloader.setBlocking();
    EXPECT_FALSE(download.downloader.isNonBlocking());
    download.out.str("");
    ASSERT_EQ(download.run(), 0);
    // count=2 shows the first request went through the multi handle and the second through the
    // easy handle alone.
    EXPECT_TRUE(contains(download.out.str(), "GET /echo count=2\n"));
}

TEST_F(DownloaderTest, EachNonBlockingTransferReportsItsOwnResult)
{
    std::ostringstream out;
    NetDownloader downloader(server.url("/echo"), &out, nullptr, false);
    ASSERT_TRUE(downloader.setNonBlocking());
    struct Step {
        const char* path;
        int expected;
    } steps[] = {{"/echo", 0}, {"/status/404", 2}, {"/echo", 0}, {"/status/500", 2}, {"/status/404", 2}};
    for (const Step& step : steps) {
        downloader.setUrl(server.url(step.path));
        EXPECT_EQ(downloader.startDownload(nullptr), step.expected) << step.path << downloader.getLastError();
    }
}

TEST_F(DownloaderTest, ZeroWaitBudgetFailsWithoutTouchingTheNetwork)
{
    StreamDownload download(server.url("/echo"));
    ASSERT_TRUE(download.downloader.setNonBlocking());
    // A zero budget expires before the first wait, so the transfer fails as a timeout with
    // USS_TIMEOUT.
    download.downloader.setWaitTimeout(0);
    UserSuitableStatus status = zanto::tiny::USS_OTHER;
    EXPECT_EQ(download.run(&status), 2);
    EXPECT_EQ(status, zanto::tiny::USS_TIMEOUT);
    EXPECT_EQ(download.downloader.getLastError(), "Timeout elapsed. ");

    StreamDownload check(server.url("/echo"));
    ASSERT_EQ(check.run(), 0);
    // A fresh downloader sees count=1 on /echo, which proves the zero-budget run never reached the
    // server.
    EXPECT_TRUE(contains(check.out.str(), "GET /echo count=1\n")) << check.out.str();
}

TEST_F(DownloaderTest, RedirectIsNotFollowedButDetected)
{
    StreamDownload download(server.url("/redirect"));
    ASSERT_EQ(download.run(), 0) << download.downloader.getLastError();
    // Redirects are not followed: the redirect response's own body is written and the transfer
    // counts as success.
    EXPECT_EQ(download.out.str(), "moved elsewhere\n");
    std::string location;
    EXPECT_TRUE(NetDownloader::detectRedirect(download.downloader.getReceivedHeaders(), location));
    EXPECT_EQ(location, "/next");
}

TEST(NetDownloaderRedirect, LineRules)
{
    struct Case {
        const char* headers;
        bool redirect;
        const char* location;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n", true, "/next"},
        {"HTTP/1.1 302 Found\nLocation: /next\n", true, "/next"},
        {"location: /lower\r\nhttp/1.0 301 Moved Permanently\r\n", true, "/lower"},
        {"HTTP/1.1 302 Found\r\nLocation: /next \r\n", false, ""}, // trailing space: no whole match
        {"HTTP/1.1 302\r\nLocation: /next\r\n", false, ""},        // no reason text
        {"HTTP/2 302 Found\r\nLocation: /next\r\n", false, ""},    // version not digit.digit
        {"HTTP/1.1 200 OK\r\nLocation: /next\r\n", false, ""},
        {"HTTP/1.1 302 Found\r\n\r\n", false, ""},
        // A later status of another class does not clear the redirect.
        {"HTTP/1.1 307 Temporary Redirect\r\nHTTP/1.1 200 OK\r\nLocation: http://h/x\r\n", true,
         "http://h/x"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // The sentinel shows location is left untouched whenever no redirect is reported.
        std::string location = "unchanged";
        EXPECT_EQ(NetDownloader::detectRedirect(c.headers, location), c.redirect) << c.headers;
        EXPECT_EQ(location, c.redirect ? c.location : "unchanged") << c.headers;
    }
}

TEST_F(DownloaderTest, HeadRequestEndsAfterTheHeaders)
{
    StreamDownload download(server.url("/echo"));
    download.downloader.setHTTPMethod(NetDownloader::HEAD);
    ASSERT_EQ(download.run(), 0) << download.downloader.getLastError();
    // HEAD receives headers but no body, so nothing is written to the stream.
    EXPECT_EQ(download.out.str(), "");
    EXPECT_TRUE(contains(download.downloader.getReceivedHeaders(), "HTTP/1.1 200 OK"));

    download.downloader.setHTTPMethod(NetDownloader::GET);
    ASSERT_EQ(download.run(), 0);
    // count=2: the HEAD request reached the server too, and the method switch back to GET took
    // effect.
    EXPECT_TRUE(contains(download.out.str(), "GET /echo count=2\n"));
}

TEST_F(DownloaderTest, HeaderFilterRefusalIsAWriteError)
{
    StreamDownload download(server.url("/echo"));
    download.downloader.setHeaderFilter(
        [](const std::string& line) { return line.rfind("Server:", 0) != 0; });
    UserSuitableStatus status = zanto::tiny::USS_OTHER;
    EXPECT_EQ(download.run(&status), 2);
    EXPECT_EQ(status, zanto::tiny::USS_LOCAL_WRITE_ERROR);
    // Header lines arrive before the body, so the refusal aborts the transfer before any body byte
    // is written.
    EXPECT_EQ(download.out.str(), "");
}

class CountingProgress : public NetProgressTrait {
public:
    // Plain int is enough because these transfers run in blocking mode, where the callback runs on
    // the test's own thread.
    bool progress_function(double, double, double, double) override
    {
        ++calls;
        return true;
    }
    int calls = 0;
};

TEST_F(DownloaderTest, ProgressReceiverStaysAfterAFailedTransfer)
{
    CountingProgress progress;
    std::ostringstream out;
    NetDownloader downloader(server.url("/status/404"), &out, &progress, false);
    EXPECT_EQ(downloader.startDownload(nullptr), 2);
    // A failed transfer leaves the receiver installed on the downloader.
    EXPECT_EQ(downloader.getProgressTrait(), &progress);
    progress.calls = 0;
    downloader.setUrl(server.url("/echo"));
    ASSERT_EQ(downloader.startDownload(nullptr), 0);
    EXPECT_GT(progress.calls, 0);

    // A receiver that says stop aborts the transfer.
    class Refusing : public NetProgressTrait {
        // Returning false asks for the transfer to stop, so startDownload returns 2.
        bool progress_function(double, double, double, double) override { return false; }
    } refusing;
    downloader.setProgressTrait(&refusing);
    EXPECT_EQ(downloader.startDownload(nullptr), 2);
    // With no receiver at all the same downloader succeeds again.
    downloader.setProgressTrait(nullptr);
    EXPECT_EQ(downloader.startDownload(nullptr), 0);
}

TEST_F(DownloaderTest, CookiesFromTheServerAreKeptAndSentBack)
{
    std::ostringstream out;
    NetDownloader withCookies(server.url("/setcookie"), &out, nullptr, false);
    // Without a running cookie engine the list is empty.
    EXPECT_TRUE(withCookies.getCookies().empty());
    // An empty list starts the cookie engine.
    ASSERT_TRUE(withCookies.setCookies("", false));
    ASSERT_EQ(withCookies.startDownload(nullptr), 0);
    auto cookies = withCookies.getCookies();
    ASSERT_EQ(cookies.size(), 1u);
    // Cookies come back as cookie-file lines, with the name and value separated by a tab.
    EXPECT_TRUE(contains(cookies.front(), "session\tsecret123")) << cookies.front();
    out.str("");
    withCookies.setUrl(server.url("/echo"));
    ASSERT_EQ(withCookies.startDownload(nullptr), 0);
    // The next request on the same handle sends the stored cookie back to the server.
    EXPECT_TRUE(contains(out.str(), "Cookie: session=secret123")) << out.str();
}

TEST_F(DownloaderTest, LogsAndDebugOutputMaskCredentials)
{
    auto log = std::make_shared<RecordingLog>();
    StreamDownload download(server.url("/setcookie"));
    download.downloader.setLoggingReceiver(log);
    download.downloader.setUserPwd("user:pass");
    download.downloader.setVerboseMode(true);
    // Verbose debug output goes to stderr, so it is captured and checked separately from the
    // logging receiver.
    testing::internal::CaptureStderr();
    ASSERT_EQ(download.run(), 0);
    std::string debugOutput = testing::internal::GetCapturedStderr();
    std::string logged = log->all();
    EXPECT_EQ(download.out.str(), "cookie set\n");
    // Both the log and the debug stream must show the Authorization and Set-Cookie headers masked,
    // and must never carry the raw credential header value or the cookie value.
    for (const std::string* text : {&logged, &debugOutput}) {
        EXPECT_TRUE(contains(*text, "Authorization: ***")) << *text;
        EXPECT_TRUE(contains(*text, "Set-Cookie: ***")) << *text;
        EXPECT_FALSE(contains(*text, "dXNlcjpwYXNz")) << *text;
        EXPECT_FALSE(contains(*text, "Set-Cookie: session=secret123")) << *text;
    }
    EXPECT_TRUE(contains(logged, "Received ")) << logged;
    // Debug lines carry this class-name prefix regardless of the downloader's own namespace.
    EXPECT_TRUE(contains(debugOutput, "zanto::update::NetDownloader: download started\n"));
}

TEST_F(DownloaderTest, FormPartsAndExtraHeadersArriveAsSent)
{
    const std::string upload = dir.file("local-name.txt");
    const std::string inlined = dir.file("inlined.txt");
    writeFile(upload, "upload content\n");
    writeFile(inlined, "inlined content\n");
    HttpHeaders partHeaders;
    partHeaders.add_header("X-Part: first");
    HttpHeaders requestHeaders;
    requestHeaders.add_header("X-Request: yes");
    // A header with an empty value suppresses the Accept header libcurl would otherwise send.
    requestHeaders.add_header("Accept:"); // suppressed

    StreamDownload post(server.url("/echo"));
    post.downloader.setExtraHeaders(&requestHeaders);
    post.downloader.addPostData("field", "plain value", &partHeaders);
    // Without part headers, addPostFile makes a file upload named after the local path.
    post.downloader.addPostFile(upload, nullptr);
    // With part headers, the file's content is sent as an ordinary part instead of an upload.
    post.downloader.addPostFile(inlined, &partHeaders);
    post.downloader.addPostFileUpload("doc", upload, "shown.txt");
    // An empty display name falls back to the local file's base name.
    post.downloader.addPostFileUpload("doc2", upload, "");
    post.downloader.setHTTPMethod(NetDownloader::POST);
    ASSERT_EQ(post.run(), 0) << post.downloader.getLastError();
    const std::string echo = post.out.str();
    EXPECT_TRUE(contains(echo, "POST /echo count=1\n"));
    EXPECT_TRUE(contains(echo, "X-Request: yes\n"));
    EXPECT_FALSE(contains(echo, "Accept:"));
    EXPECT_TRUE(contains(echo, "Content-Type: multipart/form-data; boundary=")) << echo;
    EXPECT_TRUE(contains(
        echo, "Content-Disposition: form-data; name=\"field\"\r\nX-Part: first\r\n\r\nplain value\r\n"))
        << echo;
    // Without part headers: an upload under the local file's name.
    EXPECT_TRUE(contains(echo, "name=\"" + upload + "\"; filename=\"local-name.txt\"")) << echo;
    // With part headers: the file's content as an ordinary part.
    EXPECT_TRUE(contains(echo, "name=\"" + inlined + "\"\r\nX-Part: first\r\n\r\ninlined content\n\r\n"))
        << echo;
    EXPECT_TRUE(contains(echo, "name=\"doc\"; filename=\"shown.txt\"")) << echo;
    EXPECT_TRUE(contains(echo, "name=\"doc2\"; filename=\"local-name.txt\"")) << echo;

    // A plain body replaces the form.
    post.out.str("");
    post.downloader.setPostData("a=1&b=2");
    ASSERT_EQ(post.run(), 0);
    // The plain body replaces the whole form: its length is 7, the size of "a=1&b=2", and it ends
    // the echo.
    EXPECT_TRUE(contains(post.out.str(), "Content-Length: 7\n"));
    EXPECT_EQ(post.out.str().substr(post.out.str().size() - 7), "a=1&b=2");

    // freeData on an empty form is harmless and leaves the form empty.
    HttpPostData form;
    form.freeData();
    EXPECT_EQ(form.getPostData(), nullptr);
    // 0 means the field was added, after which the form has data to send.
    EXPECT_EQ(static_cast<int>(form.addData("x", "y", nullptr)), 0);
    EXPECT_NE(form.getPostData(), nullptr);
    form.freeData();
    EXPECT_EQ(form.getPostData(), nullptr);
}

// ---- proxy ----

TEST_F(DownloaderTest, BasicAuthenticatingProxyInBetween)
{
    zt::test::TinyProxy proxy("proxyuser", "proxy-secret");
    ProxyCfg cfg;
    cfg.host = "127.0.0.1";
    // ProxyCfg keeps its port in network byte order, so the test converts the listening port with
    // htons.
    cfg.port = htons(static_cast<uint16_t>(proxy.port()));
    cfg.useAuthentication = true;
    cfg.user = "proxyuser";
    cfg.password = "proxy-secret";

    StreamDownload through(server.url("/echo"));
    through.downloader.setHttpProxy(cfg);
    // Every transfer chooses the methods itself: a lone NTLM choice changes nothing.
    through.downloader.setProxyAuth(NetDownloader::AUTH_NTLM);
    ASSERT_EQ(through.run(), 0) << through.downloader.getLastError();
    // The proxy's marker in the echoed request shows the request passed through it.
    EXPECT_TRUE(contains(through.out.str(), "(tinyproxy/")) << through.out.str();
    // The proxy consumes its credentials and does not forward them to the server.
    EXPECT_FALSE(contains(through.out.str(), "Proxy-Authorization"));

    cfg.password = "wrong";
    StreamDownload refused(server.url("/echo"));
    refused.downloader.setHttpProxy(cfg);
    // The proxy refuses the wrong password with an HTTP error, which fails the transfer with code
    // 2.
    EXPECT_EQ(refused.run(), 2);
    EXPECT_TRUE(contains(refused.downloader.getLastError(), "returned error"))
        << refused.downloader.getLastError();

    // No port: no proxy at all.
    cfg.port = 0;
    StreamDownload direct(server.url("/echo"));
    direct.downloader.setHttpProxy(cfg);
    ASSERT_EQ(direct.run(), 0);
    // With port 0 the configuration is ignored: no Via header shows up, so the request went
    // straight to the server.
    EXPECT_FALSE(contains(direct.out.str(), "Via:"));
}

} // namespace
} // namespace zanto::znetio
