/*
 * Declares the value records a stock yields: K-line bars, time-line points and transactions, plus
 * their list aliases. KRecord's layout is fixed by compile-time checks so it can be copied as raw
 * bytes. KRecordView lends a run of bars without copying them, and its shared owner keeps their
 * storage alive.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "zelmar/Datetime.h"

namespace zel {

// Forward declarations are enough here because the aliases below only name vectors of these types.
class Stock;
class Block;
class StockWeight;

/// One K-line bar. Copied raw into and out of shared memory: keep the field
/// order and the 56-byte size.
struct KRecord {
    // With six 8-byte doubles (48 bytes), the 56-byte total leaves exactly 8 bytes for the
    // date-time and no padding.
    Datetime datetime;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double amount = 0.0;
    double volume = 0.0;

    KRecord() = default;
    KRecord(const Datetime& datetime, double open, double high, double low, double close, double amount,
            double volume)
    : datetime(datetime), open(open), high(high), low(low), close(close), amount(amount), volume(volume) {}

    // Compares field by field, so a record holding the NaN Null<double>() is never equal, even to
    // itself.
    bool operator==(const KRecord&) const = default;
};

// If a field is added, reordered or resized, these checks fail the build rather than corrupting
// raw copies.
static_assert(sizeof(KRecord) == 56);
static_assert(std::is_standard_layout_v<KRecord>);
static_assert(std::is_trivially_copyable_v<KRecord>);

struct TimeLineRecord {
    Datetime datetime;
    double price = 0.0;
    double volume = 0.0;

    TimeLineRecord() = default;
    TimeLineRecord(const Datetime& datetime, double price, double volume)
    : datetime(datetime), price(price), volume(volume) {}

    bool operator==(const TimeLineRecord&) const = default;
};

struct TransRecord {
    Datetime datetime;
    double price = 0.0;
    double volume = 0.0;
    int direction = 0;

    TransRecord() = default;
    TransRecord(const Datetime& datetime, double price, double volume, int direction)
    : datetime(datetime), price(price), volume(volume), direction(direction) {}

    bool operator==(const TransRecord&) const = default;
};

/// Records borrowed from whoever owns them; owner keeps them alive.
struct KRecordView {
    // Points at count consecutive records; valid only while owner is held.
    const KRecord* data = nullptr;
    size_t count = 0;
    std::shared_ptr<const void> owner;
};

using KRecordList = std::vector<KRecord>;
using TimeLineList = std::vector<TimeLineRecord>;
using TransList = std::vector<TransRecord>;
using PriceList = std::vector<double>;
using DatetimeList = std::vector<Datetime>;
using StockList = std::vector<Stock>;
using BlockList = std::vector<Block>;
using StockWeightList = std::vector<StockWeight>;

}  // namespace zel
