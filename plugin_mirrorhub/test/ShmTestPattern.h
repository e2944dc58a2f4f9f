#pragma once
// Records whose fields check each other, so that a copy mixing two versions of a
// record (a torn read) is recognised: record i of stock c in version v.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "zelmar/Datetime.h"
#include "zelmar/KRecord.h"

namespace zel::shmtest {

inline std::string code(int c) {
    return fmt::format("SH{:06d}", c);
}

inline KRecord record(int c, uint64_t i, uint64_t v) {
    KRecord r;
    r.datetime = Datetime(2020, 1, 1) + Minutes(static_cast<int64_t>(i));
    r.open = static_cast<double>(v);
    r.high = static_cast<double>(c);
    r.low = static_cast<double>(i);
    r.close = static_cast<double>(v * 31 + static_cast<uint64_t>(c));
    r.amount = static_cast<double>(v * 7 + i);
    r.volume = r.open + r.high + r.low + r.close + r.amount;
    return r;
}

inline bool intact(const KRecord& r, int c, uint64_t i) {
    const auto v = static_cast<uint64_t>(r.open);
    return r == record(c, i, v);
}

// A pattern that stays checkable under the mirror's same-bar merge, which keeps
// the bar's date, open, highest high and lowest low and takes close, amount and
// volume from the update: those three check each other, the rest is fixed per bar.
inline KRecord mergeRecord(int c, uint64_t i, uint64_t v) {
    KRecord r;
    r.datetime = Datetime(2020, 1, 1) + Minutes(static_cast<int64_t>(i));
    r.open = static_cast<double>(c);
    r.high = 1e9;
    r.low = -1;
    r.close = static_cast<double>(v);
    r.amount = static_cast<double>(v * 7 + i);
    r.volume = r.close + r.amount + r.open;
    return r;
}

inline bool mergeIntact(const KRecord& r, int c, uint64_t i) {
    return r == mergeRecord(c, i, static_cast<uint64_t>(r.close));
}

// One record as text, every field exact, for comparing copies across processes.
inline std::string recordLine(const KRecord& r) {
    return fmt::format("{} {} {} {} {} {} {}", r.datetime.ticks(), r.open, r.high, r.low, r.close, r.amount, r.volume);
}

}  // namespace zel::shmtest
