// The layer between the download client and libcurl. CurlGlobal ties libcurl's global set-up to
// the life of the process; CurlWrapper owns one easy handle and turns every libcurl result into
// a code and a readable last-error text (or, when its owner asks, a CurlException);
// CurlMultiWrapper owns one multi handle that runs bound easy handles without blocking and can
// be woken from another thread. Each wrapper is used by one thread, except
// CurlMultiWrapper::stop.
#pragma once

#include "utils/sys/event_socket.h"

#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace zanto::znetio {

class NetDownloader;
class Trait;
class CurlMultiWrapper;

class CurlException : public std::runtime_error {
public:
    explicit CurlException(const std::string& message) : std::runtime_error(message) {}
};

// libcurl's global initialisation, held through shared pointers: the process-wide one is made
// before main, and every wrapper keeps a copy, so clean-up runs after the last holder is gone.
class CurlGlobal {
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

    bool isInitialized() const { return initialized_; }
    static std::shared_ptr<CurlGlobal> getInstance();

private:
    bool initialized_ = false;
};

extern std::shared_ptr<CurlGlobal> curlGlobal;

using CurlReadFunction = size_t (*)(char*, size_t, size_t, void*);
using CurlSslCtxFunction = int (*)(void*, void*, void*);

class CurlWrapper {
public:
    // Throws CurlException("Cannot initialize curl!") when libcurl's global set-up failed.
    CurlWrapper();
    virtual ~CurlWrapper();
    CurlWrapper(const CurlWrapper&) = delete;
    CurlWrapper& operator=(const CurlWrapper&) = delete;

    // Creates the handle once; 0 at once when it exists.
    CURLcode easyInitialize();
    void easyReset();

    // Instantiated for: void*, bool, long, char*, const char*, curl_httppost*, int,
    // unsigned long, const FILE*, CurlReadFunction, CurlSslCtxFunction, NetDownloader*.
    template <class T> CURLcode easySetOpt(CURLoption option, T value);
    CURLcode easyGetInfo(CURLINFO info, curl_slist** out);
    // Registers a callback receiver; 44 when it is already registered, 43 for null.
    CURLcode assignTrait(Trait* receiver);
    // Blocking transfer; 1 when the handle is bound to a multi wrapper.
    CURLcode easyPerform();
    // The error buffer's text for a failed code (possibly empty), nothing for 0.
    void updateLastError(CURLcode code);
    static const curl_version_info_data* getVersionInfo();

    bool bindEasyToMulti(CurlMultiWrapper* multi);
    bool unbindEasyFromMulti();
    // The handle's result as recorded by the multi wrapper; 2 when unbound or unknown.
    CURLcode getCodeFromMulti();

    const std::string& getLastError() const { return lastError_; }
    void clearLastError() { lastError_.clear(); }
    bool getExceptionMode() const { return exceptionMode_; }
    void setExceptionMode(bool on) { exceptionMode_ = on; }
    CURL* handle() const { return easy_; }
    bool isBound() const { return multi_ != nullptr; }

private:
    // Records the text of code (the error buffer's, else libcurl's generic text); throws in
    // exception mode when code is not 0.
    CURLcode finish(CURLcode code);
    void takeErrorBuffer(CURLcode code);

    std::string lastError_;
    char errorBuffer_[CURL_ERROR_SIZE + 1] = {};
    bool exceptionMode_ = false;
    std::shared_ptr<CurlGlobal> global_;
    CURL* easy_ = nullptr;
    CurlMultiWrapper* multi_ = nullptr;
};

class CurlMultiWrapper {
public:
    CurlMultiWrapper();
    ~CurlMultiWrapper();
    CurlMultiWrapper(const CurlMultiWrapper&) = delete;
    CurlMultiWrapper& operator=(const CurlMultiWrapper&) = delete;

    bool bind(void* easy);
    bool unbind(void* easy);
    // true when code is 0; CURLM_CALL_MULTI_PERFORM sets ok but returns false; others record text.
    bool testMCode(CURLMcode code, bool& ok);
    // Drives the transfers; true while some are still running and nothing failed.
    bool perform(bool& ok);
    // Waits for socket activity up to timeoutMs; false on failure, time-out or a stop signal.
    bool wait(long timeoutMs, bool& stopped);
    // Result of easy's finished transfer (taken out of the records); 2 when there is none.
    CURLcode getEasyCode(void* easy);
    // Ends a running or the next wait; safe from any thread.
    void stop();
    // Hands over the accumulated error text and empties it.
    std::string getErrorMsg();

    long boundCount() const { return boundCount_; }

private:
    void appendMultiError(CURLMcode code);
    void recordFinished(CURLMsg* message);

    CURLM* multi_ = nullptr;
    long boundCount_ = 0;
    std::string errorText_;
    zanto::utils::EventSocket wakeup_;
    std::map<CURL*, CURLcode> results_;
};

template <class T> CURLcode CurlWrapper::easySetOpt(CURLoption option, T value)
{
    // The parentheses call the function itself: the type-checking macro cannot judge an option
    // that is only known at run time.
    return finish((curl_easy_setopt)(easy_, option, value));
}

// libcurl reads integer options as long: narrower values are widened first.
template <> inline CURLcode CurlWrapper::easySetOpt<bool>(CURLoption option, bool value)
{
    return easySetOpt<long>(option, value ? 1L : 0L);
}

template <> inline CURLcode CurlWrapper::easySetOpt<int>(CURLoption option, int value)
{
    return easySetOpt<long>(option, static_cast<long>(value));
}

} // namespace zanto::znetio
