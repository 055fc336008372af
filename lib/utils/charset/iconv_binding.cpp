/*
 * Loads the iconv library at run time and gives each ZIconv a handle and entry points.
 * SharedLibraryLoader keeps one DllHandle and the path it was opened from; the handle's deleter
 * closes the library when the last shared reference goes. Each entry point lives in a process-wide
 * SharedLibraryFunction that is bound on first successful use. This means init or the first ZIconv
 * decides which library the functions come from.
 */
#include "utils/charset/iconv_binding.h"

#include "utils/fs/dynlib.h"
#include "utils/fs/path_text.h"
#include "utils/thread/singleton.h"

namespace zanto::utils {

namespace {

// On Linux the library is our own shim, installed beside the programs (found through RUNPATH).
constexpr const char* kDefaultLibraryName = "libzticonv.so.2";
constexpr int kLazyBinding = 1; // RTLD_LAZY

template <typename Holder> Holder* holder()
{
    return SingletonFactory<Holder, DestroyAtExit>::getInstance();
}

// Binds an entry point once for the process. The holder's lock serialises the first
// binding when several threads create their first converters at the same moment.
template <typename Signature>
void bind(SharedLibraryFunction<Signature>* slot, const boost::shared_ptr<DllHandle>& library,
          const char* name)
{
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(slot->mutex);
    // A slot left null, because the library was missing, is tried again by the next converter.
    if (slot->function) return;
    // A null handle would make dlsym search the whole process: never ask with one.
    slot->function = library && library->handle()
                         ? reinterpret_cast<Signature*>(zanto::tiny::dllSym(library->handle(), name))
                         : nullptr;
}

} // namespace

const char* LIBICONV_NAME = kDefaultLibraryName;
const char* ZIconv::DEFAULT_LIBRARY_NAME = kDefaultLibraryName;
// Compared against the value the open function returns, so a failed open leaves the descriptor
// invalid.
void* const ZIconv::INVALID_ICONV_DESC = reinterpret_cast<void*>(-1);

void DllHandle::deleter::operator()(DllHandle* handle) const
{
    if (!handle) return;
    if (handle->handle_) zanto::tiny::dllClose(handle->handle_);
    delete handle;
}

boost::shared_ptr<DllHandle> DllHandle::create(const std::string& path)
{
    return boost::shared_ptr<DllHandle>(new DllHandle(path), DllHandle::deleter());
}

DllHandle::DllHandle(const std::string& path) : handle_(zanto::tiny::dllOpen(path.c_str(), kLazyBinding)) {}

boost::shared_ptr<DllHandle> SharedLibraryLoader::getDllHandle(const std::string& path)
{
    mutex_.writeLock();
    std::string name = path;
    // An empty path means the library already held, or LIBICONV_NAME while none is held; a null
    // LIBICONV_NAME becomes an empty path.
    if (name.empty()) name = heldPath_.empty() ? std::string(LIBICONV_NAME ? LIBICONV_NAME : "") : heldPath_;
    // The new handle is kept even when its open failed, so a later request for the same path gets
    // the same empty handle without opening again.
    if (!held_ || name != heldPath_) {
        heldPath_ = name;
        held_.reset();
        held_ = DllHandle::create(heldPath_);
    }
    boost::shared_ptr<DllHandle> result = held_;
    mutex_.unlock();
    return result;
}

ZIconv::ZIconv() : descriptor_(INVALID_ICONV_DESC)
{
    library_ = holder<SharedLibraryLoader>()->getDllHandle(std::string());
    preloadFuncAddreses();
}

ZIconv::~ZIconv()
{
    if (descriptor_ != INVALID_ICONV_DESC && close_->function) {
        if (close_->function(descriptor_) == 0) descriptor_ = INVALID_ICONV_DESC;
    }
    library_.reset();
}

void ZIconv::preloadFuncAddreses()
{
    open_ = holder<SharedLibraryFunction<OpenFn>>();
    convert_ = holder<SharedLibraryFunction<ConvertFn>>();
    close_ = holder<SharedLibraryFunction<CloseFn>>();
    error_ = holder<SharedLibraryFunction<ErrorFn>>();
    bind(open_, library_, "zticonv_open");
    bind(convert_, library_, "zticonv");
    bind(close_, library_, "zticonv_close");
    // No error entry point is bound, so get_error always answers -1.
    error_->function = nullptr;
}

bool ZIconv::open(const char* target, const char* source)
{
    // A descriptor that fails to close stays in place and is then overwritten by the new open.
    if (descriptor_ != INVALID_ICONV_DESC && close_->function) {
        if (close_->function(descriptor_) == 0) descriptor_ = INVALID_ICONV_DESC;
    }
    if (!open_->function) return false;
    descriptor_ = open_->function(target, source);
    return descriptor_ != INVALID_ICONV_DESC;
}

bool ZIconv::close()
{
    if (descriptor_ == INVALID_ICONV_DESC) return true;
    // Closing with nothing open succeeds; a failed close keeps the descriptor so the close can be
    // tried again.
    if (!close_->function) return false;
    if (close_->function(descriptor_) != 0) return false;
    descriptor_ = INVALID_ICONV_DESC;
    return true;
}

size_t ZIconv::zticonv(char** in, size_t* inLeft, char** out, size_t* outLeft)
{
    if (descriptor_ == INVALID_ICONV_DESC || !convert_->function) return static_cast<size_t>(-1);
    return convert_->function(descriptor_, in, inLeft, out, outLeft);
}

int ZIconv::get_error()
{
    return error_->function ? error_->function() : -1;
}

void* ZIconv::getFuncAddress(const char* name)
{
    if (!library_ || !library_->handle()) return nullptr;
    return zanto::tiny::dllSym(library_->handle(), name);
}

bool ZIconv::init(const std::string& name, const std::string& directory)
{
    std::string path;
    // The directory goes through normalizePath before the file name is appended, and the result
    // replaces any library the loader held.
    if (!directory.empty()) path = normalizePath(directory, true, false);
    path += name.empty() ? std::string(DEFAULT_LIBRARY_NAME) : name;
    boost::shared_ptr<DllHandle> library = holder<SharedLibraryLoader>()->getDllHandle(path);
    return library && library->handle() != nullptr;
}

} // namespace zanto::utils
