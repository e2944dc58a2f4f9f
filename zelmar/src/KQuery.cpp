/*
 * Defines the K type name constants and a fixed table of base types with their lengths in minutes
 * and seconds. Next to it sits a process-wide registry of extra types with lengths in seconds,
 * guarded by a shared_mutex. Length lookups upper-case the name and search the base table, then
 * the registry, and fail the check for unknown names. So an extra type must be registered before
 * its length is asked for, and clearExtraKTypes drops every extra type. KQuery itself stores its K
 * type upper-cased, and its hash and equality cover the same seven fields.
 */
#include "zelmar/KQuery.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "zelmar/Exception.h"
#include "zelmar/src/TextUtil.h"

namespace zel {

const KQuery::KType KQuery::DAY("DAY");
const KQuery::KType KQuery::WEEK("WEEK");
const KQuery::KType KQuery::MONTH("MONTH");
const KQuery::KType KQuery::QUARTER("QUARTER");
const KQuery::KType KQuery::HALFYEAR("HALFYEAR");
const KQuery::KType KQuery::YEAR("YEAR");
const KQuery::KType KQuery::MIN("MIN");
const KQuery::KType KQuery::MIN3("MIN3");
const KQuery::KType KQuery::MIN5("MIN5");
const KQuery::KType KQuery::MIN15("MIN15");
const KQuery::KType KQuery::MIN30("MIN30");
const KQuery::KType KQuery::MIN60("MIN60");
const KQuery::KType KQuery::HOUR2("HOUR2");
const KQuery::KType KQuery::TIMELINE("TIMELINE");
const KQuery::KType KQuery::TRANS("TRANS");

namespace {

using detail::upperCopy;

// One row of the base table: the type's name, its length in minutes and its length in seconds.
struct BaseKType {
    const char* name;
    int32_t minutes;
    int64_t seconds;
};

// Built from literals, not from the KQuery constants, so that no static
// initialisation order matters.
constexpr BaseKType kBaseKTypes[] = {
    {"DAY", 240, 86400},           {"WEEK", 1200, 604800},         {"MONTH", 4800, 2592000},
    {"QUARTER", 14400, 7776000},   {"HALFYEAR", 28800, 15552000},  {"YEAR", 57600, 31536000},
    {"MIN", 1, 60},                {"MIN3", 3, 180},               {"MIN5", 5, 300},
    {"MIN15", 15, 900},            {"MIN30", 30, 1800},            {"MIN60", 60, 3600},
    {"HOUR2", 120, 7200},          {"TIMELINE", 1, 60},            {"TRANS", 0, 3},
};

// The compare is exact and case-sensitive, so callers that accept any case upper-case the name
// first.
const BaseKType* findBase(const std::string& ktype) {
    for (const auto& b : kBaseKTypes) {
        if (ktype == b.name) {
            return &b;
        }
    }
    return nullptr;
}

// The shared_mutex lets many lookups run at once, while registering and clearing take it alone.
// Keys are upper-cased names.
struct ExtraKTypes {
    std::shared_mutex mutex;
    std::map<std::string, int64_t> seconds;
};

ExtraKTypes& extraKTypes() {
    // A function-local static is built on first use, so registration from another static
    // initialiser finds it already constructed.
    static ExtraKTypes s_extra;
    return s_extra;
}

// The value is copied out while the shared lock is still held.
bool findExtra(const std::string& ktype, int64_t& seconds) {
    auto& extra = extraKTypes();
    std::shared_lock<std::shared_mutex> lock(extra.mutex);
    auto it = extra.seconds.find(ktype);
    if (it == extra.seconds.end()) {
        return false;
    }
    seconds = it->second;
    return true;
}

// One FNV-1a step per byte: xor the byte in, then multiply by the 64-bit FNV prime. The caller
// seeds h with the FNV offset basis.
void fnv1a(uint64_t& h, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
}

}  // namespace

// Delegates to the index constructor with start 0. The other arguments take the header's defaults.
KQuery::KQuery() : KQuery(int64_t(0)) {}

KQuery::KQuery(int64_t start, int64_t end, const KType& ktype, RecoverType recoverType)
: m_queryType(INDEX), m_ktype(upperCopy(ktype)), m_recoverType(recoverType), m_start(start), m_end(end) {}

// The index fields are set to Null, so a date query never matches an index query on start and end.
KQuery::KQuery(const Datetime& start, const Datetime& end, const KType& ktype, RecoverType recoverType)
: m_queryType(DATE),
  m_ktype(upperCopy(ktype)),
  m_recoverType(recoverType),
  m_start(Null<int64_t>()),
  m_end(Null<int64_t>()),
  m_startDatetime(start),
  m_endDatetime(end) {}

// For DATE the start becomes Null and Datetime::min(). The end fields keep what the delegated
// constructor left.
KQuery::KQuery(QueryType queryType) : KQuery() {
    m_queryType = queryType;
    if (queryType == DATE) {
        m_start = Null<int64_t>();
        m_startDatetime = Datetime::min();
    }
}

// The hash feeds the same fields that operator== compares, so equal queries hash equal. The enums
// are widened to a fixed int32_t and the datetimes are hashed by their ticks. The K type
// contributes only its bytes, with no length.
uint64_t KQuery::hash() const noexcept {
    uint64_t h = 14695981039346656037ULL;
    const int32_t qt = m_queryType;
    const int32_t rt = m_recoverType;
    const int64_t sd = m_startDatetime.ticks();
    const int64_t ed = m_endDatetime.ticks();
    fnv1a(h, &qt, sizeof(qt));
    fnv1a(h, m_ktype.data(), m_ktype.size());
    fnv1a(h, &m_start, sizeof(m_start));
    fnv1a(h, &m_end, sizeof(m_end));
    fnv1a(h, &sd, sizeof(sd));
    fnv1a(h, &ed, sizeof(ed));
    fnv1a(h, &rt, sizeof(rt));
    return h;
}

bool KQuery::operator==(const KQuery& other) const noexcept {
    return m_queryType == other.m_queryType && m_ktype == other.m_ktype && m_recoverType == other.m_recoverType &&
           m_start == other.m_start && m_end == other.m_end && m_startDatetime == other.m_startDatetime &&
           m_endDatetime == other.m_endDatetime;
}

std::string KQuery::getQueryTypeName(QueryType queryType) {
    switch (queryType) {
        case INDEX:
            return "INDEX";
        case DATE:
            return "DATE";
        default:
            // Any value other than INDEX or DATE prints as "INVALID".
            return "INVALID";
    }
}

// Any case is accepted, and an unrecognised name gives INVALID rather than an error.
KQuery::QueryType KQuery::getQueryTypeEnum(const std::string& name) {
    const std::string n = upperCopy(name);
    if (n == "INDEX") {
        return INDEX;
    }
    if (n == "DATE") {
        return DATE;
    }
    return INVALID;
}

// Only upper-cases the name. An unknown type passes through unchecked.
std::string KQuery::getKTypeName(const KType& ktype) {
    return upperCopy(ktype);
}

// Like getKTypeName, no check is made that the name is a known type.
KQuery::KType KQuery::getKTypeEnum(const std::string& name) {
    return upperCopy(name);
}

std::string KQuery::getRecoverTypeName(RecoverType recoverType) {
    switch (recoverType) {
        case FORWARD:
            return "FORWARD";
        case BACKWARD:
            return "BACKWARD";
        default:
            // Any value other than FORWARD or BACKWARD prints as "NO_RECOVER".
            return "NO_RECOVER";
    }
}

// Any unrecognised name, the empty one included, gives NO_RECOVER.
KQuery::RecoverType KQuery::getRecoverTypeEnum(const std::string& name) {
    const std::string n = upperCopy(name);
    if (n == "FORWARD") {
        return FORWARD;
    }
    if (n == "BACKWARD") {
        return BACKWARD;
    }
    return NO_RECOVER;
}

// The name is not upper-cased here, so "day" is not a base type, while getKTypeInSeconds("day")
// still works.
bool KQuery::isBaseKType(const std::string& ktype) {
    return findBase(ktype) != nullptr;
}

// Also case-sensitive, since the registry holds upper-cased keys.
bool KQuery::isValidKType(const std::string& ktype) {
    int64_t seconds = 0;
    return isBaseKType(ktype) || findExtra(ktype, seconds);
}

const std::vector<KQuery::KType>& KQuery::getBaseKTypeList() {
    // Built once, on the first call, in the table's order.
    static const std::vector<KType> s_list = [] {
        std::vector<KType> list;
        for (const auto& b : kBaseKTypes) {
            list.emplace_back(b.name);
        }
        return list;
    }();
    return s_list;
}

int32_t KQuery::getKTypeInMin(const KType& ktype) {
    const std::string name = upperCopy(ktype);
    if (const auto* b = findBase(name)) {
        return b->minutes;
    }
    int64_t seconds = 0;
    ZEL_CHECK(findExtra(name, seconds), "Unknown ktype: {}", ktype);
    // Extra lengths are cut to whole minutes, so a 90-second type reports 1.
    return int32_t(seconds / 60);
}

int64_t KQuery::getKTypeInSeconds(const KType& ktype) {
    const std::string name = upperCopy(ktype);
    if (const auto* b = findBase(name)) {
        return b->seconds;
    }
    int64_t seconds = 0;
    ZEL_CHECK(findExtra(name, seconds), "Unknown ktype: {}", ktype);
    return seconds;
}

// A base name is refused after upper-casing. Registering an existing extra name replaces its
// length.
void KQuery::registerExtraKType(const KType& name, int64_t seconds) {
    const std::string n = upperCopy(name);
    ZEL_CHECK(!isBaseKType(n), "{} is a base ktype", n);
    auto& extra = extraKTypes();
    std::unique_lock<std::shared_mutex> lock(extra.mutex);
    extra.seconds[n] = seconds;
}

// After this, every extra name fails the length lookups and isValidKType.
void KQuery::clearExtraKTypes() {
    auto& extra = extraKTypes();
    std::unique_lock<std::shared_mutex> lock(extra.mutex);
    extra.seconds.clear();
}

std::string toString(const KQuery& q) {
    const std::string kind = KQuery::getQueryTypeName(q.queryType());
    const std::string rec = KQuery::getRecoverTypeName(q.recoverType());
    // DATE queries show their datetimes, and all others show their start and end indices.
    if (q.queryType() == KQuery::DATE) {
        return fmt::format("KQuery({}, {}, {}, {}, {})", kind, q.startDatetime().str(), q.endDatetime().str(),
                           q.kType(), rec);
    }
    return fmt::format("KQuery({}, {}, {}, {}, {})", kind, q.start(), q.end(), q.kType(), rec);
}

std::ostream& operator<<(std::ostream& os, const KQuery& query) {
    return os << toString(query);
}

}  // namespace zel
