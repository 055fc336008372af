// The stream of the "stderr" scheme: each message goes to the process's standard error
// with the same optional prefixes as a log file (stamp of the current local time, the
// process id). It keeps nothing: no lines to read, no size, no rotation.
#pragma once

#include "log/log_stream.h"
#include "utils/thread/zmutex.h"

namespace zanto::log {

class LSStdErr : public LogStream {
public:
    LSStdErr(StreamOwner* log, const StreamParam& param);

    unsigned readableLines() const override { return 0; }
    IpConfig::ProtocolType getProtocolType() override { return IpConfig::ProtocolNone; }
    // Always true; the time argument is not used.
    bool logToStream(const std::string& text, long time) override;

private:
    zanto::tiny::ZMutex mutex;
    bool newline;
    bool timestamp;
    bool threadId;
    bool noBracketStamp;
};

} // namespace zanto::log
