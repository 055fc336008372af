// Run-time binding of the iconv library. The charset code does not link an iconv: the
// first conversion object opens the library by file name (LIBICONV_NAME, or the path
// given to ZIconv::init) and binds its three entry points once for the process. Every
// ZIconv holds a shared reference to the loaded library and one conversion descriptor.
#pragma once

#include "utils/thread/zmutex.h"

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>

namespace zanto::utils {

// Default path of the iconv library; an ordinary writable global read on every request
// with an empty path while the loader holds no path.
extern const char* LIBICONV_NAME;

// Owner of one dynamic-library handle, always held through a shared pointer whose
// deleter closes the library with the last reference.
class DllHandle {
public:
    struct deleter {
        void operator()(DllHandle* handle) const;
    };

    static boost::shared_ptr<DllHandle> create(const std::string& path);
    explicit DllHandle(const std::string& path);

    void* handle() const { return handle_; }

private:
    void* handle_;
};

// Process-wide cache of the one loaded library and its path.
class SharedLibraryLoader {
public:
    boost::shared_ptr<DllHandle> getDllHandle(const std::string& path);

private:
    zanto::tiny::ZMutex mutex_;
    std::string heldPath_;
    boost::shared_ptr<DllHandle> held_;
};

// Process-wide holder of one resolved entry point per function signature.
template <typename Signature> class SharedLibraryFunction {
public:
    Signature* function = nullptr;
    zanto::tiny::ZMutex mutex;
};

class ZIconv {
public:
    using OpenFn = void*(const char* target, const char* source);
    using ConvertFn = size_t(void* descriptor, char** in, size_t* inLeft, char** out, size_t* outLeft);
    using CloseFn = int(void* descriptor);
    using ErrorFn = int();

    static void* const INVALID_ICONV_DESC;
    static const char* DEFAULT_LIBRARY_NAME;

    ZIconv();
    ~ZIconv();
    ZIconv(const ZIconv&) = delete;
    ZIconv& operator=(const ZIconv&) = delete;

    bool open(const char* target, const char* source);
    bool close();
    // The library's conversion on the open descriptor; -1 (all bits) without one.
    size_t zticonv(char** in, size_t* inLeft, char** out, size_t* outLeft);
    int get_error();
    void* getFuncAddress(const char* name);
    void preloadFuncAddreses();

    void* descriptor() const { return descriptor_; }

    // Makes the loader hold the library `name` (default name when empty) in `directory`.
    static bool init(const std::string& name, const std::string& directory);

private:
    SharedLibraryFunction<OpenFn>* open_ = nullptr;
    SharedLibraryFunction<CloseFn>* close_ = nullptr;
    SharedLibraryFunction<ConvertFn>* convert_ = nullptr;
    SharedLibraryFunction<ErrorFn>* error_ = nullptr;
    void* descriptor_;
    boost::shared_ptr<DllHandle> library_;
};

} // namespace zanto::utils
