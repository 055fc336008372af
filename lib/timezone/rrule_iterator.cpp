// Expansion of a recurrence rule, one period (the frequency's calendar field) at a time:
//   1. the seed (the last occurrence handed out, or the start) moves on by the interval;
//   2. each non-empty BY list, month to second, expands the candidates within its parent
//      field or filters them;
//   3. the batch is sorted and cut by BYSETPOS, then by COUNT and UNTIL.
// A period without occurrences moves the seed on; the search gives up eight years on.
#include "timezone/rrule.h"

#include <algorithm>

namespace zanto::timezone {

namespace {

constexpr int maxInterval = 1024;
constexpr int searchYears = 8;
// A week that lies inside its calendar year whatever the week start.
constexpr int midYearWeek = 26;

const CalendarTypes periodFieldOf[7] = {CT_YEAR, CT_MONTH,  CT_WEEKNO, CT_MONTHDAY,
                                        CT_HOUR, CT_MINUTE, CT_SECOND};

CalendarTypes field(int index)
{
    return static_cast<CalendarTypes>(index);
}

bool sameInstantOrder(const ZDateTime& a, const ZDateTime& b)
{
    return a < b;
}

} // namespace

RRule::iterator::iterator(const RRule* rule, const ZDateTime& start, bool includeStart) : rule_(rule)
{
    batch_.push_back(start);
    if (rule_ != nullptr && rule_->freq == TM_MONTH) {
        const bool noLists = std::all_of(rule_->byLists.begin(), rule_->byLists.end(),
                                         [](const std::vector<int32_t>& list) { return list.empty(); });
        if (noLists) anchorDay_ = start.getDay();
    }
    ++*this;
    if (includeStart && rule_ != nullptr) {
        if (batch_.empty() || batch_.front() != start) {
            batch_.push_back(start);
            std::stable_sort(batch_.begin(), batch_.end(), sameInstantOrder);
            delivered_ += 1;
        }
    }
    if (batch_.empty() && delivered_ < 1) goToEnd();
}

void RRule::iterator::goToEnd()
{
    batch_.clear();
    index_ = 0;
    delivered_ = 1;
}

const ZDateTime& RRule::iterator::operator*() const
{
    if (index_ < 0 || static_cast<size_t>(index_) >= batch_.size()) return ZDateTime::null;
    return batch_[index_];
}

RRule::iterator& RRule::iterator::operator++()
{
    if (rule_ == nullptr) return *this;
    if (!rule_->valid) {
        goToEnd();
        return *this;
    }
    if (atEnd()) return *this;
    if (rule_->interval < 1 || rule_->interval > maxInterval || rule_->freq < TM_YEAR ||
        rule_->freq > TM_SECOND) {
        goToEnd();
        return *this;
    }
    ++index_;
    if (static_cast<size_t>(index_) < batch_.size()) return *this;
    nextBatch();
    return *this;
}

RRule::iterator RRule::iterator::operator++(int)
{
    iterator before(*this);
    ++*this;
    return before;
}

RRule::iterator& RRule::iterator::operator+=(int n)
{
    for (int i = 0; i < n; ++i)
        ++*this;
    return *this;
}

bool RRule::iterator::operator==(const iterator& other) const
{
    if (atEnd() && other.atEnd()) return true;
    return delivered_ == other.delivered_ && index_ == other.index_ && (batch_.empty() || **this == *other);
}

int RRule::iterator::periodWeek(const ZDateTime& d) const
{
    const ZDateTime::DayOfWeek ws = static_cast<ZDateTime::DayOfWeek>(rule_->wkst);
    const int week = d.getWeekNumber(ws);
    const int month = d.getMonth();
    if (month == 1 && week > 50) return 0;
    if (month == 12 && week == 1) return (d - ZTimeSpan::fromSecondCount(7 * 86400)).getWeekNumber(ws) + 1;
    return week;
}

int RRule::iterator::weekYear(const ZDateTime& d) const
{
    const int week = d.getWeekNumber(static_cast<ZDateTime::DayOfWeek>(rule_->wkst));
    const int month = d.getMonth();
    if (month == 1 && week > 50) return d.getYear() - 1;
    if (month == 12 && week == 1) return d.getYear() + 1;
    return d.getYear();
}

int RRule::iterator::parentField(int s) const
{
    int i = s - 1;
    while (rule_->byLists[i].empty() && rule_->freq < getTimeMeasure(field(i)) && i > 0)
        --i;
    return i;
}

int RRule::iterator::emptyRange(CalendarTypes t) const
{
    if (rule_ == nullptr || t < CT_MONTH || t > CT_SECOND) return -1;
    const TimeMeasures above = getTimeMeasure(t << 1);
    if (above < rule_->freq) return -1;
    const int i = parentField(t);
    if (getTimeMeasure(field(i)) > above) return -1;
    return i;
}

void RRule::iterator::expandByDay(int parent, std::vector<ZDateTime>& batch) const
{
    const ZDateTime::DayOfWeek ws = static_cast<ZDateTime::DayOfWeek>(rule_->wkst);
    const CalendarTypes parentType = field(parent);
    std::vector<ZDateTime> expanded;
    for (const ZDateTime& candidate : batch) {
        int firstWeek;
        int lastWeek;
        if (parentType == CT_WEEKNO) {
            // Counted within the candidate's own year, like the period itself: a January
            // day of last year's final week is week 0, a December day of next year's week 1
            // is the week after this year's last.
            firstWeek = lastWeek = periodWeek(candidate);
        } else if (parentType == CT_MONTH) {
            ZDateTime day = candidate;
            day.setItem(CT_MONTHDAY, 1, ws);
            firstWeek = periodWeek(day);
            day.setItem(CT_MONTHDAY, candidate.getItemCount(CT_MONTH, TM_DAY, ws), ws);
            lastWeek = periodWeek(day);
        } else {
            // Week 0 and the week after the last hold the days of the year that belong to
            // the neighbouring years' weeks; the year test below keeps only this year's.
            firstWeek = 0;
            lastWeek = candidate.getItemCount(CT_YEAR, TM_WEEK, ws) + 1;
        }
        const int parentValue = candidate.getItem(parentType, ws);
        for (int32_t entry : rule_->byLists[CT_WEEKDAY]) {
            const int ordinal = entry >> 8;
            const int weekday = entry & 0xFF;
            std::vector<ZDateTime> kept;
            for (int w = firstWeek; w <= lastWeek; ++w) {
                ZDateTime copy = candidate;
                copy.setItem(CT_WEEKNO, w, ws);
                copy.setItem(CT_WEEKDAY, weekday, ws);
                if (!copy.isNull() && copy.getItem(parentType, ws) == parentValue) kept.push_back(copy);
            }
            if (ordinal == 0) {
                expanded.insert(expanded.end(), kept.begin(), kept.end());
                continue;
            }
            const int n = static_cast<int>(kept.size());
            const int position = ordinal < 0 ? ordinal + n + 1 : ordinal;
            if (position >= 1 && position <= n) expanded.push_back(kept[position - 1]);
        }
    }
    batch.swap(expanded);
}

bool RRule::iterator::expandList(int s, int parent, std::vector<ZDateTime>& batch) const
{
    if (s == CT_WEEKDAY) {
        expandByDay(parent, batch);
        return true;
    }
    const ZDateTime::DayOfWeek ws = static_cast<ZDateTime::DayOfWeek>(rule_->wkst);
    const CalendarTypes type = field(s);
    const CalendarTypes above = type << 1;
    const TimeMeasures unit = getTimeMeasure(type);
    const bool timeField = type == CT_HOUR || type == CT_MINUTE || type == CT_SECOND;

    // Adds the copy of base with field s set to v, v counted from the end when negative.
    auto apply = [&](const ZDateTime& base, int32_t v, bool allowZero, std::vector<ZDateTime>& out) {
        const int count = base.getItemCount(above, unit, ws);
        int64_t value = v;
        if (value < 0) value += count + 1;
        if (value > count || !(value > 0 || (allowZero && value >= 0))) return;
        ZDateTime copy = base;
        copy.setItem(type, static_cast<int>(value), ws);
        if (!copy.isNull()) out.push_back(copy);
    };

    std::vector<ZDateTime> expanded;
    for (const ZDateTime& candidate : batch) {
        if (parent >= above) {
            for (int32_t v : rule_->byLists[s])
                apply(candidate, v, timeField, expanded);
            continue;
        }
        // The parent is coarser than the field above: walk every value of that field too.
        const int values = candidate.getItemCount(field(parent), getTimeMeasure(field(parent) >> 1), ws);
        for (int m = 1; m <= values; ++m) {
            ZDateTime inner = candidate;
            inner.setItem(above, m, ws);
            if (inner.isNull()) continue;
            for (int32_t v : rule_->byLists[s])
                apply(inner, v, false, expanded);
        }
    }
    batch.swap(expanded);
    return true;
}

void RRule::iterator::filterList(int s, std::vector<ZDateTime>& batch) const
{
    const ZDateTime::DayOfWeek ws = static_cast<ZDateTime::DayOfWeek>(rule_->wkst);
    const CalendarTypes type = field(s);
    const std::vector<int32_t>& values = rule_->byLists[s];
    const bool weekInMonth =
        type == CT_WEEKNO && (rule_->freq == TM_MONTH || !rule_->byLists[CT_MONTH].empty());

    auto matches = [&](const ZDateTime& candidate) {
        for (int32_t v : values) {
            if (type == CT_WEEKDAY) {
                // Entries with an ordinal never match in a filter.
                if (v >= 0 && v <= 255 && v == candidate.getDayOfWeek()) return true;
                continue;
            }
            if (weekInMonth) {
                ZDateTime moved = candidate;
                moved.setItem(CT_WEEKNO, v, ws);
                if (!moved.isNull() && moved.getMonth() == candidate.getMonth() &&
                    moved.getYear() == candidate.getYear())
                    return true;
                continue;
            }
            int64_t wanted = v;
            if (wanted < 0) wanted += candidate.getItemCount(type << 1, getTimeMeasure(type), ws) + 1;
            // Days of the year are numbered from 1 in rules, from 0 by getItem.
            const int actual =
                type == CT_YEARDAY ? candidate.getDayOfYear() + 1 : candidate.getItem(type, ws);
            if (actual == wanted) return true;
        }
        return false;
    };
    batch.erase(std::remove_if(batch.begin(), batch.end(), [&](const ZDateTime& d) { return !matches(d); }),
                batch.end());
}

void RRule::iterator::nextBatch()
{
    const RRule& rule = *rule_;
    const ZDateTime::DayOfWeek ws = static_cast<ZDateTime::DayOfWeek>(rule.wkst);
    const CalendarTypes periodField = periodFieldOf[rule.freq];
    const bool weekNumbersInYearOrMonth =
        !rule.byLists[CT_WEEKNO].empty() && (rule.freq == TM_YEAR || rule.freq == TM_MONTH);
    // A yearly rule whose week numbers expand walks week-years: a year's week 1 may begin in
    // the December before it, its last week may end in the January after it.
    const bool weekYears = rule.freq == TM_YEAR && !rule.byLists[CT_WEEKNO].empty() && rule.byLists[CT_MONTH].empty();

    ZDateTime seed = batch_.empty() ? ZDateTime::null : batch_.back();
    batch_.clear();
    index_ = 0;
    const int searchLimit = seed.getYear() + searchYears;

    while (true) {
        std::vector<ZDateTime> batch{seed};
        ZDateTime& element = batch.front();
        bool dropped = false;
        if (delivered_ != -1) {
            const int p = rule.freq == TM_WEEK ? periodWeek(seed)
                          : weekYears           ? weekYear(seed)
                                                : seed.getItem(periodField, ws);
            const int q = p + rule.interval;
            ZDateTime fixed = seed;
            fixed.setGmtOffset(seed.gmtOffset());
            fixed.setItem(periodField, q, ws);
            element.setItem(periodField, q, ws);
            if (element.isNull()) {
                goToEnd();
                return;
            }
            if (dstCarry_ < 0) {
                element += ZTimeSpan::fromSecondCount(dstCarry_);
                dstCarry_ = 0;
            }
            if (fixed == element) dstCarry_ = (fixed.gmtOffset() - element.gmtOffset()).toSecondCount();
            if (anchorDay_ != 0 && element.getDay() != anchorDay_) {
                if (element.getItemCount(CT_MONTH, TM_DAY, ws) < anchorDay_)
                    dropped = true;
                else
                    element.setItem(CT_MONTHDAY, anchorDay_, ws);
            }
        }
        if (weekYears) {
            // The element stands mid-year in the week-year being expanded (the start's own in
            // the first batch), so week numbers are counted in that year and an empty
            // period's seed names it.
            const int year = delivered_ == -1 ? weekYear(seed) : element.getYear();
            element.setItem(CT_YEAR, year, ws);
            element.setItem(CT_WEEKNO, midYearWeek, ws);
            element.setItem(CT_WEEKDAY, seed.getDayOfWeek(), ws);
        } else if (weekNumbersInYearOrMonth && !dropped) {
            // The seed's weekday, found in the same week, may lie across the period's edge:
            // a week earlier or later keeps it inside the period being expanded.
            const int period = element.getItem(periodField, ws);
            const int year = element.getYear();
            element.setItem(CT_WEEKDAY, seed.getDayOfWeek(), ws);
            const int newYear = element.getYear();
            if (element.getItem(periodField, ws) != period || newYear != year) {
                const bool later =
                    newYear > year || (newYear == year && element.getItem(periodField, ws) > period);
                element += ZTimeSpan::fromSecondCount(later ? -7 * 86400 : 7 * 86400);
            }
        }
        const ZDateTime periodSeed = element;

        bool empty = dropped;
        for (int s = CT_MONTH; s <= CT_SECOND && !empty; ++s) {
            if (rule.byLists[s].empty()) continue;
            const TimeMeasures above = getTimeMeasure(field(s) << 1);
            bool expands = above >= rule.freq;
            int parent = -1;
            if (expands) {
                parent = parentField(s);
                if (getTimeMeasure(field(parent)) > above)
                    expands = false;
                else if (parent < (field(s) << 2)) {
                    goToEnd(); // such rules yield nothing more
                    return;
                }
            }
            if (expands)
                expandList(s, parent, batch);
            else
                filterList(s, batch);
            empty = batch.empty();
        }

        if (!empty) {
            std::stable_sort(batch.begin(), batch.end(), sameInstantOrder);
            // Two list values can name the same instant; it occurs once.
            batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
            const std::vector<int32_t>& setPos = rule.byLists[BYSETPOS];
            if (!setPos.empty()) {
                const int n = static_cast<int>(batch.size());
                std::vector<ZDateTime> picked;
                for (int i = 1; i <= n; ++i) {
                    for (int32_t w : setPos) {
                        const int64_t position = w < 0 ? int64_t(w) + n + 1 : w;
                        if (position > 0 && position <= n && position == i) {
                            picked.push_back(batch[i - 1]);
                            break;
                        }
                    }
                }
                batch.swap(picked);
            }
            const bool first = delivered_ == -1;
            batch.erase(std::remove_if(batch.begin(), batch.end(),
                                       [&](const ZDateTime& d) { return d < seed || (!first && d == seed); }),
                        batch.end());
            empty = batch.empty();
        }
        if (!empty) {
            batch_.swap(batch);
            break;
        }
        // Nothing in this period: the first batch falls back to the start's period as a
        // seed once, every later attempt moves the seed on.
        if (delivered_ == -1)
            delivered_ = 0;
        else
            seed = periodSeed;
        if (seed.getYear() > searchLimit) break;
    }

    if (delivered_ == -1) delivered_ = 0;
    for (size_t j = 0; j < batch_.size(); ++j) {
        const bool pastUntil = !rule.until.isNull() && batch_[j] > rule.until;
        const bool pastCount = rule.count >= 0 && int64_t(j) + delivered_ >= rule.count;
        if (pastUntil || pastCount) {
            batch_.resize(j);
            break;
        }
    }
    delivered_ += static_cast<int64_t>(batch_.size());
}

int RRule::getCount(const ZDateTime& start, bool includeStart, const ZDateTime& endTime) const
{
    if (count >= 0) return count;
    if (until.isNull() && endTime.isNull()) return -1;
    const ZDateTime limit = until.isNull() ? endTime : until;
    int n = 0;
    for (iterator it = begin(start, includeStart); it != end() && *it <= limit; ++it)
        ++n;
    return n;
}

int RRule::computeCount(const ZDateTime& start, const ZDateTime& endTime, bool includeStart) const
{
    if (until.isNull() && endTime.isNull()) return count;
    constexpr int maxCounted = 10000;
    int n = 0;
    for (iterator it = begin(start, includeStart); it != end(); ++it) {
        if (!endTime.isNull() && *it >= endTime) break;
        if (!until.isNull() && *it > until) break;
        if ((count >= 0 && n >= count) || n >= maxCounted) break;
        ++n;
    }
    return n;
}

ZDateTime RRule::getUntil(const ZDateTime& start, bool includeStart, int n) const
{
    if (!until.isNull()) return until;
    if (count == -1 && n == -1) return ZDateTime::null;
    const int wanted = count >= 0 ? count : n;
    ZDateTime last = ZDateTime::null;
    int seen = 0;
    for (iterator it = begin(start, includeStart); it != end() && seen < wanted; ++it, ++seen)
        last = *it;
    return last;
}

} // namespace zanto::timezone
