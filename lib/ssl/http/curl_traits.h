// Callback receivers for one libcurl easy handle: each receiver knows the pair of options that
// carries its C callback and user pointer, registers itself on a handle, and turns libcurl's C
// call into a virtual call. A receiver is registered on at most one handle at a time and
// unregisters itself when destroyed. Callbacks run on the thread that drives the transfer.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace zanto::utils {
class CallbackLogging;
}

namespace zanto::znetio {

// Result of registering a receiver that is already registered, or unregistering one that is not
// (libcurl leaves code 44 unused, so it cannot be confused with one of its own results).
constexpr CURLcode TRAIT_REGISTRATION_STATE = static_cast<CURLcode>(44);

class Trait {
public:
    Trait(CURLoption functionOption, CURLoption dataOption, void* callback)
        : functionOption_(functionOption), dataOption_(dataOption), callback_(callback)
    {
    }
    virtual ~Trait();
    Trait(const Trait&) = delete;
    Trait& operator=(const Trait&) = delete;

    // 44 when already registered; otherwise sets the callback and this receiver as its data.
    virtual CURLcode registerCallbackFunction(void* handle);
    // 44 when not registered; otherwise clears both options and forgets the handle.
    virtual CURLcode unregisterCallbackFunction();
    // Sets the two options on handle without recording the registration.
    CURLcode setCallbackFunctionAndData(void* handle, void* function, Trait* data);

    bool isRegistered() const { return handle_ != nullptr; }

private:
    CURLoption functionOption_;
    CURLoption dataOption_;
    void* callback_;
    CURL* handle_ = nullptr;
};

class Debug_trait : public Trait {
public:
    Debug_trait();
    virtual void debug_function(unsigned type, char* data, size_t size) = 0;
};

class Output_trait : public Trait {
public:
    Output_trait();
    // Returns the bytes taken; fewer than given makes libcurl end with a write error.
    virtual size_t write_function(void* data, size_t bytes) = 0;
};

class Progress_trait : public Trait {
public:
    Progress_trait();
    // false ends the transfer (libcurl result 42).
    virtual bool progress_function(double dltotal, double dlnow, double ultotal, double ulnow) = 0;
};

class Header_trait : public Trait {
public:
    Header_trait();
    virtual size_t write_function(void* data, size_t bytes) = 0;
};

// The body into a caller's stream; a failed stream ends the transfer with a write error.
class Ostream_trait : public Output_trait {
public:
    explicit Ostream_trait(std::ostream* out) : out_(out) {}
    ~Ostream_trait() override = default;
    size_t write_function(void* data, size_t bytes) override;

private:
    std::ostream* out_;
};

// libcurl's debug output: text and header lines to the logging receiver, text, headers and
// body data to the stream. Credentials in header lines are masked; TLS data never goes out.
class DebugTrait : public Debug_trait {
public:
    DebugTrait(std::ostream* out, std::shared_ptr<zanto::utils::CallbackLogging> logger)
        : out_(out), logger_(std::move(logger))
    {
    }
    ~DebugTrait() override = default;
    void debug_function(unsigned type, char* data, size_t size) override;

private:
    std::ostream* out_;
    std::shared_ptr<zanto::utils::CallbackLogging> logger_;
};

// Received header lines into a stream (unmasked: the caller's own copy), each line checked by
// an optional filter and logged with credentials masked.
class HeadersTrait : public Header_trait {
public:
    using Filter = std::function<bool(const std::string& header)>;

    HeadersTrait(std::ostream* out, std::shared_ptr<zanto::utils::CallbackLogging> logger, Filter filter)
        : out_(out), logger_(std::move(logger)), filter_(std::move(filter))
    {
    }
    ~HeadersTrait() override = default;
    size_t write_function(void* data, size_t bytes) override;

private:
    std::ostream* out_;
    std::shared_ptr<zanto::utils::CallbackLogging> logger_;
    Filter filter_;
};

// What a caller implements to watch a download. The downloader copies its verbose flag in.
class NetProgressTrait {
public:
    bool verbose = false;
    virtual ~NetProgressTrait() = default;
    // true to go on.
    virtual bool progress_function(double dltotal, double dlnow, double ultotal, double ulnow) = 0;
};

// Forwards libcurl's progress to a NetProgressTrait; without one, prints progress when verbose.
class WrapperProgressTrait : public Progress_trait {
public:
    explicit WrapperProgressTrait(NetProgressTrait* receiver = nullptr, bool verbose = false)
        : receiver_(receiver), verbose_(verbose)
    {
    }
    ~WrapperProgressTrait() override = default;
    bool progress_function(double dltotal, double dlnow, double ultotal, double ulnow) override;

    NetProgressTrait* receiver() const { return receiver_; }
    void setReceiver(NetProgressTrait* receiver) { receiver_ = receiver; }
    void setVerbose(bool verbose) { verbose_ = verbose; }

private:
    NetProgressTrait* receiver_;
    bool verbose_;
};

// Makes a libcurl text one printable log line: CR and LF become "\r" and "\n", then invalid
// UTF-8 is dropped. Returns text.
std::string& fixCurlStr(std::string& text);

// Replaces the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie header lines
// (any case) with "***", keeping every other byte.
std::string maskCredentialHeaders(const std::string& headers);

} // namespace zanto::znetio
