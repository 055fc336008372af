// The settings store a host program may give the log manager: it answers the stored global
// options, streams and events, and records every change the manager reports. The logging
// library has no store of its own.
#pragma once

#include "log/log_params.h"

#include <string>
#include <vector>

namespace zanto::log {

struct LogCfgGlobal {
    std::string relativePathsRoot;
    std::string smtpFrom;
    std::string smtpHost; // URL text
};

// The fields of a StreamParam with the log's name and the URL as text.
struct LogCfgStream {
    std::string logName;
    std::string url;
    unsigned flags = 0;
    unsigned rotateCount = 0;
    Rotation rotation = RotateNone;
    unsigned long long maxSize = 0;
    unsigned nextRotate = 0;
    unsigned rotateMin = 0;
    unsigned rotateHour = 0;
    unsigned rotateDay = 1;
};

struct LogCfgEvent {
    std::string logName;
    std::string eventName;
    bool enabled = false;
};

class LogCfgStore {
public:
    virtual ~LogCfgStore() = default;

    virtual bool getEvents(std::vector<LogCfgEvent>& out) = 0;
    virtual void addEvent(const LogCfgEvent& event) = 0;
    virtual void setEvent(const LogCfgEvent& event) = 0;
    virtual void setFlags(const std::string& logName, const std::string& url, unsigned flags) = 0;
    virtual void setRotateCount(const std::string& logName, const std::string& url,
                                unsigned count) = 0;
    virtual void setMaxSize(const std::string& logName, const std::string& url,
                            unsigned long long maxSize) = 0;
    virtual void setRotation(const std::string& logName, const std::string& url, Rotation rotation,
                             unsigned rotateMin, unsigned rotateHour, unsigned rotateDay) = 0;
    virtual void addStream(const std::string& logName, const std::string& url, unsigned flags,
                           unsigned long long maxSize, Rotation rotation, unsigned rotateCount,
                           unsigned rotateMin, unsigned rotateHour, unsigned rotateDay) = 0;
    virtual void delStream(const std::string& logName, const std::string& url) = 0;
    virtual bool getGlobalOptions(LogCfgGlobal& out) = 0;
    virtual bool getStreams(std::vector<LogCfgStream>& out) = 0;
    virtual bool load() = 0;
    virtual void delLog(const std::string& logName) = 0;
};

} // namespace zanto::log
