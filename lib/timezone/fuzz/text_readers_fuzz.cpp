// libFuzzer target over the readers of outside texts: durations, ISO 8601 date-times, RFC 822
// dates and zones, INTERNALDATE and recurrence rules. The first byte picks the reader; the
// rest is the text, copied so that a reader that looks past its end is caught by the
// sanitizer. What a reader accepts must write back and read again to the same value.
#include "timezone/date_time.h"
#include "timezone/date_time_text.h"
#include "timezone/rrule.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace zanto::timezone;

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

void readSpan(const std::string& text)
{
    const ZTimeSpan span = ZTimeSpan::fromIsoString(text);
    if (!span.isNull()) check(ZTimeSpan::fromIsoString(span.toIsoString()) == span);
}

void readIso(const char* data, size_t size)
{
    // Sized read: a heap copy without terminator.
    std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
    std::memcpy(exact.get(), data, size);
    int64_t first, last;
    bool isDate;
    ZTimeSpan offset;
    if (ZDateTime::parseIsoString(std::string_view(exact.get(), size), first, last, isDate, &offset)) {
        check(first <= last);
        const ZDateTime value = ZDateTime::from64(first);
        const std::string written = value.toIsoString(1);
        if (!written.empty()) {
            int64_t again, againLast;
            bool againDate;
            check(ZDateTime::parseIsoString(written, again, againLast, againDate, nullptr));
            check(again == first);
        }
    }
}

void readRule(const std::string& text)
{
    RRule rule;
    rule.setRRule(text);
    const std::string written = rule.getRRule();
    (void)rule.getSimpleRRule();
    if (!rule.isValid()) return;
    // Limits written outside the years 1900..9999 write as empty texts and do not read back.
    const bool writable = (rule.until.isNull() || !rule.until.toIsoString(0).empty()) &&
                          (rule.xUntil.isNull() || !rule.xUntil.toIsoString(0).empty());
    RRule again;
    again.setRRule(written);
    check(!writable || again.getRRule() == written);
    if (rule.freq > TM_HOUR) return; // finer rules may search millions of periods before they give up
    const ZDateTime start(15, 6, 2021, 10, 30, 0);
    int n = 0;
    ZDateTime previous = ZDateTime::null;
    for (RRule::iterator it = rule.begin(start, false); it != rule.end() && n < 20; ++it, ++n) {
        check(previous.isNull() || *it > previous);
        previous = *it;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    const std::string terminated(text, length); // may hold zeros: readers stop at the first
    switch (data[0] % 6) {
    case 0:
        readSpan(terminated);
        break;
    case 1:
        readIso(text, length);
        break;
    case 2:
        (void)parseRFC822Timezone(terminated.c_str());
        break;
    case 3: {
        int64_t out;
        (void)parseRFC822Date64(terminated.c_str(), &out);
        break;
    }
    case 4: {
        long out;
        (void)parseInternaldate(terminated.c_str(), &out);
        break;
    }
    default:
        readRule(terminated);
        break;
    }
    return 0;
}
