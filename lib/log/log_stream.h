// The abstract output of a named log: one destination chosen by the scheme of its URL.
// The base owns what every destination shares: the parameters, the two locks, the write
// path with its rotation check, rotation by size and by time, reading lines by number and
// the line and date searches run on a stream. Streams are always owned by shared pointers.
//
// Locks: readMutex guards the parameters and all reading, writeMutex guards writing. A
// thread that holds both took readMutex first; writers, rotation, clear and the setters take
// both, readers only readMutex. Both are recursive.
#pragma once

#include "log/filter_rule.h"
#include "log/log_params.h"
#include "log/log_value.h"
#include "log/stream_owner.h"
#include "utils/net/url.h"
#include "utils/stream/date_time.h"
#include "utils/thread/zmutex.h"

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace zanto::log {

// The line number that means "no line" (all bits set); Log::notFound has the same value.
constexpr unsigned long long LINE_NOT_FOUND = ~0ULL;

class LogStream : public boost::enable_shared_from_this<LogStream> {
public:
    enum GuardType {
        GUARD_READ = 1,       // readMutex
        GUARD_WRITE = 2,      // writeMutex
        GUARD_READ_WRITE = 3, // readMutex, then writeMutex; released in reverse order
    };

    // Holds the locks of one type on a stream for a scope.
    class MutexRWGuard {
    public:
        MutexRWGuard(const LogStream* stream, GuardType type, bool lockNow = true);
        virtual ~MutexRWGuard();
        MutexRWGuard(const MutexRWGuard&) = delete;
        MutexRWGuard& operator=(const MutexRWGuard&) = delete;

        virtual void lock();
        void unlock();

    private:
        const LogStream* stream;
        GuardType type;
        bool locked = false;
    };

    // log: the owning log, may be null.
    LogStream(StreamOwner* log, const StreamParam& param);
    virtual ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // --- Overridable operations ---
    // Non-zero when lines can be read back.
    virtual unsigned readableLines() const { return 0; }
    // Writes since construction.
    virtual unsigned getStamp() const { return stamp; }
    // Whether a write happened since the last call; clears the mark.
    virtual bool isModified();
    virtual unsigned long long countLines() const { return 0; }
    virtual unsigned getFlags() const { return flags; }
    virtual Rotation getRotateFlags() const { return rotation; }
    virtual unsigned getRotateCount() const { return rotateCount; }
    virtual unsigned getRotateMin() const { return rotateMin; }
    virtual unsigned getRotateHour() const { return rotateHour; }
    virtual unsigned getRotateDay() const { return rotateDay; }
    virtual unsigned long long getMaxSize() const { return maxSize; }
    // Appends the stream's network endpoint, if it has one.
    virtual void getIpConfig(std::vector<IpConfig>& out);
    virtual IpConfig::ProtocolType getProtocolType();
    // Empties the target; true when done.
    virtual bool clear() { return true; }
    // Stores a new schedule (nextRotate from the minute, hour and day still in force) and
    // tells the manager.
    virtual void setRFlags(Rotation r, unsigned min, unsigned hour, unsigned day);
    virtual bool isOk() const { return ok; }
    virtual unsigned long long getCurrentSize() { return 0; }
    virtual void setRotateMin(unsigned min) { rotateMin = min; }
    virtual void setRotateHour(unsigned hour) { rotateHour = hour; }
    // A day of 0 is ignored.
    virtual void setRotateDay(unsigned day);
    // Stores the schedule and the next instant it gives.
    virtual void setRotateFlags(Rotation r);
    // Writes one message (time: seconds since 1970, 0 = now); false when it was not written.
    virtual bool logToStream(const std::string& text, long time) = 0;
    virtual bool logToStreamVal(LogValue* value);
    // Line index of the stream; false when there is no such line.
    virtual bool readFromStream(std::string& line, unsigned long long index);
    // Reads up to count lines from `from` into lines (each buffer holds size bytes).
    virtual unsigned readFromStream(char** lines, unsigned size, unsigned long long from,
                                    unsigned long long count);
    // Rotation steps: delete copy n, move copy n to n + 1, open a fresh target.
    virtual void remove(unsigned index) { (void)index; }
    virtual void rename(unsigned index) { (void)index; }
    virtual void reopen() {}
    // out = in; kept for destinations that rewrite lines.
    virtual bool prepareLine(const std::string& in, std::string& out);

    // --- Writing (the log calls these for each of its streams) ---
    // Counts the write, marks the stream modified, writes and, unless FLAG_NO_AUTO_ROTATE,
    // runs the rotation check. The result is the write's.
    bool log(const std::string& text, long time);
    bool log(LogValue* value);

    // Rotates when forced (non-zero), when the size limit is reached or the scheduled
    // instant has passed; an empty target never rotates unless FLAG_ROTATE_EMPTY is set.
    bool rotate(int force);

    // --- Parameters: each setter stores under both locks and tells the manager ---
    void setFlags(unsigned flags);
    void setNextRotate(unsigned nextRotate);
    void setMaxSize(unsigned long long maxSize);
    void setRotateCount(unsigned rotateCount);
    // Replaces the URL; does not reopen the target.
    void setUrl(const zanto::utils::Url& url);
    void disable();
    void enable();
    bool disabled() const { return (flags & FLAG_DISABLED) != 0; }
    bool enabled() const { return !disabled(); }
    // The parameters with minute 0, hour 0 and day 1.
    StreamParam getStreamParam() const;
    unsigned getNextRotate() const;
    // Sets nextRotate from the schedule when there is one.
    void countNextRotate();
    // Next scheduled instant from now; 0 without a time schedule.
    unsigned countNextRotateTime() const;
    bool urlMatches(const zanto::utils::Url& url) const;
    // A copy of the URL.
    zanto::utils::Url getUrl() const;
    // The owning log, null when there is none.
    StreamOwner* getLog() const { return owner; }
    // The owning log's manager, null when there is none.
    LogMan* logMan() const;

    // --- Reading ---
    bool read(std::string& line, unsigned long long index);
    bool readFromStream_lock(std::string& line, unsigned long long index) { return read(line, index); }
    unsigned read(char** lines, unsigned size, unsigned long long from, unsigned long long count);

    // --- Searches; LINE_NOT_FOUND when no line qualifies ---
    // Walks from `from` one line at a time to the first line the rule accepts. `to` (all ones:
    // no limit) bounds the walk; progress returning false stops it.
    unsigned long long search(FilterRule& rule, unsigned long long from, SearchDirection dir,
                              bool (*progress)(unsigned long long, void*), void* data, unsigned long long to);
    // The line whose stamp equals date: the first such line forward, the last backward.
    unsigned long long searchDate(zanto::utils::DateTime& date, unsigned long long from, SearchDirection dir);
    // As searchDate from the first or last line, but without an exact match the nearest line
    // after (forward) or before (backward) the date.
    unsigned long long goToDate(zanto::utils::DateTime& date, SearchDirection dir);
    // The first line from the date `from` on that the rule accepts, up to the date `to`.
    unsigned long long searchRange(FilterRule& rule, zanto::utils::DateTime& from, zanto::utils::DateTime& to,
                                   SearchDirection dir);

protected:
    // Rotation step: keeps count copies (remove count, rename count-1 .. 0, remove 0, reopen).
    // True when the targets were rotated; a destination shared with other processes may
    // find that another one rotated them already.
    virtual bool rotateTargets(unsigned count);

    // Reads line index and its stamp under readMutex; false when unreadable or unstamped.
    bool readStamp(unsigned long long index, zanto::utils::DateTime& out);
    // Bisection shared by searchDate and goToDate; lo and hi are left where it ended.
    unsigned long long bisectDate(zanto::utils::DateTime& date, unsigned long long from, SearchDirection dir,
                                  unsigned long long& lo, unsigned long long& hi);

    std::atomic<bool> ok;
    zanto::utils::Url url; // under readMutex
    std::atomic<unsigned> flags;
    std::atomic<bool> modified;
    StreamOwner* owner;
    std::atomic<unsigned> rotateCount;
    std::atomic<unsigned long long> maxSize;
    std::atomic<Rotation> rotation;
    std::atomic<unsigned> rotateMin;
    std::atomic<unsigned> rotateHour;
    std::atomic<unsigned> rotateDay;
    std::atomic<unsigned> stamp;
    std::atomic<unsigned> nextRotate;
    mutable zanto::tiny::ZMutex readMutex;
    mutable zanto::tiny::ZMutex writeMutex;

private:
    // The manager's hooks, or null when the stream has no owner or the owner no manager.
    StreamHooks* hooks() const;
};

} // namespace zanto::log
