/*
 * Implements the shared part of every log stream. MutexRWGuard takes readMutex before writeMutex
 * and releases them in reverse, and every locked method below goes through it. The write path
 * counts the write, marks the stream modified, calls the destination's logToStream and then runs
 * rotate(0), which rotates by size limit or by schedule through the overridable remove, rename and
 * reopen steps. Each setter stores its value under both locks and then reports it through the
 * owner's StreamHooks. The base read methods lock and delegate to readFromStream, whose base
 * versions read nothing.
 */
#include "log/log_stream.h"

#include "utils/thread/zclock.h"
#include "utils/thread/ztime.h"

namespace zanto::log {

namespace {

// Seconds since 1970 as the 32-bit value that nextRotate is compared with.
unsigned nowSeconds()
{
    // The wall clock's seconds are cut to 32 bits to match the width of nextRotate.
    return static_cast<unsigned>(zanto::tiny::clockSource().wallClock().tv_sec);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Guard

LogStream::MutexRWGuard::MutexRWGuard(const LogStream* stream, GuardType type, bool lockNow)
    : stream(stream), type(type)
{
    // A null stream makes the guard do nothing, and lockNow false leaves locking to a later lock()
    // call.
    if (stream && lockNow) lock();
}

LogStream::MutexRWGuard::~MutexRWGuard()
{
    unlock();
}

void LogStream::MutexRWGuard::lock()
{
    // The locked flag turns a second lock() into a no-op, so the mutexes are taken at most once
    // per guard.
    if (!stream || locked) return;
    if (type & GUARD_READ) stream->readMutex.lock();
    if (type & GUARD_WRITE) stream->writeMutex.lock();
    locked = true;
}

void LogStream::MutexRWGuard::unlock()
{
    if (!stream || !locked) return;
    // Release runs in the reverse order of lock(), writeMutex first.
    if (type & GUARD_WRITE) stream->writeMutex.unlock();
    if (type & GUARD_READ) stream->readMutex.unlock();
    locked = false;
}

// ---------------------------------------------------------------------------------------------
// Construction and plain accessors

LogStream::LogStream(StreamOwner* log, const StreamParam& param)
    : ok(true), url(param.url), flags(param.flags), modified(false), owner(log),
      rotateCount(param.rotateCount), maxSize(param.maxSize), rotation(param.rotation), rotateMin(0),
      rotateHour(0), rotateDay(1), stamp(0), nextRotate(param.nextRotate)
{
    // These run after the member initialisers, so a rotateDay of 0 in param is ignored and the
    // initial 1 is kept.
    LogStream::setRotateMin(param.rotateMin);
    LogStream::setRotateHour(param.rotateHour);
    LogStream::setRotateDay(param.rotateDay);
}

LogStream::~LogStream() = default;

bool LogStream::isModified()
{
    MutexRWGuard guard(this, GUARD_READ);
    // exchange reads the mark and clears it in one atomic step, so two callers cannot both see the
    // same write.
    return modified.exchange(false);
}

IpConfig::ProtocolType LogStream::getProtocolType()
{
    MutexRWGuard guard(this, GUARD_READ);
    // The base reports no protocol, so getIpConfig on a base stream returns before touching the
    // URL.
    return IpConfig::ProtocolNone;
}

void LogStream::getIpConfig(std::vector<IpConfig>& out)
{
    MutexRWGuard guard(this, GUARD_READ);
    const IpConfig::ProtocolType type = getProtocolType();
    if (type == IpConfig::ProtocolNone) return;
    // A local copy is parsed and resolved, so the member url is left unchanged.
    zanto::utils::Url target(url);
    target.parse();
    if (target.getHost().empty()) return;
    const unsigned port = target.getPortNumber();
    target.resolve(false); // an unresolved host is reported with address 0
    out.emplace_back(type, target.isResolved() ? target.getIP() : 0, port);
}

void LogStream::setRotateDay(unsigned day)
{
    // With 0 ignored, rotateDay keeps its last non-zero value.
    if (day != 0) rotateDay = day;
}

// Without a time schedule nextRotate is "never", not 0: the manager's timer compares it with
// the clock and would otherwise rotate on every tick.
void LogStream::setRotateFlags(Rotation r)
{
    rotation = r;
    nextRotate = rotatesByTime(r) ? countNextRotateTime() : NEVER_ROTATE;
}

bool LogStream::prepareLine(const std::string& in, std::string& out)
{
    out = in;
    return true;
}

bool LogStream::readFromStream(std::string& line, unsigned long long index)
{
    (void)line;
    (void)index;
    // The base has no stored lines: every index is reported as unreadable.
    return false;
}

unsigned LogStream::readFromStream(char** lines, unsigned size, unsigned long long from,
                                   unsigned long long count)
{
    (void)lines;
    (void)size;
    (void)from;
    (void)count;
    // Zero lines are read by the base.
    return 0;
}

StreamHooks* LogStream::hooks() const
{
    // Null when there is no owner; the setters then skip the notification.
    return owner ? owner->getStreamHooks() : nullptr;
}

LogMan* LogStream::logMan() const
{
    return owner ? owner->getLogMan() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool LogStream::log(const std::string& text, long time)
{
    // readMutex first: the rotation check below needs it, and a thread holding writeMutex
    // must never wait for readMutex.
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    // The counter and the modified mark are both set before the write, so a failed write is still
    // counted and still marks the stream.
    ++stamp;
    modified = true;
    const bool written = logToStream(text, time);
    // Both mutexes are recursive, so rotate can take the locks again while this thread holds them.
    if (!(flags & FLAG_NO_AUTO_ROTATE)) rotate(0);
    return written;
}

bool LogStream::log(LogValue* value)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    ++stamp;
    modified = true;
    const bool written = logToStreamVal(value);
    if (!(flags & FLAG_NO_AUTO_ROTATE)) rotate(0);
    return written;
}

bool LogStream::logToStreamVal(LogValue* value)
{
    // A failed stream or a null value writes nothing and returns false before getText is called.
    if (!isOk() || !value) return false;
    const char* text = value->getText();
    if (!text) return false;
    // Time 0 asks the destination to stamp the line with the current time.
    const bool written = logToStream(text, 0);
    // The text is handed back through releaseText only after it has been written.
    value->releaseText(text);
    return written;
}

// ---------------------------------------------------------------------------------------------
// Rotation

unsigned LogStream::countNextRotateTime() const
{
    const time_t now = nowSeconds();
    using zanto::utils::Time;
    switch (rotation.load()) {
    case RotateHourly:
        return static_cast<unsigned>(Time::nextHour(now, rotateMin));
    case RotateDaily:
        return static_cast<unsigned>(Time::nextDay(now, rotateMin, rotateHour));
    case RotateWeekly:
        return static_cast<unsigned>(Time::nextWeek(now, rotateMin, rotateHour, rotateDay));
    case RotateMonthly:
        return static_cast<unsigned>(Time::nextMonth(now, rotateMin, rotateHour, rotateDay));
    default:
        // 0 means "not scheduled"; rotate treats a nextRotate of 0 on a timed stream as not yet
        // computed.
        return 0;
    }
}

void LogStream::countNextRotate()
{
    // A stream without a time schedule keeps its nextRotate unchanged.
    if (rotatesByTime(rotation)) setNextRotate(countNextRotateTime());
}

// The schedule (minute, hour, day) is never rewritten here: only nextRotate moves, and only
// for a stream that rotates by time.
bool LogStream::rotate(int force)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    const bool timed = rotatesByTime(rotation);
    // A timed stream whose instant was never computed gets one here, before the due check below
    // uses it.
    if (timed && nextRotate == 0) setNextRotate(countNextRotateTime());

    // A stream without a schedule is never due; it can only rotate when forced or by size.
    const unsigned now = timed ? nowSeconds() : 0;
    const bool due = timed && now >= nextRotate;
    const unsigned long long size = getCurrentSize();

    if (size == 0 && !(flags & FLAG_ROTATE_EMPTY)) {
        // An empty target that is due only moves its instant forward, so the next check does not
        // find it due again.
        if (due) setNextRotate(countNextRotateTime());
        return false;
    }
    const unsigned long long limit = maxSize;
    // A maxSize of 0 means no size limit. With maxSize 1000 and a size of 1200, the limit holds
    // and the stream rotates even when not forced and not due.
    if (!force && !(limit != 0 && size >= limit) && !due) return false;

    const unsigned count = rotateCount;
    // With no copies to keep, the target is cleared instead of rotated, and that counts as
    // rotated.
    const bool rotated = count > 0 ? rotateTargets(count) : (clear(), true);
    // Only timed streams get a new instant; size and forced rotations leave nextRotate alone on
    // other streams.
    if (timed) setNextRotate(countNextRotateTime());
    return rotated;
}

bool LogStream::rotateTargets(unsigned count)
{
    // The oldest copy goes first so that no rename lands on an existing file. With count 3: remove
    // 3, rename 2, 1 and 0 (each to the next number up), remove 0, reopen.
    remove(count);
    for (unsigned i = count; i-- > 0;)
        rename(i);
    remove(0);
    reopen();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Parameters

void LogStream::setFlags(unsigned value)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    flags = value;
    // Hooks run after the store and under both locks; shared_from_this needs the stream to be held
    // by a shared pointer.
    if (StreamHooks* h = hooks()) h->onStreamSetFlags(shared_from_this(), value);
}

void LogStream::setNextRotate(unsigned value)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    nextRotate = value;
    if (StreamHooks* h = hooks()) h->onStreamSetNextRotate(shared_from_this(), value);
}

void LogStream::setMaxSize(unsigned long long value)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    maxSize = value;
    if (StreamHooks* h = hooks()) h->onStreamSetMaxSize(shared_from_this(), value);
}

void LogStream::setRotateCount(unsigned value)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    rotateCount = value;
    if (StreamHooks* h = hooks()) h->onStreamSetRotateCount(shared_from_this(), value);
}

void LogStream::setUrl(const zanto::utils::Url& value)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    url = value;
    if (StreamHooks* h = hooks()) h->onStreamUrlChange(shared_from_this(), url);
}

void LogStream::setRFlags(Rotation r, unsigned min, unsigned hour, unsigned day)
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    // setRotateFlags computes nextRotate from the old minute, hour and day; the recount below
    // replaces it.
    setRotateFlags(r);
    setRotateMin(min);
    setRotateHour(hour);
    setRotateDay(day);
    // The next instant follows the new minute, hour and day, not the ones they replaced.
    if (rotatesByTime(r)) nextRotate = countNextRotateTime();
    if (StreamHooks* h = hooks())
        h->onStreamSetRFlags(shared_from_this(), getRotateFlags(), getRotateMin(), getRotateHour(),
                             getRotateDay());
}

void LogStream::disable()
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    // Only the disabled bit changes; every other flag is kept.
    flags |= FLAG_DISABLED;
}

void LogStream::enable()
{
    MutexRWGuard guard(this, GUARD_READ_WRITE);
    flags &= ~FLAG_DISABLED;
}

StreamParam LogStream::getStreamParam() const
{
    MutexRWGuard guard(this, GUARD_READ);
    return StreamParam(url, flags, rotateCount, rotation, maxSize, nextRotate, 0, 0, 1);
}

unsigned LogStream::getNextRotate() const
{
    MutexRWGuard guard(this, GUARD_READ);
    return nextRotate;
}

bool LogStream::urlMatches(const zanto::utils::Url& other) const
{
    MutexRWGuard guard(this, GUARD_READ);
    return url == other;
}

zanto::utils::Url LogStream::getUrl() const
{
    MutexRWGuard guard(this, GUARD_READ);
    return url;
}

// ---------------------------------------------------------------------------------------------
// Reading

bool LogStream::read(std::string& line, unsigned long long index)
{
    MutexRWGuard guard(this, GUARD_READ);
    return readFromStream(line, index);
}

unsigned LogStream::read(char** lines, unsigned size, unsigned long long from, unsigned long long count)
{
    // Null or zero-sized buffers return 0 without taking the lock.
    if (!lines || size == 0) return 0;
    MutexRWGuard guard(this, GUARD_READ);
    return readFromStream(lines, size, from, count);
}

} // namespace zanto::log
