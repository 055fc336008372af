/*
 * Adapts libcurl's C callbacks to the virtual receiver classes and implements the concrete
 * receivers. Each free callback casts libcurl's user pointer back to the receiver type whose
 * constructor named it, then forwards the call. Trait records which handle it set its two options
 * on, so registration happens once and the destructor can clear the options before the receiver
 * disappears. The concrete receivers write body or header bytes to a stream, send debug output to
 * a log and a stream with credential headers masked, and forward or print progress. fixCurlStr and
 * maskCredentialHeaders prepare libcurl text for one-line log output.
 */
#include "ssl/http/curl_traits.h"

#include "utils/base/callback_logging.h"
#include "utils/charset/utf8_repair.h"

#include <strings.h>

#include <iostream>
#include <string_view>

namespace zanto::znetio {

namespace {

// Turns a callback of any signature into void*, so one Trait constructor can keep it until
// setCallbackFunctionAndData hands it to curl_easy_setopt.
template <class F> void* asVoid(F function)
{
    return reinterpret_cast<void*>(function);
}

// Returns 0 for every call, whatever the receiver does with the data.
int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* receiver)
{
    static_cast<Debug_trait*>(receiver)->debug_function(static_cast<unsigned>(type), data, size);
    return 0;
}

// size times count is the whole chunk length; the receiver's return is passed straight back to
// libcurl.
size_t writeCallback(char* data, size_t size, size_t count, void* receiver)
{
    return static_cast<Output_trait*>(receiver)->write_function(data, size * count);
}

int progressCallback(void* receiver, double dltotal, double dlnow, double ultotal, double ulnow)
{
    // libcurl aborts the transfer on a non-zero return, so true (go on) becomes 0 and false
    // becomes 1.
    return static_cast<Progress_trait*>(receiver)->progress_function(dltotal, dlnow, ultotal, ulnow) ? 0 : 1;
}

size_t headerCallback(char* data, size_t size, size_t count, void* receiver)
{
    return static_cast<Header_trait*>(receiver)->write_function(data, size * count);
}

bool containsText(const char* data, size_t size, std::string_view needle)
{
    return std::string_view(data, size).find(needle) != std::string_view::npos;
}

} // namespace

Trait::~Trait()
{
    // The handle is forgotten only when both options were cleared; otherwise the handle could
    // still call back into this destroyed receiver.
    if (!handle_) return;
    if (curl_easy_setopt(handle_, functionOption_, nullptr) == CURLE_OK &&
        curl_easy_setopt(handle_, dataOption_, nullptr) == CURLE_OK)
        handle_ = nullptr;
}

CURLcode Trait::registerCallbackFunction(void* handle)
{
    // A second registration is refused whether it names the same handle or another one.
    if (handle_) return TRAIT_REGISTRATION_STATE;
    CURLcode code = setCallbackFunctionAndData(handle, callback_, this);
    // The handle is recorded only after both options were set.
    if (code == CURLE_OK) handle_ = handle;
    return code;
}

CURLcode Trait::unregisterCallbackFunction()
{
    if (!handle_) return TRAIT_REGISTRATION_STATE;
    CURLcode code = setCallbackFunctionAndData(handle_, nullptr, nullptr);
    // The handle is forgotten even if clearing failed; the libcurl code still reports that
    // failure.
    handle_ = nullptr;
    return code;
}

CURLcode Trait::setCallbackFunctionAndData(void* handle, void* function, Trait* data)
{
    // The callback option is read by libcurl as its own function pointer type; all function
    // pointers share one representation on the platforms libcurl supports.
    CURLcode code = curl_easy_setopt(handle, functionOption_, function);
    // When the function option fails, the data option is left as it was.
    if (code != CURLE_OK) return code;
    return curl_easy_setopt(handle, dataOption_, static_cast<void*>(data));
}

Debug_trait::Debug_trait() : Trait(CURLOPT_DEBUGFUNCTION, CURLOPT_DEBUGDATA, asVoid(&debugCallback)) {}

Output_trait::Output_trait() : Trait(CURLOPT_WRITEFUNCTION, CURLOPT_WRITEDATA, asVoid(&writeCallback)) {}

Progress_trait::Progress_trait()
    : Trait(CURLOPT_PROGRESSFUNCTION, CURLOPT_PROGRESSDATA, asVoid(&progressCallback))
{
}

Header_trait::Header_trait() : Trait(CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA, asVoid(&headerCallback)) {}

size_t Ostream_trait::write_function(void* data, size_t bytes)
{
    out_->write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    // A stream in a failed state takes nothing, so libcurl ends the transfer.
    return out_->good() ? bytes : 0;
}

void DebugTrait::debug_function(unsigned type, char* data, size_t size)
{
    // Null or empty chunks are dropped before either output is touched.
    if (!data || size == 0) return;
    const bool isHeader = type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT;
    // Body data is not logged; TLS records (types 5 and 6) are never passed on at all.
    if (logger_ && type <= CURLINFO_HEADER_OUT) {
        std::string text(data, size);
        if (isHeader) text = maskCredentialHeaders(text);
        logger_->log(zanto::utils::kLogLevelDetail, 0, "cURL message type %u: %s.", type,
                     fixCurlStr(text).c_str());
    }
    if (out_ && type <= CURLINFO_DATA_OUT) {
        // The whole chunk is replaced on the stream only; the log path above never checks for
        // these markers.
        if (containsText(data, size, "security_image") || containsText(data, size, "image_signature")) {
            *out_ << "SECURITY IMAGE BINARY DATA (ignored)\n";
        } else if (isHeader) {
            *out_ << maskCredentialHeaders(std::string(data, size));
        } else {
            out_->write(data, static_cast<std::streamsize>(size));
        }
    }
}

size_t HeadersTrait::write_function(void* data, size_t bytes)
{
    if (logger_ || filter_) {
        std::string line(static_cast<const char*>(data), bytes);
        // The filter sees the raw, unmasked line; a refusal returns 0 before logging or writing,
        // which ends the transfer.
        if (filter_ && !filter_(line)) return 0;
        if (logger_) {
            std::string shown = maskCredentialHeaders(line);
            logger_->log(zanto::utils::kLogLevelDetail, 0, "Received %zuB of headers: %s.", bytes,
                         fixCurlStr(shown).c_str());
        }
    }
    // Without a stream every byte counts as taken, so the transfer goes on.
    if (!out_) return bytes;
    out_->write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    return out_->good() ? bytes : 0;
}

bool WrapperProgressTrait::progress_function(double dltotal, double dlnow, double ultotal, double ulnow)
{
    // A receiver takes over completely: the verbose flag is not consulted then.
    if (receiver_) return receiver_->progress_function(dltotal, dlnow, ultotal, ulnow);
    if (!verbose_) return true;
    // Both totals at zero means nothing has arrived yet. Example: dltotal 2048, dlnow 1024 prints
    // "Downloaded 1 KBytes of 2 KBytes".
    if (dltotal != 0 || dlnow != 0) {
        std::cerr << "zanto::update::Downloader: Downloaded " << dlnow / 1024 << " KBytes of "
                  << dltotal / 1024 << " KBytes";
    } else {
        std::cerr << "zanto::update::Downloader: Waiting for reply";
    }
    std::cerr << '\n';
    std::cerr.flush();
    return true;
}

std::string& fixCurlStr(std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    // UTF-8 repair runs after escaping, on the escaped text, and the result replaces text in
    // place.
    text = zanto::utils::fixUtf8String(escaped);
    return text;
}

std::string maskCredentialHeaders(const std::string& headers)
{
    static const char* const secretNames[] = {
        "Authorization:", "Proxy-Authorization:", "Cookie:", "Set-Cookie:"};
    std::string result;
    result.reserve(headers.size());
    size_t start = 0;
    // Lines end at '\n', which stays with its line; a last line without one runs to the end of the
    // input.
    while (start < headers.size()) {
        size_t end = headers.find('\n', start);
        end = end == std::string::npos ? headers.size() : end + 1;
        std::string_view line(headers.data() + start, end - start);
        size_t valueStart = std::string_view::npos;
        for (const char* name : secretNames) {
            size_t length = std::char_traits<char>::length(name);
            // The name includes its colon and must start the line, so "X-Cookie:" and
            // "Cookies-Policy:" never match; strncasecmp ignores letter case.
            if (line.size() >= length && strncasecmp(line.data(), name, length) == 0) {
                valueStart = length;
                break;
            }
        }
        if (valueStart == std::string_view::npos) {
            result.append(line);
        } else {
            // Keep the name and the line ending so the log still shows which header was sent.
            size_t lineEnd = line.size();
            // Trimming stops at valueStart, so the ending scan cannot eat into the name. Example:
            // "Cookie: a=b\r\n" has valueStart 7, lineEnd 11, giving "Cookie:" + " ***" + "\r\n".
            while (lineEnd > valueStart && (line[lineEnd - 1] == '\n' || line[lineEnd - 1] == '\r'))
                --lineEnd;
            result.append(line.substr(0, valueStart));
            result.append(" ***");
            result.append(line.substr(lineEnd));
        }
        start = end;
    }
    return result;
}

} // namespace zanto::znetio
