/*
 * Tests the curl receivers and text helpers by calling them directly, without a transfer. Table
 * cases check fixCurlStr and maskCredentialHeaders; the receiver tests pass chunks to
 * debug_function or write_function and read back a RecordingLog, which keeps each logged line's
 * text, level and flags, and an ostringstream. Progress output is checked by capturing stderr. The
 * last test builds a real easy handle through CurlWrapper to check the registration rules of Trait
 * and assignTrait.
 */
#include "ssl/http/curl_traits.h"

#include "recording_log.h"
#include "ssl/http/curl_wrapper.h"
#include "utils/base/callback_logging.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <sstream>
#include <vector>

namespace zanto::znetio {
namespace {

using zt::test::RecordingLog;

TEST(FixCurlStr, EscapesLineEndsAndDropsInvalidUtf8)
{
    // A valid multi-byte UTF-8 sequence passes unchanged, while the invalid bytes in the fourth
    // case are removed after the line ending was escaped; empty input stays empty.
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\\r\\n"},
        {"a\rb\nc", "a\\rb\\nc"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff\xfe byte\n", "bad byte\\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.input;
        EXPECT_EQ(fixCurlStr(text), c.expected) << c.input;
        // fixCurlStr changes its argument in place, so the input string must equal the returned
        // text too.
        EXPECT_EQ(text, c.expected);
    }
}

TEST(MaskCredentialHeaders, HidesSecretValuesOnly)
{
    // Cases cover any letter case, a line with no ending, a secret line among plain ones, and
    // names that only contain or extend "Cookie", which must stay visible.
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"Authorization: Basic dXNlcjpwYXNz\r\n", "Authorization: ***\r\n"},
        {"proxy-authorization: Basic abc\n", "proxy-authorization: ***\n"},
        {"Cookie: session=1; other=2", "Cookie: ***"},
        {"SET-COOKIE: a=b; Path=/\r\n", "SET-COOKIE: ***\r\n"},
        {"Host: example\r\nCookie: x=y\r\nAccept: */*\r\n",
         "Host: example\r\nCookie: ***\r\nAccept: */*\r\n"},
        {"X-Cookie: visible\r\n", "X-Cookie: visible\r\n"},
        {"Cookies-Policy: visible\r\n", "Cookies-Policy: visible\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskCredentialHeaders(c.input), c.expected) << c.input;
}

TEST(DebugTrait, PassesTextAndHeadersMaskedAndNeverTlsData)
{
    auto log = std::make_shared<RecordingLog>();
    std::ostringstream out;
    DebugTrait trait(&out, log);
    std::string text = "Connected to host\n";
    std::string headerOut = "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\n\r\n";
    std::string headerIn = "Set-Cookie: id=secret\r\n";
    std::string dataIn = "body bytes";
    // Bytes of a TLS record, used only for the two TLS types, which must reach neither output.
    std::string tls = "\x16\x03\x01 raw record";
    trait.debug_function(CURLINFO_TEXT, text.data(), text.size());
    trait.debug_function(CURLINFO_HEADER_OUT, headerOut.data(), headerOut.size());
    trait.debug_function(CURLINFO_HEADER_IN, headerIn.data(), headerIn.size());
    trait.debug_function(CURLINFO_DATA_IN, dataIn.data(), dataIn.size());
    trait.debug_function(CURLINFO_SSL_DATA_IN, tls.data(), tls.size());
    trait.debug_function(CURLINFO_SSL_DATA_OUT, tls.data(), tls.size());
    // A null pointer and a zero size must both produce nothing at all.
    trait.debug_function(CURLINFO_TEXT, nullptr, 4);
    trait.debug_function(CURLINFO_TEXT, text.data(), 0);

    // Three lines: the text, the outgoing headers and the incoming header; the body and both TLS
    // chunks are not logged.
    ASSERT_EQ(log->lines.size(), 3u);
    EXPECT_EQ(log->lines[0].text, "cURL message type 0: Connected to host\\n.");
    EXPECT_EQ(log->lines[1].text, "cURL message type 2: GET / HTTP/1.1\\r\\nAuthorization: ***\\r\\n\\r\\n.");
    EXPECT_EQ(log->lines[2].text, "cURL message type 1: Set-Cookie: ***\\r\\n.");
    for (const auto& line : log->lines) {
        // Every line is logged at the same level, with the flags value 0 that debug_function
        // passes.
        EXPECT_EQ(line.level, 4);
        EXPECT_EQ(line.flags, 0);
    }
    // The stream keeps real line endings, unescaped, with headers masked and the body bytes
    // appended.
    EXPECT_EQ(out.str(),
              "Connected to host\nGET / HTTP/1.1\r\nAuthorization: ***\r\n\r\nSet-Cookie: ***\r\nbody bytes");
}

TEST(DebugTrait, SecurityImageDataIsReplacedOnTheStream)
{
    // One substring match in a header or a body chunk replaces that whole chunk on the stream.
    auto log = std::make_shared<RecordingLog>();
    std::ostringstream out;
    DebugTrait trait(&out, log);
    std::string header = "X-Name: image_signature\r\n";
    std::string data = "....security_image....";
    trait.debug_function(CURLINFO_HEADER_IN, header.data(), header.size());
    trait.debug_function(CURLINFO_DATA_IN, data.data(), data.size());
    EXPECT_EQ(out.str(), "SECURITY IMAGE BINARY DATA (ignored)\nSECURITY IMAGE BINARY DATA (ignored)\n");
    ASSERT_EQ(log->lines.size(), 1u); // the header still reaches the log; body data never does
    EXPECT_NE(log->lines[0].text.find("image_signature"), std::string::npos);
}

// The filter sees each line unmasked; refusing "X-Stop" returns 0, so that line is neither written
// nor logged.
TEST(HeadersTrait, FilterRefusalStopsAndLogIsMasked)
{
    auto log = std::make_shared<RecordingLog>();
    std::ostringstream out;
    std::vector<std::string> seen;
    HeadersTrait trait(&out, log, [&](const std::string& line) {
        seen.push_back(line);
        return line.rfind("X-Stop", 0) != 0;
    });
    std::string cookie = "Set-Cookie: token=abc\r\n";
    std::string stop = "X-Stop: now\r\n";
    EXPECT_EQ(trait.write_function(cookie.data(), cookie.size()), cookie.size());
    EXPECT_EQ(trait.write_function(stop.data(), stop.size()), 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{cookie, stop}));
    EXPECT_EQ(out.str(), cookie); // the caller's own copy is not masked
    ASSERT_EQ(log->lines.size(), 1u);
    // 23 is the raw length of "Set-Cookie: token=abc\r\n", counted before masking.
    EXPECT_EQ(log->lines[0].text, "Received 23B of headers: Set-Cookie: ***\\r\\n.");
}

// A stream already in a bad state makes both writers take nothing; HeadersTrait with no stream
// takes all 3 bytes.
TEST(StreamReceivers, FailedStreamTakesNothing)
{
    std::ostringstream failed;
    failed.setstate(std::ios::badbit);
    char data[] = "abc";
    Ostream_trait body(&failed);
    HeadersTrait headers(&failed, nullptr, nullptr);
    EXPECT_EQ(body.write_function(data, 3), 0u);
    EXPECT_EQ(headers.write_function(data, 3), 0u);
    HeadersTrait noStream(nullptr, nullptr, nullptr);
    EXPECT_EQ(noStream.write_function(data, 3), 3u);
}

// The receiver's answer is passed through: dlnow 20 is not below 10, so the second call is false.
TEST(WrapperProgressTrait, ForwardsOrPrintsWhenVerbose)
{
    class Receiver : public NetProgressTrait {
    public:
        bool progress_function(double dltotal, double dlnow, double, double) override
        {
            calls.emplace_back(dltotal, dlnow);
            return dlnow < 10;
        }
        std::vector<std::pair<double, double>> calls;
    } receiver;
    WrapperProgressTrait forwarding(&receiver);
    EXPECT_TRUE(forwarding.progress_function(100, 5, 0, 0));
    EXPECT_FALSE(forwarding.progress_function(100, 20, 0, 0));
    EXPECT_EQ(receiver.calls.size(), 2u);

    // Neither a receiver nor the verbose flag: nothing is printed and the transfer goes on.
    WrapperProgressTrait quiet;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(quiet.progress_function(0, 0, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    WrapperProgressTrait verbose(nullptr, true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(verbose.progress_function(0, 0, 0, 0));
    // 1024 and 2048 bytes print as 1 and 2 KBytes.
    EXPECT_TRUE(verbose.progress_function(2048, 1024, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zanto::update::Downloader: Waiting for reply\n"
              "zanto::update::Downloader: Downloaded 1 KBytes of 2 KBytes\n");
}

// Checks that each misuse gives code 44, that assignTrait maps it through, and that a null trait
// is refused with its own code and message.
TEST(Trait, RegistersOnceAndUnregistersOnDestruction)
{
    CurlWrapper wrapper;
    ASSERT_EQ(wrapper.easyInitialize(), CURLE_OK);
    std::ostringstream out;
    Ostream_trait first(&out);
    EXPECT_EQ(first.unregisterCallbackFunction(), TRAIT_REGISTRATION_STATE);
    EXPECT_EQ(first.registerCallbackFunction(wrapper.handle()), CURLE_OK);
    EXPECT_EQ(first.registerCallbackFunction(wrapper.handle()), TRAIT_REGISTRATION_STATE);
    EXPECT_TRUE(first.isRegistered());
    // assignTrait on an already registered receiver returns 44 rather than registering again.
    EXPECT_EQ(wrapper.assignTrait(&first), TRAIT_REGISTRATION_STATE);
    EXPECT_EQ(first.unregisterCallbackFunction(), CURLE_OK);
    EXPECT_FALSE(first.isRegistered());
    {
        Ostream_trait scoped(&out);
        // Leaving the block destroys the receiver, whose destructor clears both options, so the
        // handle keeps no pointer to it.
        EXPECT_EQ(wrapper.assignTrait(&scoped), CURLE_OK);
    }
    EXPECT_EQ(wrapper.assignTrait(nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(wrapper.getLastError(), "Invalid trait!");
}

} // namespace
} // namespace zanto::znetio
