// The small value types that the named logs, the log manager and the output streams pass
// between them: a stream's parameters with its flags word and rotation schedule, a log's
// parameters, event descriptions, a network stream's endpoint and its change callback.
#pragma once

#include "utils/net/url.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zanto::log {

// Flags word of a stream. Bits not listed are stored and passed on unchanged.
constexpr unsigned FLAG_SEE_REPEATS = 0x00010000;      // every repetition as its own line, no summaries
constexpr unsigned FLAG_DISABLED = 0x00020000;         // logs skip the stream
constexpr unsigned FLAG_NO_AUTO_ROTATE = 0x00040000;   // rotates only when told to
constexpr unsigned FLAG_ROTATE_EMPTY = 0x00080000;     // an empty stream rotates too
constexpr unsigned FLAG_APPEND = 0x01000000;           // keep what the file holds
constexpr unsigned FLAG_TIMESTAMP = 0x02000000;        // local time stamp before each line
constexpr unsigned FLAG_NEWLINE = 0x04000000;          // line end after a message without one
constexpr unsigned FLAG_THREAD_ID = 0x08000000;        // "[%zu]" writer identity before each line
constexpr unsigned FLAG_NO_BRACKET_STAMP = 0x20000000; // no stamp on text that starts with '['
constexpr unsigned FLAG_CREATE_DIRS = 0x40000000;      // create missing parent directories

// Time schedule of rotation. Any other value behaves as RotateNone.
enum Rotation : uint32_t {
    RotateNone = 0,
    RotateHourly = 1,  // every hour at rotateMin
    RotateDaily = 2,   // every day at rotateHour:rotateMin
    RotateWeekly = 3,  // on weekday rotateDay (Monday 1 .. Sunday 7)
    RotateMonthly = 4, // on day rotateDay of the month
};

// True for the four schedules that rotate by time.
inline bool rotatesByTime(Rotation r)
{
    return r >= RotateHourly && r <= RotateMonthly;
}

// nextRotate value that the unsigned comparison with the clock never reaches.
constexpr unsigned NEVER_ROTATE = 0xFFFFFFFFu;

// The parameters of one output stream of a log. A rotateDay of 0 is stored as 1, here and in
// every copy.
class StreamParam {
public:
    StreamParam(const zanto::utils::Url& url, unsigned flags, unsigned rotateCount, Rotation rotation,
                unsigned long long maxSize, unsigned nextRotate, unsigned rotateMin, unsigned rotateHour,
                unsigned rotateDay);
    StreamParam(const StreamParam& other);
    StreamParam& operator=(const StreamParam& other);

    zanto::utils::Url url;      // where the stream writes; the scheme selects the stream kind
    unsigned flags;             // FLAG_* bits
    unsigned rotateCount;       // rotated copies kept; 0 = a rotation empties the stream
    Rotation rotation;          // time schedule
    unsigned long long maxSize; // size that triggers rotation; 0 = no limit
    unsigned nextRotate;        // Unix time of the next scheduled rotation; 0 = compute it
    unsigned rotateMin;
    unsigned rotateHour;
    unsigned rotateDay; // weekday for weekly, day of month for monthly; never 0
};

// The parameters of a log: how many event identifiers get an enable bit.
class LogParam {
public:
    explicit LogParam(unsigned eventCount) : eventCount(eventCount) {}
    unsigned eventCount;
};

// Enable bits for every event identifier 0..255.
class DefaultLogParam : public LogParam {
public:
    DefaultLogParam() : LogParam(256) {}
};

// An event that a program registers in a log.
class EventParam {
public:
    EventParam() : id(0), parent(0) {}
    EventParam(const std::string& name, const std::string& description, unsigned id, unsigned parent)
        : name(name), description(description), id(id), parent(parent)
    {
    }

    std::string name; // written as "{name} " in front of the event's messages
    std::string description;
    unsigned id;     // 1..255
    unsigned parent; // 0 = none; stored and handed on only
};

// What a log keeps per registered event.
struct EventDesc {
    std::string name;
    std::string description;
    unsigned id = 0;
    unsigned parent = 0;
    bool enabled = false;
};

// The remote endpoint of a network stream.
class IpConfig {
public:
    enum ProtocolType : uint32_t {
        ProtocolNone = 0, // file and standard-error streams
        ProtocolTcp = 1,  // mail stream
        ProtocolUdp = 2,  // syslog, RADIUS and plain UDP streams
    };

    IpConfig() : ip(0), port(0), protocolType(ProtocolTcp) {}
    IpConfig(ProtocolType type, unsigned ip, unsigned port) : ip(ip), port(port), protocolType(type) {}

    unsigned ip; // IPv4 address, host byte order
    unsigned port;
    ProtocolType protocolType;
};

// Implemented by a host that wants to learn when the network streams' endpoints change.
// The framework borrows callbacks and never deletes them.
class IpConfigCallback {
public:
    virtual void ipConfigChanged(const std::vector<IpConfig>& oldList,
                                 const std::vector<IpConfig>& newList) = 0;

protected:
    ~IpConfigCallback() = default;
};

} // namespace zanto::log
