// The stream of the "smtp" scheme: every message becomes one mail, sent over its own SMTP
// connection to the manager's mail server (read once at construction). The recipient is the
// stream URL's user and host. It keeps no lines and has no size.
#pragma once

#include "log/log_stream.h"
#include "utils/thread/zmutex.h"

#include <string>

namespace zanto::log {

class LSSmtp : public LogStream {
public:
    LSSmtp(StreamOwner* log, const StreamParam& param);

    IpConfig::ProtocolType getProtocolType() override { return IpConfig::ProtocolTcp; }
    // True when the server accepted the mail; false when the server cannot be resolved or
    // reached, an address is unsafe, or the server refused any step. Nothing is thrown.
    bool logToStream(const std::string& text, long time) override;

private:
    zanto::tiny::ZMutex mutex; // one mail at a time
    std::string smtpUser;
    std::string smtpPassword;
    std::string server;     // host:port
    std::string serverHost; // the name the server's certificate must carry
    std::string sender;
    std::string recipient;
};

} // namespace zanto::log
