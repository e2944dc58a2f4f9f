#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "zelmar/Datetime.h"

namespace zel {

/// A query by index or by date over one K type. The stand-in applies no
/// price adjustment: the recover type is only carried.
class KQuery {
public:
    using KType = std::string;

    enum QueryType { INDEX = 0, DATE = 1, INVALID = 2 };
    enum RecoverType { NO_RECOVER = 0, FORWARD = 1, BACKWARD = 2 };

    // Upper-case names, compared byte for byte.
    static const KType DAY;
    static const KType WEEK;
    static const KType MONTH;
    static const KType QUARTER;
    static const KType HALFYEAR;
    static const KType YEAR;
    static const KType MIN;
    static const KType MIN3;
    static const KType MIN5;
    static const KType MIN15;
    static const KType MIN30;
    static const KType MIN60;
    static const KType HOUR2;
    static const KType TIMELINE;
    static const KType TRANS;

    /// Index query 0 .. Null<int64_t>() over DAY.
    KQuery();

    /// Index query; an end of Null<int64_t>() runs to the last record. The K type is upper-cased.
    KQuery(int64_t start, int64_t end = Null<int64_t>(), const KType& ktype = DAY,
           RecoverType recoverType = NO_RECOVER);

    /// Date query [start, end); a null end is open. The K type is upper-cased.
    KQuery(const Datetime& start, const Datetime& end = Datetime(), const KType& ktype = DAY,
           RecoverType recoverType = NO_RECOVER);

    /// A query of the given type over DAY with the default range.
    explicit KQuery(QueryType queryType);

    QueryType queryType() const noexcept {
        return m_queryType;
    }
    const KType& kType() const noexcept {
        return m_ktype;
    }
    RecoverType recoverType() const noexcept {
        return m_recoverType;
    }
    /// Null<int64_t>() for a date query.
    int64_t start() const noexcept {
        return m_start;
    }
    int64_t end() const noexcept {
        return m_end;
    }
    /// Null for an index query.
    const Datetime& startDatetime() const noexcept {
        return m_startDatetime;
    }
    const Datetime& endDatetime() const noexcept {
        return m_endDatetime;
    }

    /// FNV-1a 64 over every field.
    uint64_t hash() const noexcept;

    bool operator==(const KQuery& other) const noexcept;
    bool operator!=(const KQuery& other) const noexcept {
        return !(*this == other);
    }

    static std::string getQueryTypeName(QueryType queryType);
    /// An unknown name gives INVALID.
    static QueryType getQueryTypeEnum(const std::string& name);
    /// Both give the upper-cased name.
    static std::string getKTypeName(const KType& ktype);
    static KType getKTypeEnum(const std::string& name);
    static std::string getRecoverTypeName(RecoverType recoverType);
    /// An unknown name gives NO_RECOVER.
    static RecoverType getRecoverTypeEnum(const std::string& name);

    /// One of the 15 constants, exact upper case.
    static bool isBaseKType(const std::string& ktype);
    /// A base or registered extra K type, exact upper case ("min" is not valid).
    static bool isValidKType(const std::string& ktype);
    /// DAY, WEEK, MONTH, QUARTER, HALFYEAR, YEAR, MIN, MIN3, MIN5, MIN15, MIN30, MIN60, HOUR2, TIMELINE, TRANS.
    static const std::vector<KType>& getBaseKTypeList();

    /// Case-insensitive; an unknown K type throws zel::exception.
    static int32_t getKTypeInMin(const KType& ktype);
    /// Case-insensitive; an unknown K type throws zel::exception.
    static int64_t getKTypeInSeconds(const KType& ktype);

    /// [stand-in only] A K type the host rates but does not name. The name is upper-cased.
    static void registerExtraKType(const KType& name, int64_t seconds);
    /// [stand-in only]
    static void clearExtraKTypes();

private:
    QueryType m_queryType;
    KType m_ktype;
    RecoverType m_recoverType;
    int64_t m_start;
    int64_t m_end;
    Datetime m_startDatetime;
    Datetime m_endDatetime;
};

/// "KQuery(INDEX, 0, 9223372036854775807, DAY, NO_RECOVER)" or "KQuery(DATE, <start>, <end>, DAY, NO_RECOVER)".
std::ostream& operator<<(std::ostream& os, const KQuery& query);
std::string toString(const KQuery& query);

}  // namespace zel

template <>
struct fmt::formatter<zel::KQuery> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const zel::KQuery& q, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(zel::toString(q), ctx);
    }
};
