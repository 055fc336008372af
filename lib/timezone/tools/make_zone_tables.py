#!/usr/bin/python3
"""Writes the built-in zone tables (zone_tables_data.cpp) from tzdata and zone_rows.txt.

The abbreviation, display-name and CDO tables come from zone_rows.txt as they are. Of the
IANA table, zone_rows.txt fixes the names, their order and CDO ids, and a few whole rows;
every other row is computed from the TZif files of a zoneinfo directory.

Reference: each row describes its zone as it stood on 2016-11-01T00:00:00Z. A zone that
changed its offset both ways within a year of that instant, and either was on daylight
time then or changes again within the following year, keeps daylight time: its standard
and daylight onsets are the offset changes nearest to the reference (down to the smaller
offset, up to the larger one, so negative daylight saving reads like any other). Each
onset maps to one of the known yearly rule texts by its local date (the wall clock in the
offset before it); when several rules fit that year, the one that fits most of the
neighbouring years wins. Its start is the first onset of the unbroken yearly run of that
rule (same rule, time of day and offsets). Other zones get the offset at the reference,
and, when they ever kept daylight time, the start of that offset (the wall clock of the
last change before the reference).

The output is deterministic; rerunning it with the same tzdata must give the same file.
"""

import argparse
import datetime as dt
import os
import struct
import sys
import zoneinfo

REFERENCE = int(dt.datetime(2016, 11, 1, tzinfo=dt.timezone.utc).timestamp())
YEAR = 366 * 86400

# Names the current tzdata no longer has: (name, row to copy, comment).
HAND_ROWS = {
    'Asia/Riyadh88': 'Asia/Riyadh87',
    'Asia/Riyadh89': 'Asia/Riyadh87',
    'Mideast/Riyadh87': 'Asia/Riyadh87',
    'Mideast/Riyadh88': 'Asia/Riyadh87',
    'Mideast/Riyadh89': 'Asia/Riyadh87',
    'US/Pacific-New': 'America/Los_Angeles',
    'Canada/East-Saskatchewan': 'America/Regina',
}

# Counts of the four row shapes and of the rule columns the tables are expected to show.
EXPECTED_SHAPES = {'fixed': 299, 'daylight': 214, 'start': 55, 'start+rule': 2}
EXPECTED_RULES = [96, 98, 91, 37, 3, 3, 5, 5, 5, 5, 3, 7, 78, 3, 3, 4, 3, 3, 19, 10, 4, 1, 1,
                  2, 2, 4]

WEEKDAYS = {'MO': 0, 'TU': 1, 'WE': 2, 'TH': 3, 'FR': 4, 'SA': 5, 'SU': 6}


def read_input(path):
    sections = {}
    current = None
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            if line.startswith('['):
                current = line[1:line.index(']')]
                sections[current] = []
                continue
            cells = ['' if c == '-' else c for c in line.split('\t')]
            sections[current].append(cells)
    return sections


class Rule:
    """A yearly rule of the form the tables use: BYMONTH with BYDAY (ordinal weekday),
    BYMONTHDAY, or both (a weekday within a set of days)."""

    def __init__(self, label, text):
        self.label = label
        self.text = text
        parts = dict(p.split('=') for p in text.split(';'))
        self.month = int(parts['BYMONTH'])
        self.monthdays = [int(x) for x in parts['BYMONTHDAY'].split(',')] if 'BYMONTHDAY' in parts else []
        self.ordinal = None
        self.weekday = None
        if 'BYDAY' in parts:
            byday = parts['BYDAY']
            self.weekday = WEEKDAYS[byday[-2:]]
            self.ordinal = int(byday[:-2]) if byday[:-2] else None

    def date(self, year):
        first = dt.date(year, self.month, 1)
        days = []
        d = first
        while d.month == self.month:
            days.append(d)
            d += dt.timedelta(days=1)
        if self.monthdays:
            days = [d for d in days if d.day in self.monthdays]
        if self.weekday is not None:
            days = [d for d in days if d.weekday() == self.weekday]
            if self.ordinal is not None:
                index = self.ordinal - 1 if self.ordinal > 0 else self.ordinal
                if not -len(days) <= index < len(days):
                    return None
                return days[index]
        return days[0] if days else None


def read_tzif(path):
    """Offset changes of a TZif file: list of (utc, offset before, offset after), the
    (offset, isdst) in force at every transition, and whether it ever kept daylight time."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:4] != b'TZif':
        raise ValueError(f'{path}: not a TZif file')

    def header(at):
        return struct.unpack('>6l', data[at + 20:at + 44])

    isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = header(0)
    at = 44
    tsize = 4
    if data[4] >= ord('2'):
        at += timecnt * 5 + typecnt * 6 + charcnt + leapcnt * 8 + isstdcnt + isutcnt
        isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = header(at)
        at += 44
        tsize = 8
    fmt = '>%d%s' % (timecnt, 'q' if tsize == 8 else 'l')
    times = struct.unpack(fmt, data[at:at + timecnt * tsize])
    at += timecnt * tsize
    idx = data[at:at + timecnt]
    at += timecnt
    types = []
    for i in range(typecnt):
        off, isdst, _ = struct.unpack('>lBB', data[at + 6 * i:at + 6 * i + 6])
        types.append((off, isdst))
    first = types[0]
    events = []
    current = first
    ever_dst = False
    for t, i in zip(times, idx):
        new = types[i]
        if new[1]:
            ever_dst = True
        if new[0] != current[0]:
            events.append((t, current[0], new[0]))
        current = new
    return events, first, ever_dst


def state_at(events, first_offset, t):
    off = first_offset
    for when, _, after in events:
        if when > t:
            break
        off = after
    return off


def wall(t, offset):
    return dt.datetime(1970, 1, 1) + dt.timedelta(seconds=t + offset)


def offset_text(seconds):
    sign = '-' if seconds < 0 else '+'
    minutes = abs(seconds) // 60
    return '%s%02d%02d' % (sign, minutes // 60, minutes % 60)


def start_text(t, offset):
    return wall(t, offset).strftime('%Y%m%dT%H%M%S')


class Generator:
    def __init__(self, zoneinfo_dir, sections):
        self.dir = zoneinfo_dir
        self.rules = [Rule(label, text) for label, text in sections['rules']]
        self.notes = []

    def match_rule(self, onset, onsets_same_kind, name, kind):
        t, before, _ = onset
        local = wall(t, before).date()
        exact = [r for r in self.rules if r.date(local.year) == local]
        if not exact:
            same_month = [r for r in self.rules if r.month == local.month]
            same_day = [r for r in same_month if r.weekday == local.weekday()]
            pool = same_day or same_month or self.rules

            def distance(r):
                d = r.date(local.year)
                if d is None:
                    return 400
                return abs((d - local).days)
            best = min(pool, key=lambda r: (distance(r), self.rules.index(r)))
            self.notes.append(f'{name}: {kind} onset {local} fits no rule; nearest {best.label} {best.text}')
            return best
        if len(exact) == 1:
            return exact[0]
        dates = {wall(o[0], o[1]).date() for o in onsets_same_kind}

        def fit(r):
            return sum(1 for y in range(local.year - 10, local.year + 11) if r.date(y) in dates)
        return max(exact, key=lambda r: (fit(r), -self.rules.index(r)))

    def run_start(self, onset, onsets_same_kind, rule):
        """The first onset of the unbroken yearly run of rule that ends with onset."""
        t, before, after = onset
        time_of_day = wall(t, before).time()
        by_year = {}
        for o in onsets_same_kind:
            by_year.setdefault(wall(o[0], o[1]).year, []).append(o)
        first = onset
        year = wall(t, before).year - 1
        while True:
            candidates = by_year.get(year, [])
            found = None
            for o in candidates:
                w = wall(o[0], o[1])
                if (o[1], o[2]) == (before, after) and w.time() == time_of_day and rule.date(year) == w.date():
                    found = o
            if not found:
                return first
            first = found
            year -= 1

    def compute(self, name):
        path = os.path.join(self.dir, name)
        events, first, ever_dst = read_tzif(path)
        # Cross-check the file reading against Python's own reader.
        zone = zoneinfo.ZoneInfo.from_file(open(path, 'rb'), key=name)
        ref_dt = dt.datetime.fromtimestamp(REFERENCE, dt.timezone.utc)
        ref_offset = int(ref_dt.astimezone(zone).utcoffset().total_seconds())
        if state_at(events, first[0], REFERENCE) != ref_offset:
            raise RuntimeError(f'{name}: TZif reading disagrees with zoneinfo')
        isdst_now = bool(ref_dt.astimezone(zone).dst())

        near = [e for e in events if REFERENCE - YEAR < e[0] <= REFERENCE + YEAR]
        ups = [e for e in near if e[2] > e[1]]
        downs = [e for e in near if e[2] < e[1]]
        later = [e for e in events if REFERENCE < e[0] <= REFERENCE + YEAR]
        if ups and downs and (isdst_now or later):
            def nearest(es):
                return min(es, key=lambda e: (abs(e[0] - REFERENCE), e[0]))
            std_onset = nearest(downs)
            dst_onset = nearest(ups)
            all_downs = [e for e in events if e[2] < e[1]]
            all_ups = [e for e in events if e[2] > e[1]]
            std_rule = self.match_rule(std_onset, all_downs, name, 'standard')
            dst_rule = self.match_rule(dst_onset, all_ups, name, 'daylight')
            std_first = self.run_start(std_onset, all_downs, std_rule)
            dst_first = self.run_start(dst_onset, all_ups, dst_rule)
            return [name, offset_text(std_onset[2]), offset_text(dst_onset[2]),
                    start_text(std_first[0], std_first[1]), start_text(dst_first[0], dst_first[1]),
                    std_rule.text, dst_rule.text]
        start = ''
        past = [e for e in events if e[0] <= REFERENCE]
        if ever_dst and past:
            last = past[-1]
            start = start_text(last[0], last[1])
        return [name, offset_text(ref_offset), '', start, '', '', '']


def shape(row):
    if row[2]:
        return 'daylight'
    if row[5]:
        return 'start+rule'
    if row[3]:
        return 'start'
    return 'fixed'


def c_text(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def zone_row_cpp(cells, ids, comment=''):
    texts = ', '.join(c_text(c) for c in cells)
    id_list = [int(x) for x in ids.split()]
    id_list += [-1] * (4 - len(id_list))
    line = '    {%s, {%s}},' % (texts, ', '.join(str(i) for i in id_list))
    if comment:
        line = '    // %s\n%s' % (comment, line)
    return line


def tzdata_version(zoneinfo_dir):
    try:
        with open(os.path.join(zoneinfo_dir, 'tzdata.zi'), encoding='utf-8') as f:
            first = f.readline().split()
        if len(first) == 3 and first[:2] == ['#', 'version']:
            return first[2]
    except OSError:
        pass
    return 'unknown'


def generate(zoneinfo_dir, input_path, report):
    sections = read_input(input_path)
    gen = Generator(zoneinfo_dir, sections)
    labels = {label: text for label, text in sections['rules']}
    version = tzdata_version(zoneinfo_dir)

    fixed = {cells[1]: cells[2:9] for cells in sections['iana-fixed']}
    for cells in sections['iana-fixed']:
        name = cells[1]
        fixed[name] = [name] + cells[2:6] + [labels.get(cells[6], ''), labels.get(cells[7], '')]

    rows = []          # (cells, ids, comment)
    computed = {}
    for name, ids in sections['iana']:
        if name in HAND_ROWS:
            rows.append((None, ids, name))
            continue
        if name in fixed and not os.path.exists(os.path.join(zoneinfo_dir, name)):
            rows.append((fixed[name], ids, 'no longer in tzdata: kept as given'))
            continue
        ours = gen.compute(name)
        computed[name] = ours
        if name in fixed:
            if ours != fixed[name]:
                report.append(f'fixed row {name} kept; tzdata gives {ours[1:]}')
            rows.append((fixed[name], ids, ''))
        else:
            rows.append((ours, ids, ''))
    by_name = {r[0][0]: r[0] for r in rows if r[0]}
    final = []
    for cells, ids, note in rows:
        if cells is None:
            source = HAND_ROWS[note]
            cells = [note] + by_name[source][1:]
            final.append((cells, ids, f'no longer in tzdata: as {source}'))
        else:
            final.append((cells, ids, note))

    report.extend(gen.notes)
    shapes = {}
    for cells, _, _ in final:
        shapes[shape(cells)] = shapes.get(shape(cells), 0) + 1
    report.append('shapes: ' + ', '.join(f'{k} {shapes.get(k, 0)} (expected {v})'
                                          for k, v in EXPECTED_SHAPES.items()))
    rule_counts = []
    all_rows = [[c for c in d] for d in sections['display']]
    for d in all_rows:
        d[5] = labels.get(d[5], '')
        d[6] = labels.get(d[6], '')
    texts = [d[5] for d in all_rows] + [d[6] for d in all_rows]
    texts += [c[5] for c, _, _ in final] + [c[6] for c, _, _ in final]
    for (label, text), expected in zip(sections['rules'], EXPECTED_RULES):
        rule_counts.append(f'{label} {texts.count(text)}/{expected}')
    report.append('rule columns (ours/expected): ' + ', '.join(rule_counts))

    out = []
    out.append('// Built-in zone tables. Generated by tools/make_zone_tables.py from tzdata %s' % version)
    out.append('// and tools/zone_rows.txt; do not edit by hand, rerun the generator instead.')
    out.append('#include "timezone/zone_table_rows.h"')
    out.append('')
    out.append('namespace zanto::timezone::tables {')
    out.append('')
    out.append('constinit const char tzdataVersion[] = %s;' % c_text(version))
    out.append('')
    out.append('constinit const AbbrRow abbreviationRows[abbreviationRowCount] = {')
    for abbr, offset, daylight in sections['abbreviations']:
        out.append('    {%s, %s, %s},' % (c_text(abbr), c_text(offset), 'true' if daylight == '1' else 'false'))
    out.append('};')
    out.append('')
    out.append('constinit const ZoneRow displayRows[displayRowCount] = {')
    for d in all_rows:
        out.append(zone_row_cpp(d[:7], d[7]))
    out.append('};')
    out.append('')
    out.append('constinit const ZoneRow ianaRows[ianaRowCount] = {')
    for cells, ids, comment in final:
        out.append(zone_row_cpp(cells, ids, comment))
    out.append('};')
    out.append('')
    out.append('constinit const char* const cdoNames[cdoNameCount] = {')
    for cid, name in sections['cdo']:
        out.append('    %s,' % c_text(name))
    out.append('};')
    out.append('')
    out.append('} // namespace zanto::timezone::tables')
    return '\n'.join(out) + '\n', computed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--zoneinfo', default='/usr/share/zoneinfo')
    parser.add_argument('--input', default=os.path.join(here, 'zone_rows.txt'))
    parser.add_argument('--output', default=os.path.join(here, '..', 'zone_tables_data.cpp'))
    parser.add_argument('--quiet', action='store_true', help='no report on standard error')
    args = parser.parse_args()
    report = []
    text, _ = generate(args.zoneinfo, args.input, report)
    with open(args.output, 'w', encoding='utf-8') as f:
        f.write(text)
    if not args.quiet:
        for line in report:
            print(line, file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main())
