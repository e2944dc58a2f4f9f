#pragma once
// Which dates of one ascending list belong to each bar of another: the grouping
// behind the aggregation and the group frameworks, and the splitter of "HH:MM"
// parameters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KData.h"

namespace zel {

/// One group per bar date. A group without dates keeps count 0 and first = last
/// = 0, so 0..0 is not an empty range: consumers test count before they read
/// first and last.
struct DateGroup {
    Datetime start;    ///< first bar date of the window
    Datetime end;      ///< last bar date of the window (inclusive)
    size_t count = 0;  ///< grouped dates whose key lies in [start, end]
    size_t first = 0;  ///< index in the grouped dates of the first such date
    size_t last = 0;   ///< index of the last such date (inclusive)
};

/// The aggregation's form: group i spans the bar dates max(0, i - unit + 1) ..
/// i, so a date may be counted in up to `unit` groups. Empty when either list
/// is empty or there are fewer bar dates than `unit`. `ktype` names the K type
/// of `bar_dates`; unit >= 1.
std::vector<DateGroup> groupDatesByWindow(const std::vector<Datetime>& dates, const std::vector<Datetime>& bar_dates,
                                          const std::string& ktype, int unit);

/// The group framework's form: one group per bar date, starting and ending at
/// it.
std::vector<DateGroup> groupDatesByBar(const std::vector<Datetime>& dates, const std::vector<Datetime>& bar_dates,
                                       const std::string& ktype);

/// groupDatesByWindow over the dates of K data's records. Records ascend, so the groups
/// are found by searching where each bar's dates begin and end instead of reading every
/// date: the same groups at a fraction of the memory traffic.
std::vector<DateGroup> groupRecordsByWindow(const KData& data, const std::vector<Datetime>& bar_dates,
                                            const std::string& ktype, int unit);

/// groupDatesByBar over the dates of K data's records, as above.
std::vector<DateGroup> groupRecordsByBar(const KData& data, const std::vector<Datetime>& bar_dates,
                                         const std::string& ktype);

/// Splits at every occurrence of `sep`, keeping empty elements; an empty `sep`
/// gives the whole text. The views point into `text`.
std::vector<std::string_view> split(const std::string_view& text, const std::string& sep);

}  // namespace zel
