/*
 * The constructor takes its three steps in order and stops at the first that fails, keeping the
 * step and errno text in error_. bound_ is set only after the bind succeeds, so the destructor
 * undoes only a mount this object made.
 */
#include "private_resolv_conf.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace zt::test {

namespace {

const char* const kResolvConf = "/etc/resolv.conf";

std::string failure(const std::string& step)
{
    return step + ": " + std::strerror(errno);
}

}  // namespace

PrivateResolvConf::PrivateResolvConf(const std::string& file)
{
    // Nothing is bound unless the namespace is really private.
    if (::unshare(CLONE_NEWNS) != 0) {
        error_ = failure("unshare");
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = failure("mount private");
    } else if (::mount(file.c_str(), kResolvConf, nullptr, MS_BIND, nullptr) != 0) {
        error_ = failure("bind " + file + " over " + kResolvConf);
    } else {
        bound_ = true;
    }
}

PrivateResolvConf::~PrivateResolvConf()
{
    // MNT_DETACH detaches the bind lazily, so files still open through it do not make the unmount
    // fail.
    if (bound_) ::umount2(kResolvConf, MNT_DETACH);
}

}  // namespace zt::test
