#pragma once
// Extra K types: periods the host does not know, built on demand from one of its base K types,
// either by a phase-end function or by a fixed count of base bars.
//
// The registry has no lock. Registration and release change it in place, so callers keep them
// apart from every other use; lookups copy their entry first and build bars on local lists.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"

namespace zel::extra {

using PhaseEndFunc = std::function<Datetime(const Datetime&)>;

/// One registered extra K type. The fixed-count form has m_bars > 0 and no function; the
/// phase-end form has m_bars 0 and its function.
class KTypeExtra {
public:
    /// Phase-end form: consecutive base bars with one phase end make one bar dated at it.
    KTypeExtra(const std::string& ktype, const std::string& basetype, int32_t minutes, const PhaseEndFunc& phaseEnd);
    /// Fixed-count form: runs of `bars` base bars from the stock's first one, each dated at its
    /// last bar; the nominal length is that many base bars.
    KTypeExtra(const std::string& ktype, const std::string& basetype, int32_t bars);

    KTypeExtra(const KTypeExtra&) = default;
    KTypeExtra(KTypeExtra&&) noexcept = default;
    KTypeExtra& operator=(const KTypeExtra&) = default;
    KTypeExtra& operator=(KTypeExtra&&) noexcept = default;
    ~KTypeExtra() = default;

    std::string m_ktype;     // upper case
    std::string m_basetype;  // upper case
    int32_t m_minutes = 0;
    int32_t m_bars = 0;
    PhaseEndFunc getPhaseEnd;
};

/// By upper-case name; an entry is never replaced.
extern std::unordered_map<std::string, KTypeExtra> g_ktype_extra;

/// A non-empty function registers the phase-end form with n minutes, an empty one the
/// fixed-count form with n bars. Throws zel::exception for a base K type as name, an unknown
/// base type, a name registered before (in any case) or a bad n; the registry is then unchanged.
void registerKTypeExtra(const std::string& ktype, const std::string& basetype, int n, const PhaseEndFunc& getPhaseEnd);
void releaseKExtra();
bool isExtraKType(const std::string& ktype);
std::vector<std::string> getExtraKTypeList();
/// 0 for a name that is not registered.
int getKTypeExtraMinutes(const std::string& ktype);

/// The stock's extra bars for an INDEX or DATE query on an extra K type. A DATE query on the
/// phase-end form may return bars dated at or after its end: the base range is widened by one
/// bar length on each side and the groups are cut only at the start.
KRecordList getExtraKRecordList(const Stock& stock, const KQuery& query);
/// Builds the stock's whole list of extra bars on every call.
size_t getStockExtraCount(const Stock& stock, const std::string& ktype);
/// True when the query selects the non-empty range [start, end) of the stock's extra bars.
bool getStockExtraIndexRange(const Stock& stock, const KQuery& query, size_t& start, size_t& end);

}  // namespace zel::extra
