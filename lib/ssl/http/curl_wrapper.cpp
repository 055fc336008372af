/*
 * Wraps libcurl for the program: one global initialisation, one easy handle per CurlWrapper, and a
 * multi handle that drives several easy handles. Every CurlWrapper holds a shared pointer to the
 * CurlGlobal, so global cleanup runs only after the last wrapper and the static pointer are gone.
 * A wrapper needs easyInitialize before other calls; failures leave text in lastError_, from
 * libcurl's error buffer or curl_easy_strerror, and throw CurlException when exceptionMode_ is
 * set. Once bound to a CurlMultiWrapper, the easy handle is driven by perform and wait, and its
 * result comes from getCodeFromMulti.
 */
#include "ssl/http/curl_wrapper.h"

#include "ssl/http/curl_traits.h"
#include "utils/base/str_format.h"

#include <csignal>

namespace zanto::znetio {

using zanto::utils::sprintfadd;

// initialized_ records whether curl_global_init succeeded; wrappers refuse to be built when it did
// not.
CurlGlobal::CurlGlobal() : initialized_(curl_global_init(CURL_GLOBAL_SSL) == CURLE_OK) {}

CurlGlobal::~CurlGlobal()
{
    if (initialized_) curl_global_cleanup();
}

std::shared_ptr<CurlGlobal> curlGlobal = std::make_shared<CurlGlobal>();

std::shared_ptr<CurlGlobal> CurlGlobal::getInstance()
{
    return curlGlobal;
}

// ---- CurlWrapper ----

CurlWrapper::CurlWrapper()
{
    // libcurl and OpenSSL write to sockets without MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    // Holding the shared pointer keeps global cleanup from running while this wrapper lives.
    global_ = CurlGlobal::getInstance();
    // Thrown whatever exceptionMode_ says, since a wrapper without libcurl cannot work.
    if (!global_ || !global_->isInitialized()) throw CurlException("Cannot initialize curl!");
}

CurlWrapper::~CurlWrapper()
{
    if (easy_) {
        curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
        curl_easy_cleanup(easy_);
    }
    // Released only after the easy handle was cleaned up, so a last global cleanup follows it.
    global_.reset();
}

CURLcode CurlWrapper::easyInitialize()
{
    // Calling it again on an initialised wrapper changes nothing.
    if (easy_) return CURLE_OK;
    easy_ = curl_easy_init();
    if (!easy_) {
        lastError_ = "The function curl_easy_init() has failed!";
        if (exceptionMode_) throw CurlException(lastError_);
        return CURLE_FAILED_INIT;
    }
    // The easy handle is kept even when the error buffer cannot be assigned.
    CURLcode code = curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    errorBuffer_[0] = '\0';
    if (code != CURLE_OK) {
        lastError_ = "Attempt to assign an error buffer has failed!";
        if (exceptionMode_) throw CurlException(lastError_);
        return code;
    }
    lastError_.clear();
    return CURLE_OK;
}

void CurlWrapper::easyReset()
{
    if (!easy_) return;
    // curl_easy_reset clears every option, the error buffer among them, so it is assigned again
    // below.
    curl_easy_reset(easy_);
    errorBuffer_[0] = '\0';
    if (curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_) != CURLE_OK)
        lastError_ = "Attempt to assign an error buffer has failed!";
    else
        lastError_.clear();
}

void CurlWrapper::takeErrorBuffer(CURLcode code)
{
    if (code == CURLE_OK) {
        lastError_.clear();
    } else if (errorBuffer_[0]) {
        lastError_ = errorBuffer_;
    } else {
        // libcurl leaves the buffer empty for many failures (refused options among them).
        lastError_ = curl_easy_strerror(code);
    }
    // Cleared after each call so the next failure cannot report this detail again.
    errorBuffer_[0] = '\0';
}

CURLcode CurlWrapper::finish(CURLcode code)
{
    takeErrorBuffer(code);
    if (code != CURLE_OK && exceptionMode_) throw CurlException(lastError_);
    return code;
}

CURLcode CurlWrapper::easyGetInfo(CURLINFO info, curl_slist** out)
{
    // Needs an initialised easy handle.
    return finish(curl_easy_getinfo(easy_, info, out));
}

CURLcode CurlWrapper::assignTrait(Trait* receiver)
{
    if (!receiver) {
        lastError_ = "Invalid trait!";
        if (exceptionMode_) throw CurlException(lastError_);
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    CURLcode code = receiver->registerCallbackFunction(easy_);
    if (code == CURLE_OK) {
        lastError_.clear();
        return code;
    }
    // Code 44 gets its own message, since libcurl has no text for it.
    lastError_ =
        code == TRAIT_REGISTRATION_STATE ? "Callback receiver already registered" : curl_easy_strerror(code);
    if (exceptionMode_) throw CurlException(lastError_);
    return code;
}

CURLcode CurlWrapper::easyPerform()
{
    // A handle bound to a multi handle must be driven through it; this refusal uses
    // CURLE_UNSUPPORTED_PROTOCOL as its code.
    if (multi_) {
        lastError_ = "Cannot easy perform, when bound to multi interface";
        if (exceptionMode_) throw CurlException(lastError_);
        return CURLE_UNSUPPORTED_PROTOCOL;
    }
    return finish(curl_easy_perform(easy_));
}

void CurlWrapper::updateLastError(CURLcode code)
{
    // Only libcurl's own detail: a transfer ended from outside (stop, time budget) has none.
    lastError_ = code == CURLE_OK ? std::string() : std::string(errorBuffer_);
    errorBuffer_[0] = '\0';
}

const curl_version_info_data* CurlWrapper::getVersionInfo()
{
    return curl_version_info(CURLVERSION_NOW);
}

bool CurlWrapper::bindEasyToMulti(CurlMultiWrapper* multi)
{
    const char* reason = nullptr;
    if (multi_)
        reason = "Already bound to multi";
    else if (!multi)
        reason = "Invalid parameter";
    else if (!easy_)
        reason = "cURL not initialized";
    if (reason) {
        // Bind failures add to lastError_ rather than replace it; the first matching reason wins.
        sprintfadd(lastError_, "Can't bind easy to multi. %s. ", reason);
        return false;
    }
    if (!multi->bind(easy_)) {
        lastError_ += multi->getErrorMsg();
        return false;
    }
    // Recorded only after the multi handle accepted the easy handle.
    multi_ = multi;
    return true;
}

bool CurlWrapper::unbindEasyFromMulti()
{
    if (!multi_) {
        lastError_ += "Can't unbind easy from multi. ";
        return false;
    }
    bool ok = multi_->unbind(easy_);
    if (!ok) lastError_ += multi_->getErrorMsg();
    // Cleared even when removal failed, so the wrapper counts as unbound either way.
    multi_ = nullptr;
    return ok;
}

CURLcode CurlWrapper::getCodeFromMulti()
{
    // CURLE_FAILED_INIT also when the handle is bound but no result has been collected yet.
    return multi_ ? multi_->getEasyCode(easy_) : CURLE_FAILED_INIT;
}

// ---- CurlMultiWrapper ----

CurlMultiWrapper::CurlMultiWrapper() : multi_(curl_multi_init())
{
    // wait watches this socket next to libcurl's own, and stop writes to it.
    wakeup_.createEventSock();
}

CurlMultiWrapper::~CurlMultiWrapper()
{
    if (multi_) curl_multi_cleanup(multi_);
    results_.clear();
}

void CurlMultiWrapper::appendMultiError(CURLMcode code)
{
    errorText_ += curl_multi_strerror(code);
    errorText_ += ". ";
}

bool CurlMultiWrapper::bind(void* easy)
{
    CURLMcode code = curl_multi_add_handle(multi_, easy);
    if (code != CURLM_OK) {
        appendMultiError(code);
        return false;
    }
    // boundCount_ is what perform compares the running count against to notice finished transfers.
    ++boundCount_;
    return true;
}

bool CurlMultiWrapper::unbind(void* easy)
{
    CURLMcode code = curl_multi_remove_handle(multi_, easy);
    if (code != CURLM_OK) {
        appendMultiError(code);
        return false;
    }
    --boundCount_;
    return true;
}

// Returns true only for CURLM_OK; CURLM_CALL_MULTI_PERFORM still sets ok but returns false.
bool CurlMultiWrapper::testMCode(CURLMcode code, bool& ok)
{
    if (code == CURLM_OK) {
        ok = true;
        return true;
    }
    if (code == CURLM_CALL_MULTI_PERFORM) {
        ok = true;
        return false;
    }
    appendMultiError(code);
    ok = false;
    return false;
}

void CurlMultiWrapper::recordFinished(CURLMsg* message)
{
    // emplace keeps the first result stored per handle until getEasyCode takes it.
    if (message->msg == CURLMSG_DONE && message->easy_handle)
        results_.emplace(message->easy_handle, message->data.result); // an older entry stays
}

bool CurlMultiWrapper::perform(bool& ok)
{
    int running = 0;
    CURLMcode code = curl_multi_perform(multi_, &running);
    if (code == CURLM_OK || code == CURLM_CALL_MULTI_PERFORM) {
        ok = true;
    } else {
        appendMultiError(code);
        ok = false;
    }
    // Fewer running than bound means some transfers ended. Example: 2 bound, running 1, so the
    // finished handle's result is read and stored.
    if (running < boundCount_) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left))
            recordFinished(message);
        for (const auto& [easy, result] : results_) {
            // Any failed stored result clears ok, including ones from earlier passes not yet taken
            // by getEasyCode.
            if (result != CURLE_OK) ok = false;
        }
    }
    // True while transfers remain and nothing failed; false also on an error.
    return ok && running > 0;
}

bool CurlMultiWrapper::wait(long timeoutMs, bool& stopped)
{
    stopped = false;
    if (!multi_ || wakeup_.sock == -1) {
        sprintfadd(errorText_, "Can't wait. %s. ", !multi_ ? "Invalid multi handle" : "Invalid event socket");
        return false;
    }
    // A timeout below 1 counts as already elapsed and does not wait at all.
    if (timeoutMs < 1) {
        errorText_ += "Timeout elapsed. ";
        return false;
    }
    curl_waitfd extra{};
    extra.fd = wakeup_.sock;
    extra.events = CURL_WAIT_POLLIN;
    // Clamped to the largest int, which curl_multi_wait takes.
    const int timeout = timeoutMs > 0x7fffffffL ? 0x7fffffff : static_cast<int>(timeoutMs);
    CURLMcode code = curl_multi_wait(multi_, &extra, 1, timeout, nullptr);
    if (code == CURLM_CALL_MULTI_PERFORM) return true;
    if (code != CURLM_OK) {
        appendMultiError(code);
        return false;
    }
    // The stop byte is read so the next wait does not wake at once; stopped reports why false came
    // back.
    if (extra.revents & CURL_WAIT_POLLIN) {
        wakeup_.recv();
        errorText_ += "Stop signal received. ";
        stopped = true;
        return false;
    }
    // True both for libcurl activity and for a plain timeout.
    return true;
}

CURLcode CurlMultiWrapper::getEasyCode(void* easy)
{
    // A stored result is returned once and then removed.
    if (easy) {
        auto found = results_.find(static_cast<CURL*>(easy));
        if (found != results_.end()) {
            CURLcode result = found->second;
            results_.erase(found);
            return result;
        }
    }
    int left = 0;
    // Reads pending messages, returning the one for easy and storing the others; a null easy only
    // moves them into results_.
    while (CURLMsg* message = multi_ ? curl_multi_info_read(multi_, &left) : nullptr) {
        if (message->msg != CURLMSG_DONE) continue;
        if (easy && message->easy_handle == easy) return message->data.result;
        recordFinished(message);
    }
    return CURLE_FAILED_INIT;
}

void CurlMultiWrapper::stop()
{
    // Makes the current or next wait return false with stopped set.
    wakeup_.wakeup();
}

std::string CurlMultiWrapper::getErrorMsg()
{
    std::string text;
    // Swapping hands back the collected text and leaves errorText_ empty for the next failures.
    text.swap(errorText_);
    return text;
}

} // namespace zanto::znetio
