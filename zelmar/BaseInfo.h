/*
 * Plain value types for market reference data: a stock's base record, a market with its index code
 * and two trading sessions, a stock type's tick and trade limits, a rights record, a dated set of
 * finance values and a bond yield. Each is copied by value and compared with ==. Most use
 * defaulted member-wise comparison; MarketInfo compares by market code alone. Null<MarketInfo>()
 * is the default-constructed market, so a lookup result can be tested against it with ==.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"

namespace zel {

/// A stock's base information, fields in wire order. The default record is
/// the "not found" one.
struct StockInfo {
    std::string market;
    std::string code;
    std::string name;
    // Null<uint32_t>() is the one default that sets the "not found" record apart. The other
    // numbers start at 0, except precision, which starts at 1.
    uint32_t type = Null<uint32_t>();
    uint32_t valid = 0;
    uint64_t startDate = 0;
    uint64_t endDate = 0;
    uint32_t precision = 1;
    double tick = 0.0;
    double tickValue = 0.0;
    double minTradeNumber = 0.0;
    double maxTradeNumber = 0.0;

    // Defaulted == compares every field in declaration order, so the doubles compare by value. A
    // record whose tick is NaN is therefore unequal even to a copy of itself.
    bool operator==(const StockInfo&) const = default;
};

class MarketInfo {
public:
    /// The null market information (empty market).
    MarketInfo();
    // Opening and closing times are TimeDelta spans. Two sessions are stored, for example a
    // morning and an afternoon session.
    MarketInfo(const std::string& market, const std::string& name, const std::string& description,
               const std::string& code, const Datetime& lastDate, TimeDelta openTime1, TimeDelta closeTime1,
               TimeDelta openTime2, TimeDelta closeTime2);

    const std::string& market() const noexcept {
        return m_market;
    }
    const std::string& name() const noexcept {
        return m_name;
    }
    const std::string& description() const noexcept {
        return m_description;
    }
    /// The code of the market's index.
    const std::string& code() const noexcept {
        return m_code;
    }
    const Datetime& lastDate() const noexcept {
        return m_lastDate;
    }
    TimeDelta openTime1() const noexcept {
        return m_openTime1;
    }
    TimeDelta closeTime1() const noexcept {
        return m_closeTime1;
    }
    TimeDelta openTime2() const noexcept {
        return m_openTime2;
    }
    TimeDelta closeTime2() const noexcept {
        return m_closeTime2;
    }

    /// Compares the market code only: a market equals Null<MarketInfo>() when it has none.
    bool operator==(const MarketInfo& other) const noexcept {
        // Name, description, index code, last date and session times are ignored here. Two records
        // for the same market code compare equal even when those other fields differ.
        return m_market == other.m_market;
    }
    bool operator!=(const MarketInfo& other) const noexcept {
        return !(*this == other);
    }

private:
    std::string m_market;
    std::string m_name;
    std::string m_description;
    std::string m_code;
    Datetime m_lastDate;
    TimeDelta m_openTime1;
    TimeDelta m_closeTime1;
    TimeDelta m_openTime2;
    TimeDelta m_closeTime2;
};

// The result has an empty market string. Any MarketInfo whose market string is empty therefore
// equals it.
template <>
inline MarketInfo Null<MarketInfo>() {
    return MarketInfo();
}

class StockTypeInfo {
public:
    StockTypeInfo();
    StockTypeInfo(uint32_t type, const std::string& description, double tick, double tickValue, int precision,
                  double minTradeNumber, double maxTradeNumber);

    uint32_t type() const noexcept {
        return m_type;
    }
    const std::string& description() const noexcept {
        return m_description;
    }
    double tick() const noexcept {
        return m_tick;
    }
    double tickValue() const noexcept {
        return m_tickValue;
    }
    /// tickValue / tick, 0 when tick is 0.
    double unit() const noexcept {
        // For example, tick 0.01 with tickValue 0.01 gives 1, and tick 0.5 with tickValue 5 gives
        // 10. The guard returns 0 instead of dividing by a zero tick.
        return m_tick == 0.0 ? 0.0 : m_tickValue / m_tick;
    }
    int precision() const noexcept {
        return m_precision;
    }
    double minTradeNumber() const noexcept {
        return m_minTradeNumber;
    }
    double maxTradeNumber() const noexcept {
        return m_maxTradeNumber;
    }

    // Compares all seven fields, description included. Two types with the same code but different
    // text are unequal.
    bool operator==(const StockTypeInfo&) const = default;

private:
    uint32_t m_type;
    std::string m_description;
    double m_tick;
    double m_tickValue;
    int m_precision;
    double m_minTradeNumber;
    double m_maxTradeNumber;
};

/// One weight (rights) record of a stock.
class StockWeight {
public:
    StockWeight();
    StockWeight(const Datetime& datetime, double countAsGift, double countForSell, double priceForSell,
                double bonus, double countOfIncreasement, double totalCount, double freeCount, double suogu);

    const Datetime& datetime() const noexcept {
        return m_datetime;
    }
    double countAsGift() const noexcept {
        return m_countAsGift;
    }
    double countForSell() const noexcept {
        return m_countForSell;
    }
    double priceForSell() const noexcept {
        return m_priceForSell;
    }
    double bonus() const noexcept {
        return m_bonus;
    }
    double countOfIncreasement() const noexcept {
        return m_countOfIncreasement;
    }
    double totalCount() const noexcept {
        return m_totalCount;
    }
    double freeCount() const noexcept {
        return m_freeCount;
    }
    double suogu() const noexcept {
        return m_suogu;
    }

    // The datetime and all eight amounts must match. Doubles compare exactly, so a value
    // recomputed by arithmetic may not equal the stored one.
    bool operator==(const StockWeight&) const = default;

private:
    Datetime m_datetime;
    double m_countAsGift;
    double m_countForSell;
    double m_priceForSell;
    double m_bonus;
    double m_countOfIncreasement;
    double m_totalCount;
    double m_freeCount;
    double m_suogu;
};

using StockWeightList = std::vector<StockWeight>;

struct HistoryFinanceInfo {
    Datetime fileDate;
    Datetime reportDate;
    std::vector<float> values;

    // The values vector compares element by element and length by length. An empty vector equals
    // only an empty one.
    bool operator==(const HistoryFinanceInfo&) const = default;
};

/// The ten-year government bond yield of one date.
struct ZhBond10 {
    Datetime date;
    double value = 0.0;

    ZhBond10() = default;
    // Both fields are taken as given. The date may be null and the value is not checked.
    ZhBond10(const Datetime& date, double value) : date(date), value(value) {}

    bool operator==(const ZhBond10&) const = default;
};

}  // namespace zel
