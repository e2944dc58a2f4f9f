#include "plugin_augmenta/src/DateGroup.h"

#include <algorithm>

#include "zelmar/KQuery.h"

namespace zel {

namespace {

// The key of a date is the bar date of the K type under which the date is
// counted.
enum class KeyRule {
    Day,
    Week,
    Month,
    Quarter,
    Halfyear,
    Year,
    Minute,  // the minute rounded down to a multiple of the step
    Min60,
    Hour2,
    NextBar,       // the first bar date at or after the date
    NextBarByDay,  // the first bar date at or after the start of the date's day
};

struct KeyOf {
    KeyRule rule;
    long step = 1;
};

KeyOf keyRuleOf(const std::string& ktype) {
    // Character by character: a lower-case name is none of these and falls to the
    // rating below.
    if (ktype == KQuery::DAY)
        return {KeyRule::Day};
    if (ktype == KQuery::WEEK)
        return {KeyRule::Week};
    if (ktype == KQuery::MONTH)
        return {KeyRule::Month};
    if (ktype == KQuery::QUARTER)
        return {KeyRule::Quarter};
    if (ktype == KQuery::HALFYEAR)
        return {KeyRule::Halfyear};
    if (ktype == KQuery::YEAR)
        return {KeyRule::Year};
    if (ktype == KQuery::MIN)
        return {KeyRule::Minute, 1};
    if (ktype == KQuery::MIN3)
        return {KeyRule::Minute, 3};
    if (ktype == KQuery::MIN5)
        return {KeyRule::Minute, 5};
    if (ktype == KQuery::MIN15)
        return {KeyRule::Minute, 15};
    if (ktype == KQuery::MIN30)
        return {KeyRule::Minute, 30};
    if (ktype == KQuery::MIN60)
        return {KeyRule::Min60};
    if (ktype == KQuery::HOUR2)
        return {KeyRule::Hour2};
    if (KQuery::getKTypeInSeconds(ktype) < KQuery::getKTypeInSeconds(KQuery::DAY)) {
        return {KeyRule::NextBar};
    }
    return {KeyRule::NextBarByDay};
}

Datetime atMinute(const Datetime& d, long hour, long minute) {
    return Datetime(d.year(), d.month(), d.day(), hour, minute, 0, 0, 0);
}

Datetime calendarKey(const KeyOf& k, const Datetime& d) {
    if (d.isNull()) {
        return Datetime();
    }
    switch (k.rule) {
        case KeyRule::Day:
            return d.startOfDay();
        case KeyRule::Week:
            return d.endOfWeek();
        case KeyRule::Month:
            return d.endOfMonth();
        case KeyRule::Quarter:
            return d.endOfQuarter();
        case KeyRule::Halfyear:
            return d.endOfHalfyear();
        case KeyRule::Year:
            return d.endOfYear();
        case KeyRule::Minute: {
            const long minute = d.minute();
            return atMinute(d, d.hour(), minute - minute % k.step);
        }
        case KeyRule::Min60: {
            const long hour = d.hour();
            return atMinute(d, hour, hour > 12 ? 0 : 30);
        }
        case KeyRule::Hour2:
            return d.hour() > 12 ? atMinute(d, 15, 0) : atMinute(d, 11, 30);
        default:
            return Datetime();
    }
}

std::vector<Datetime> computeKeys(const std::vector<Datetime>& dates, const std::vector<Datetime>& bar_dates,
                                  const std::string& ktype) {
    const KeyOf k = keyRuleOf(ktype);
    std::vector<Datetime> keys(dates.size());
    if (k.rule == KeyRule::NextBar || k.rule == KeyRule::NextBarByDay) {
        // One merge walk: a bar date takes every date up to it that an earlier bar
        // left; dates after the last bar date keep the null key.
        const bool by_day = k.rule == KeyRule::NextBarByDay;
        size_t p = 0;
        for (const Datetime& b : bar_dates) {
            while (p < dates.size() && (by_day ? dates[p].startOfDay() : dates[p]) <= b) {
                keys[p++] = b;
            }
            if (p == dates.size()) {
                break;
            }
        }
        return keys;
    }
    for (size_t i = 0; i < dates.size(); ++i) {
        keys[i] = calendarKey(k, dates[i]);
    }
    return keys;
}

// One ascending scan. Each walk resumes at the first date the most recent
// matching group took, not after its last: overlapping windows must find those
// dates again.
void fillGroups(std::vector<DateGroup>& groups, const std::vector<Datetime>& keys) {
    const size_t n = keys.size();
    size_t resume = 0;
    // Every key in [resume, stop) is at most `walked_end`, the end of the window
    // of the last walk, which passed them. A window that starts after that end
    // (and ends no earlier) skips them all, so its walk may begin at `stop`: with
    // disjoint windows each date is read once, and the groups are those of the
    // plain rescan.
    size_t stop = 0;
    Datetime walked_end;
    bool walked = false;
    for (DateGroup& g : groups) {
        size_t j = resume;
        if (walked && stop > resume && g.start > walked_end && g.end >= walked_end) {
            j = stop;
        }
        bool matched = false;
        for (; j < n; ++j) {
            const Datetime& key = keys[j];
            if (key > g.end) {
                break;
            }
            if (key < g.start) {
                continue;
            }
            if (!matched) {
                matched = true;
                g.first = j;
                resume = j;
            }
            g.last = j;
            ++g.count;
        }
        stop = j;
        walked_end = g.end;
        walked = true;
    }
}

// The first j in [lo, n) for which below(j) is false, where below is true up to some
// position and false from there on. The search starts at `hint`, the expected answer,
// and widens its steps from there, so a good hint costs a probe or two.
template <typename Below>
size_t partitionFrom(size_t lo, size_t n, size_t hint, Below below) {
    size_t a = lo;  // below(a - 1) holds, or a = lo
    size_t b = n;   // below(b) fails, or b = n
    hint = std::clamp(hint, lo, n);
    if (hint < n && below(hint)) {
        a = hint + 1;
        for (size_t step = 1; a < n; step *= 2) {
            const size_t probe = std::min(n - 1, a + step - 1);
            if (!below(probe)) {
                b = probe;
                break;
            }
            a = probe + 1;
        }
    } else {
        b = hint;
        for (size_t step = 1; b > a; step *= 2) {
            const size_t probe = b - std::min(step, b - a);
            if (below(probe)) {
                a = probe + 1;
                break;
            }
            b = probe;
        }
    }
    while (a < b) {
        const size_t mid = a + (b - a) / 2;
        if (below(mid)) {
            a = mid + 1;
        } else {
            b = mid;
        }
    }
    return a;
}

// The groups of ascending records under a calendar rule, whose keys never decrease along
// ascending dates: the dates keyed into window [s, e] run from the first key >= s to the
// last key <= e, which is what the scan of fillGroups finds for such input. Each bar's
// bounds are searched from the previous bar's, with the previous bar's width as the hint.
std::vector<DateGroup> groupAscending(const KeyOf& k, const KRecord* records, size_t n,
                                      const std::vector<Datetime>& bar_dates, size_t width) {
    const size_t bars = bar_dates.size();
    std::vector<size_t> lower(bars), upper(bars);
    auto key = [&](size_t j) { return calendarKey(k, records[j].datetime); };
    size_t prev_lower = 0, prev_upper = 0;
    for (size_t i = 0; i < bars; ++i) {
        const Datetime& bar = bar_dates[i];
        lower[i] = partitionFrom(prev_lower, n, prev_upper, [&](size_t j) { return key(j) < bar; });
        const size_t hint = lower[i] + (prev_upper > prev_lower ? prev_upper - prev_lower : 0);
        upper[i] = partitionFrom(std::max(lower[i], prev_upper), n, hint, [&](size_t j) { return !(bar < key(j)); });
        prev_lower = lower[i];
        prev_upper = upper[i];
    }
    std::vector<DateGroup> groups(bars);
    for (size_t i = 0; i < bars; ++i) {
        DateGroup& g = groups[i];
        const size_t s = i + 1 >= width ? i + 1 - width : 0;
        g.start = bar_dates[s];
        g.end = bar_dates[i];
        if (upper[i] > lower[s]) {
            g.first = lower[s];
            g.last = upper[i] - 1;
            g.count = upper[i] - lower[s];
        }
    }
    return groups;
}

// K data's records in the form of the two groupings: searched where the rule allows it,
// otherwise through the scan over a copy of their dates.
std::vector<DateGroup> groupRecords(const KData& data, const std::vector<Datetime>& bar_dates, const std::string& ktype,
                                    size_t width) {
    if (data.empty() || bar_dates.empty() || bar_dates.size() < width) {
        return {};
    }
    const KeyOf k = keyRuleOf(ktype);
    const bool calendar = k.rule != KeyRule::NextBar && k.rule != KeyRule::NextBarByDay;
    if (calendar && std::is_sorted(bar_dates.begin(), bar_dates.end())) {
        return groupAscending(k, data.getImp()->data(), data.size(), bar_dates, width);
    }
    return groupDatesByWindow(data.getDatetimeList(), bar_dates, ktype, static_cast<int>(width));
}

}  // namespace

std::vector<DateGroup> groupDatesByWindow(const std::vector<Datetime>& dates, const std::vector<Datetime>& bar_dates,
                                          const std::string& ktype, int unit) {
    if (dates.empty() || bar_dates.empty() || bar_dates.size() < static_cast<size_t>(std::max(unit, 1))) {
        return {};
    }
    const size_t width = static_cast<size_t>(std::max(unit, 1));
    std::vector<DateGroup> groups(bar_dates.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i].start = bar_dates[i + 1 >= width ? i + 1 - width : 0];
        groups[i].end = bar_dates[i];
    }
    fillGroups(groups, computeKeys(dates, bar_dates, ktype));
    return groups;
}

std::vector<DateGroup> groupDatesByBar(const std::vector<Datetime>& dates, const std::vector<Datetime>& bar_dates,
                                       const std::string& ktype) {
    if (dates.empty() || bar_dates.empty()) {
        return {};
    }
    std::vector<DateGroup> groups(bar_dates.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i].start = bar_dates[i];
        groups[i].end = bar_dates[i];
    }
    fillGroups(groups, computeKeys(dates, bar_dates, ktype));
    return groups;
}

std::vector<DateGroup> groupRecordsByWindow(const KData& data, const std::vector<Datetime>& bar_dates,
                                            const std::string& ktype, int unit) {
    return groupRecords(data, bar_dates, ktype, static_cast<size_t>(std::max(unit, 1)));
}

std::vector<DateGroup> groupRecordsByBar(const KData& data, const std::vector<Datetime>& bar_dates,
                                         const std::string& ktype) {
    return groupRecords(data, bar_dates, ktype, 1);
}

std::vector<std::string_view> split(const std::string_view& text, const std::string& sep) {
    if (sep.empty()) {
        return {text};
    }
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t found = text.find(sep, from);
        if (found == std::string_view::npos) {
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, found - from));
        from = found + sep.size();
    }
}

}  // namespace zel
