// What a stream needs of the log that owns it and of that log's manager.
//
// Log derives from StreamOwner and LogMan from StreamHooks: streams are constructed with the
// owning Log* (converted to StreamOwner*), read the root of relative file paths through it,
// and report every change of their parameters to the manager's hooks. A stream may have no
// owner (tests, stand-alone use); it then reports nothing and takes paths as they are.
#pragma once

#include "log/log_params.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace zanto::log {

class LogMan;
class LogStream;

// The manager's notification hooks for stream parameter changes. Called with the stream's
// read and write locks held, on the thread that made the change.
class StreamHooks {
public:
    virtual void onStreamUrlChange(const boost::shared_ptr<LogStream>& stream,
                                   const zanto::utils::Url& url) = 0;
    virtual void onStreamSetFlags(const boost::shared_ptr<LogStream>& stream, unsigned flags) = 0;
    virtual void onStreamSetRFlags(const boost::shared_ptr<LogStream>& stream, Rotation rotation,
                                   unsigned rotateMin, unsigned rotateHour, unsigned rotateDay) = 0;
    virtual void onStreamSetNextRotate(const boost::shared_ptr<LogStream>& stream, unsigned nextRotate) = 0;
    virtual void onStreamSetMaxSize(const boost::shared_ptr<LogStream>& stream,
                                    unsigned long long maxSize) = 0;
    virtual void onStreamSetRotateCount(const boost::shared_ptr<LogStream>& stream, unsigned rotateCount) = 0;

protected:
    ~StreamHooks() = default;
};

// The owning log as its streams see it.
class StreamOwner {
public:
    // The log's name (its key in the manager).
    virtual std::string getName() const = 0;
    // The log's manager, null when it has none.
    virtual LogMan* getLogMan() const = 0;
    // The same manager as the receiver of stream notifications, null when it has none.
    virtual StreamHooks* getStreamHooks() const = 0;
    // Directory that relative file-stream paths are taken from (the manager's root).
    virtual std::string getRelativePathsRoot() const = 0;

protected:
    ~StreamOwner() = default;
};

} // namespace zanto::log
