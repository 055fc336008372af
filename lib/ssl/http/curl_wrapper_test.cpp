/*
 * Checks the curl wrappers against libcurl itself and a local Python handler. Each CurlWrapper
 * holds one share of the global set-up and creates its handle only once. A refused option comes
 * back as a code with text, or as a CurlException. The binding rules are checked with their exact
 * texts. CurlMultiWrapper is shown to wait, to take a stop signal and to keep each finished
 * transfer's result until the easy wrapper collects it.
 */
#include "ssl/http/curl_wrapper.h"

#include "http_test_peers.h"

#include <gtest/gtest.h>

namespace zanto::znetio {
namespace {

// Write callback that keeps nothing: returning size * count tells libcurl the whole chunk was
// taken, while a smaller count would end the transfer with a write error.
size_t discardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

TEST(CurlWrapper, HandleIsCreatedOnceAndSharesTheGlobalSetUp)
{
    // Counted relative to the holders at the start; each wrapper adds one holder for its life and
    // gives it back when destroyed.
    long holdersBefore = curlGlobal.use_count();
    {
        CurlWrapper first;
        CurlWrapper second;
        EXPECT_EQ(curlGlobal.use_count(), holdersBefore + 2);
        ASSERT_EQ(first.easyInitialize(), CURLE_OK);
        CURL* handle = first.handle();
        ASSERT_NE(handle, nullptr);
        // A second call finds the existing handle and keeps it, so the pointer checked next is
        // unchanged.
        EXPECT_EQ(first.easyInitialize(), CURLE_OK);
        EXPECT_EQ(first.handle(), handle);
        EXPECT_TRUE(first.getLastError().empty());
    }
    EXPECT_EQ(curlGlobal.use_count(), holdersBefore);
    EXPECT_NE(CurlWrapper::getVersionInfo(), nullptr);
}

TEST(CurlWrapper, RefusedOptionGivesCodeAndTextOrException)
{
    CurlWrapper wrapper;
    ASSERT_EQ(wrapper.easyInitialize(), CURLE_OK);
    EXPECT_EQ(wrapper.easySetOpt(CURLOPT_SSLVERSION, 1000L), CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_FALSE(wrapper.getLastError().empty());
    // A later successful option empties the last error: each result replaces the text rather than
    // adding to it.
    EXPECT_EQ(wrapper.easySetOpt(CURLOPT_VERBOSE, false), CURLE_OK);
    EXPECT_TRUE(wrapper.getLastError().empty());

    wrapper.setExceptionMode(true);
    // In exception mode a refused option and a null receiver both throw, while the int 5 goes
    // through the int specialisation as a long and is accepted.
    EXPECT_THROW(wrapper.easySetOpt(CURLOPT_SSLVERSION, 1000L), CurlException);
    EXPECT_THROW(wrapper.assignTrait(nullptr), CurlException);
    EXPECT_NO_THROW(wrapper.easySetOpt(CURLOPT_TIMEOUT, 5));
    // Binding never throws.
    EXPECT_FALSE(wrapper.bindEasyToMulti(nullptr));
}

TEST(CurlWrapper, BindingRulesAndTexts)
{
    CurlMultiWrapper multi;
    CurlWrapper noHandle;
    // A wrapper whose handle was never created cannot bind, and the text names that reason.
    EXPECT_FALSE(noHandle.bindEasyToMulti(&multi));
    EXPECT_EQ(noHandle.getLastError(), "Can't bind easy to multi. cURL not initialized. ");

    CurlWrapper wrapper;
    ASSERT_EQ(wrapper.easyInitialize(), CURLE_OK);
    EXPECT_FALSE(wrapper.unbindEasyFromMulti());
    EXPECT_EQ(wrapper.getLastError(), "Can't unbind easy from multi. ");
    wrapper.clearLastError();
    EXPECT_FALSE(wrapper.bindEasyToMulti(nullptr));
    EXPECT_EQ(wrapper.getLastError(), "Can't bind easy to multi. Invalid parameter. ");
    wrapper.clearLastError();

    // A successful bind is counted by the multi wrapper, and a second bind to the same multi is
    // refused.
    ASSERT_TRUE(wrapper.bindEasyToMulti(&multi));
    EXPECT_EQ(multi.boundCount(), 1);
    EXPECT_FALSE(wrapper.bindEasyToMulti(&multi));
    EXPECT_EQ(wrapper.getLastError(), "Can't bind easy to multi. Already bound to multi. ");
    // While bound, the blocking path is closed: easyPerform returns code 1 with its own text
    // instead of running.
    EXPECT_EQ(wrapper.easyPerform(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(wrapper.getLastError(), "Cannot easy perform, when bound to multi interface");
    EXPECT_EQ(wrapper.getCodeFromMulti(), CURLE_FAILED_INIT); // nothing finished yet
    EXPECT_TRUE(wrapper.unbindEasyFromMulti());
    EXPECT_EQ(multi.boundCount(), 0);
    EXPECT_EQ(wrapper.getCodeFromMulti(), CURLE_FAILED_INIT); // unbound
}

TEST(CurlMultiWrapper, WaitTimeoutAndStopSignal)
{
    CurlMultiWrapper multi;
    // stopped starts true to show that a plain time-out sets it to false.
    bool stopped = true;
    // With no transfer and a zero time-out the wait ends at once; the error text is handed over
    // once and is empty afterwards.
    EXPECT_FALSE(multi.wait(0, stopped));
    EXPECT_FALSE(stopped);
    EXPECT_EQ(multi.getErrorMsg(), "Timeout elapsed. ");
    EXPECT_EQ(multi.getErrorMsg(), "");

    // A stop before the wait is kept for it; one datagram ends exactly one wait.
    multi.stop();
    EXPECT_FALSE(multi.wait(10000, stopped));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(multi.getErrorMsg(), "Stop signal received. ");
    // The stop datagram was used up by the previous wait, so this short wait is not reported as
    // stopped.
    EXPECT_TRUE(multi.wait(1, stopped));
    EXPECT_FALSE(stopped);
    EXPECT_EQ(multi.getEasyCode(nullptr), CURLE_FAILED_INIT);
}

// Drives the multi handle until perform reports nothing running (or a failure).
bool driveUntilIdle(CurlMultiWrapper& multi, bool& ok)
{
    // perform returns false once nothing runs or something failed; a failed wait (a 5 s time-out
    // or a stop) gives up with false.
    bool stopped = false;
    while (multi.perform(ok)) {
        if (!multi.wait(5000, stopped)) return false;
    }
    return true;
}

TEST(CurlMultiWrapper, KeepsTheResultOfEachFinishedTransfer)
{
    zt::test::PythonHandlerServer server;
    CurlMultiWrapper multi;
    CurlWrapper found;
    CurlWrapper missing;
    auto prepare = [&](CurlWrapper& wrapper, const std::string& url) {
        ASSERT_EQ(wrapper.easyInitialize(), CURLE_OK);
        ASSERT_EQ(wrapper.easySetOpt(CURLOPT_URL, url.c_str()), CURLE_OK);
        // FAILONERROR turns the 404 answer into CURLE_HTTP_RETURNED_ERROR instead of a successful
        // transfer.
        ASSERT_EQ(wrapper.easySetOpt(CURLOPT_FAILONERROR, true), CURLE_OK);
        // discardBody has the write callback's signature; the cast picks an existing easySetOpt
        // instantiation.
        ASSERT_EQ(wrapper.easySetOpt(CURLOPT_WRITEFUNCTION, static_cast<CurlReadFunction>(&discardBody)),
                  CURLE_OK);
        ASSERT_TRUE(wrapper.bindEasyToMulti(&multi));
    };
    // The first transfer finishes while bound beside the second.
    prepare(found, server.url("/echo"));
    // perform sets ok: true after the first drive because its transfer succeeded, false after the
    // second because the 404 was recorded as a failure.
    bool ok = false;
    ASSERT_TRUE(driveUntilIdle(multi, ok));
    EXPECT_TRUE(ok);
    prepare(missing, server.url("/status/404"));
    ASSERT_TRUE(driveUntilIdle(multi, ok));
    EXPECT_FALSE(ok); // a recorded failure

    // found's record survives the second drive because nothing took it out in between.
    EXPECT_EQ(missing.getCodeFromMulti(), CURLE_HTTP_RETURNED_ERROR);
    EXPECT_EQ(found.getCodeFromMulti(), CURLE_OK);
    EXPECT_EQ(found.getCodeFromMulti(), CURLE_FAILED_INIT); // taken out already
    EXPECT_TRUE(found.unbindEasyFromMulti());
    EXPECT_TRUE(missing.unbindEasyFromMulti());
}

} // namespace
} // namespace zanto::znetio
