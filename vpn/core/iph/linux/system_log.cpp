/*
 * All calls share one lazily built SystemLog: call_once opens the log exactly once even when
 * threads race, each write goes out at INFO with an optional label, and the destructor closes it.
 */
#include "core/iph/linux/system_log.h"

#include <mutex>
#include <syslog.h>

namespace iph::syslog {
namespace {

class SystemLog {
public:
    void open()
    {
        std::call_once(opened_, [] {
            ::openlog("tunnelsvc", LOG_PID, LOG_LOCAL1);
            ::setlogmask(LOG_UPTO(LOG_INFO));
        });
    }
    // label null: the text alone.
    void write(const char* label, const char* text)
    {
        open();
        if (label == nullptr)
            ::syslog(LOG_INFO, "%s", text);
        else
            ::syslog(LOG_INFO, "%s: %s", label, text);
    }
    ~SystemLog() { ::closelog(); }

private:
    std::once_flag opened_;
};

SystemLog& systemLog()
{
    // Built on first use, it is destroyed after any static whose constructor called open.
    static SystemLog log;
    return log;
}

} // namespace

void open()
{
    systemLog().open();
}

void line(const std::string& text)
{
    systemLog().write(nullptr, text.c_str());
}

void labelled(const char* label, const std::string& text)
{
    systemLog().write(label, text.c_str());
}

} // namespace iph::syslog
