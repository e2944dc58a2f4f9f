#pragma once
// What the aggregate kinds share: the per-group loop (sequential below 5000
// remaining groups, otherwise one pool task per worker range), the member walks,
// the "HH:MM" and "ddof" parameters, and the calculations of the kinds that
// differ in one step only. Each task writes only the output slots of its own
// groups and reads everything else.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plugin_augmenta/src/DateGroup.h"
#include "utilities/thread/algorithm.h"
#include "zelmar/indicator/Indicator.h"

namespace zel::agg_detail {

constexpr size_t kParallelGroups = 5000;

/// Calls body(g) for every group g from `start` on.
template <typename Body>
void forEachGroup(const std::vector<DateGroup>& groups, size_t start, Body&& body) {
    global_parallel_for_index_void(start, groups.size(), std::forward<Body>(body), kParallelGroups);
}

/// The value array of result set `result` of the reference; null when it has
/// none.
inline const double* referenceValues(const Indicator& ref, size_t result) {
    return ref.getImp() ? ref.getImp()->data(result) : nullptr;
}

/// Calls f(x) for every valid (non-NaN) member value x in ascending position;
/// returns their number.
template <typename F>
size_t forEachValid(const double* src, const DateGroup& g, F&& f) {
    if (g.count == 0) {
        return 0;
    }
    size_t k = 0;
    for (size_t i = g.first; i <= g.last; ++i) {
        if (!std::isnan(src[i])) {
            f(src[i]);
            ++k;
        }
    }
    return k;
}

/// The number of positions a group's members span: what its valid values can fill at most.
inline size_t memberSpan(const DateGroup& g) {
    return g.count == 0 ? 0 : g.last - g.first + 1;
}

/// Copies the valid member values in position order to `out`, which has room for
/// memberSpan(g) values; returns their number.
inline size_t copyValid(const double* src, const DateGroup& g, double* out) {
    size_t k = 0;
    forEachValid(src, g, [&](double x) { out[k++] = x; });
    return k;
}

/// The valid member values in position order into `out` (replaced).
inline void validValues(const double* src, const DateGroup& g, std::vector<double>& out) {
    out.resize(memberSpan(g));
    out.resize(copyValid(src, g, out.data()));
}

/// The valid member values, sorted ascending, into `out` (replaced).
inline void sortedValid(const double* src, const DateGroup& g, std::vector<double>& out) {
    validValues(src, g, out);
    std::sort(out.begin(), out.end());
}

/// Variance of the valid member values with ddof 0 or 1; false when it is not
/// defined (no value, or one value with ddof 1).
inline bool variance(const double* src, const DateGroup& g, int ddof, double& out) {
    double sum = 0.0;
    const size_t k = forEachValid(src, g, [&](double x) { sum += x; });
    if (k == 0 || (k == 1 && ddof == 1)) {
        return false;
    }
    const double mean = sum / static_cast<double>(k);
    double s = 0.0;
    forEachValid(src, g, [&](double x) { s += (x - mean) * (x - mean); });
    out = ddof == 1 ? s / static_cast<double>(k - 1) : s / static_cast<double>(k);
    return true;
}

inline long minuteOfDay(const Datetime& d) {
    return d.hour() * 60 + d.minute();
}

/// HH * 60 + MM of a checked "HH:MM" text.
inline int minuteOfDay(const std::string& text) {
    const auto parts = split(text, ":");
    const int hour = std::stoi(std::string(parts[0]));
    const int minute = parts.size() > 1 ? std::stoi(std::string(parts[1])) : 0;
    return hour * 60 + minute;
}

/// Calls f(x) for every valid member value whose reference date's minute of day
/// lies in [from, to]; returns their number.
template <typename F>
size_t forEachValidBetween(const double* src, const DatetimeList& dates, const DateGroup& g, int from, int to, F&& f) {
    if (g.count == 0) {
        return 0;
    }
    size_t k = 0;
    for (size_t i = g.first; i <= g.last; ++i) {
        if (std::isnan(src[i])) {
            continue;
        }
        const long m = minuteOfDay(dates[i]);
        if (m >= from && m <= to) {
            f(src[i]);
            ++k;
        }
    }
    return k;
}

/// The default window of the AGG_SAMPLE_* kinds: 9:30 to 10:00.
inline void setTimeWindowParams(IndicatorImp& self) {
    self.setParam<std::string>("start_time", "9:30");
    self.setParam<std::string>("last_time", "10:00");
}

/// The loop of the AGG_SAMPLE_* kinds: for every group from `start` on, calls
/// reduce(visit, slot), where visit(f) calls f(x) for every valid member value
/// whose reference date's minute of day lies in ["start_time", "last_time"] and
/// returns their number, and slot is the group's output value.
template <typename Reduce>
void forEachGroupInTimeWindow(IndicatorImp& self, const Indicator& ref, const std::vector<DateGroup>& groups,
                              size_t start, size_t result_index, Reduce&& reduce) {
    const double* src = referenceValues(ref, result_index);
    double* dst = self.data(result_index);
    if (!src || !dst) {
        return;
    }
    const int from = minuteOfDay(self.getParam<std::string>("start_time"));
    const int to = minuteOfDay(self.getParam<std::string>("last_time"));
    const DatetimeList dates = ref.getImp()->getDatetimeList();
    forEachGroup(groups, start, [&](size_t g) {
        auto visit = [&](auto&& f) { return forEachValidBetween(src, dates, groups[g], from, to, f); };
        reduce(visit, dst[g]);
    });
}

/// AGG_SAMPLE_MAX and AGG_SAMPLE_MIN: the window's value that no later one is
/// `better` than (std::greater for the largest, std::less for the smallest);
/// a group without a value in the window keeps its slot.
template <typename Better>
void timeWindowExtreme(IndicatorImp& self, const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index, Better better) {
    forEachGroupInTimeWindow(self, ref, groups, start, result_index, [&](auto&& visit, double& slot) {
        double best = 0.0;
        bool seen = false;
        visit([&](double x) {
            if (!seen || better(x, best)) {
                best = x;
            }
            seen = true;
        });
        if (seen) {
            slot = best;
        }
    });
}

/// AGG_VAR and AGG_STD: every group's variance with the "ddof" parameter, passed
/// through `finish` into its slot; a group whose variance is not defined keeps
/// its slot.
template <typename Finish>
void groupVariances(IndicatorImp& self, const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                    size_t result_index, Finish finish) {
    const double* src = referenceValues(ref, result_index);
    double* dst = self.data(result_index);
    if (!src || !dst) {
        return;
    }
    const int ddof = self.getParam<int>("ddof");
    forEachGroup(groups, start, [&](size_t g) {
        double var;
        if (variance(src, groups[g], ddof, var)) {
            dst[g] = finish(var);
        }
    });
}

}  // namespace zel::agg_detail

/// Checks the "HH:MM" parameter `key` inside a kind's sub_checkParam, so that
/// the check texts name that kind's source and operation.
#define ZEL_AGG_CHECK_TIME_PARAM(key)                                                      \
    do {                                                                                   \
        const std::string text = getParam<std::string>(key);                               \
        const auto parts = zel::split(text, ":");                                          \
        ZEL_CHECK(parts.size() == 2, "Invalid time format! Expected HH:MM, got {}", text); \
        const int hour = std::stoi(std::string(parts[0]));                                 \
        ZEL_CHECK(hour >= 0 && hour <= 23, "Invalid hour {}!", hour);                      \
        const int minute = std::stoi(std::string(parts[1]));                               \
        ZEL_CHECK(minute >= 0 && minute <= 59, "Invalid minute {}!", minute);              \
    } while (0)

/// Checks the "ddof" parameter (0 or 1) inside a kind's sub_checkParam, so that
/// the check text names that kind's source and operation.
#define ZEL_AGG_CHECK_DDOF_PARAM()                                          \
    do {                                                                    \
        const int ddof = getParam<int>("ddof");                             \
        ZEL_CHECK(ddof == 0 || ddof == 1, "Invalid param ddof: {}!", ddof); \
    } while (0)
