/*
 * Each call is routed by market and K type to one HDF5 file writer, and a base-info SQLite
 * connection is opened lazily and cached. setConfig builds one writer per market and configured K
 * type, keyed by the upper-case market plus a kind suffix. getWriter maps a call's K type to that
 * key, sending derived periods to their base kind's writer. Each data call upper-cases the market
 * and K type, checks the code and forwards the normalized values. Until setConfig has built a
 * writer for the key, calls find none and are dropped with a warning; addMarket and addStockType
 * write to the base-info database instead.
 */
#include "plugin_arrayfeed/src/ImportKDataToHdf5Plugin.h"

#include <exception>

#include <fmt/core.h>

#include "plugin_arrayfeed/src/BaseInfoSqlite.h"
#include "utilities/AsciiCase.h"
#include "utilities/PluginEntry.h"
#include "utilities/StockTypeIds.h"
#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel {

namespace {

// The suffix is appended to the upper-case market to form the writer key, and the pattern takes
// the data path and the lower-case market: data path "/d", market "SH" and DAY give the file
// "/d/sh_day.h5" under the key "SH_DAY".
struct DataKind {
    const char* suffix;
    const char* pattern;
};

// The data kind of a configured K type (upper case); null for one that has no file.
const DataKind* dataKindOf(const std::string& ktype) {
    static const DataKind kDay{"_DAY", "{}/{}_day.h5"};
    static const DataKind kMin{"_MIN", "{}/{}_1min.h5"};
    static const DataKind kMin5{"_MIN5", "{}/{}_5min.h5"};
    static const DataKind kTimeLine{"_TIMELINE", "{}/{}_time.h5"};
    static const DataKind kTrans{"_TRANSDATA", "{}/{}_trans.h5"};
    if (ktype == KQuery::DAY) {
        return &kDay;
    } else if (ktype == KQuery::MIN) {
        return &kMin;
    } else if (ktype == KQuery::MIN5) {
        return &kMin5;
    } else if (ktype == "TIMELINE") {
        return &kTimeLine;
    } else if (ktype == "TRANS" || ktype == "TRANSDATA") {
        return &kTrans;
    }
    return nullptr;
}

// The writer-key suffix of a call's K type: derived periods live in their base kind's file.
const char* suffixOf(const KQuery::KType& ktype) {
    // WEEK through YEAR return "_DAY", so a period call reaches the writer that holds the day
    // bars; MIN60 with market "SZ" gives the key "SZ_MIN5". Any other K type yields null, which
    // getWriter logs and drops.
    if (ktype == KQuery::DAY || ktype == KQuery::WEEK || ktype == KQuery::MONTH || ktype == KQuery::QUARTER ||
        ktype == KQuery::YEAR || ktype == KQuery::HALFYEAR) {
        return "_DAY";
    } else if (ktype == KQuery::MIN) {
        return "_MIN";
    } else if (ktype == KQuery::MIN5 || ktype == KQuery::MIN15 || ktype == KQuery::MIN30 || ktype == KQuery::MIN60 ||
               ktype == KQuery::HOUR2) {
        return "_MIN5";
    } else if (ktype == KQuery::TIMELINE) {
        return "_TIMELINE";
    } else if (ktype == KQuery::TRANS) {
        return "_TRANSDATA";
    }
    return nullptr;
}

// A market becomes part of a file name and a code part of an HDF5 path, which HDF5 reads as a C
// string: a NUL byte would cut the name to another one, a "/" lead into another directory or group.
bool isSafeName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Refused with an error: such a code would address another stock's table.
bool isSafeCode(const std::string& code) {
    if (isSafeName(code)) {
        return true;
    }
    ZEL_ERROR("Invalid code '{}': it must not be empty or hold '/' or a NUL byte!", escapeControlBytes(code));
    return false;
}

// Lengths are counted in bytes of the raw, not yet upper-cased, arguments. Only the three add
// calls run this check.
void checkStockKeys(const std::string& market, const std::string& code) {
    ZEL_CHECK(market.size() <= 4, "market '{}' too long (max 4, got {})", escapeControlBytes(market), market.size());
    ZEL_CHECK(code.size() <= 16, "code '{}' too long (max 16, got {})", escapeControlBytes(code), code.size());
}

}  // namespace

// The base-info connection is released before the writers, and with them their files, are
// destroyed.
ImportKDataToHdf5Plugin::~ImportKDataToHdf5Plugin() {
    m_baseinfo_conn.reset();
    m_writers.clear();
}

std::string ImportKDataToHdf5Plugin::info() const {
    return R"({{"name":"arrayfeed","version": 1.0,"description":"","author":"zelmar"}})";
}

bool ImportKDataToHdf5Plugin::setConfig(const std::string& datapath, const std::vector<std::string>& markets,
                                        const std::vector<std::string>& ktypes, const std::string& baseinfo_path) {
    // Resetting the connection makes the next getBaseInfoConnect open the newly configured path.
    m_baseinfo_path = baseinfo_path;
    m_baseinfo_conn.reset();
    // An empty market list leaves every existing writer in place and reports success.
    if (markets.empty()) {
        return true;
    }
    // One failure anywhere marks the whole configuration as failed, but the remaining markets are
    // still checked and their errors logged.
    bool failed = false;
    for (const auto& market : markets) {
        if (!isSafeName(market)) {
            ZEL_ERROR("Invalid market '{}': it must not be empty or hold '/' or a NUL byte!",
                      escapeControlBytes(market));
            failed = true;
            continue;
        }
        const std::string upper = toAsciiUpper(market);
        const std::string lower = toAsciiLower(market);
        try {
            for (const auto& ktype : ktypes) {
                const DataKind* kind = dataKindOf(toAsciiUpper(ktype));
                if (!kind) {
                    ZEL_ERROR("Unsupported ktype: {}", ktype);
                    failed = true;
                    // An unsupported K type stops this market's loop, so its later K types get no
                    // writer.
                    break;
                }
                // The pattern is a runtime string, not a literal, so fmt needs runtime() to accept
                // it.
                const std::string filename = fmt::format(fmt::runtime(kind->pattern), datapath, lower);
                const std::string key = upper + kind->suffix;
                // The old writer of the key closes only once the new one is in place.
                auto writer = std::make_unique<ImportKDataToHdf5Impl>(filename);
                m_writers[key].swap(writer);
                writer.reset();
                // A writer that could not open its file stays in the map only until the clear
                // below.
                if (!m_writers[key]->hasFile()) {
                    ZEL_ERROR("Failed to create or open hdf5 file for {} {}! datapath: {}", market, ktype, datapath);
                    failed = true;
                    break;
                }
            }
        } catch (const std::exception&) {
            // Opening failures are logged where they happen; the flag drops every writer below.
            failed = true;
        }
    }
    if (failed) {
        // The clear drops every writer, including those built by earlier successful calls, so a
        // failed call leaves no writer behind.
        m_writers.clear();
        return false;
    }
    return true;
}

ImportKDataToHdf5Impl* ImportKDataToHdf5Plugin::getWriter(const std::string& market, const std::string& code,
                                                          const KQuery::KType& ktype) {
    const char* suffix = suffixOf(ktype);
    if (!suffix) {
        ZEL_ERROR("Unsupported ktype: {}", ktype);
        return nullptr;
    }
    // Callers pass the market already upper-cased, so the key matches the one setConfig built.
    auto it = m_writers.find(market + suffix);
    if (it == m_writers.end()) {
        ZEL_WARN("Writer not configured for {} {} {}! Please include the ktype in setConfig", market, code, ktype);
        return nullptr;
    }
    return it->second.get();
}

Datetime ImportKDataToHdf5Plugin::getLastDatetime(const std::string& market, const std::string& code,
                                                  const KQuery::KType& ktype) {
    // The K type is compared in upper case, so "day" and "Day" are accepted.
    const std::string nktype = toAsciiUpper(ktype);
    ZEL_CHECK(KQuery::DAY == nktype || KQuery::MIN == nktype || KQuery::MIN5 == nktype || nktype == KQuery::TIMELINE ||
                  nktype == KQuery::TRANS,
              "Only DAY or MIN or MIN5 or TIMELINE or TRANS support! {}", ktype);
    if (!isSafeCode(code)) {
        // An invalid code gives the same empty Datetime as a market without a writer.
        return Datetime();
    }
    const std::string nmarket = toAsciiUpper(market);
    auto* writer = getWriter(nmarket, code, nktype);
    return writer ? writer->getLastDatetime(nmarket, code, nktype) : Datetime();
}

void ImportKDataToHdf5Plugin::addKRecordList(const std::string& market, const std::string& code,
                                             const KRecordList& records, const KQuery::KType& ktype) {
    // This runs before the empty check, so oversized keys fail the call even when there are no
    // records.
    checkStockKeys(market, code);
    const std::string nktype = toAsciiUpper(ktype);
    ZEL_CHECK(KQuery::DAY == nktype || KQuery::MIN == nktype || KQuery::MIN5 == nktype,
              "Only DAY or MIN or MIN5 support!");
    // An empty list returns before the writer lookup, so a missing writer then goes unreported.
    if (records.empty() || !isSafeCode(code)) {
        return;
    }
    const std::string nmarket = toAsciiUpper(market);
    if (auto* writer = getWriter(nmarket, code, nktype)) {
        writer->addKRecordList(nmarket, code, records, nktype);
    }
}

void ImportKDataToHdf5Plugin::addTimeLineList(const std::string& market, const std::string& code,
                                              const TimeLineList& records) {
    checkStockKeys(market, code);
    if (records.empty() || !isSafeCode(code)) {
        return;
    }
    const std::string nmarket = toAsciiUpper(market);
    if (auto* writer = getWriter(nmarket, code, "TIMELINE")) {
        writer->addTimeLineList(nmarket, code, records);
    }
}

void ImportKDataToHdf5Plugin::addTransList(const std::string& market, const std::string& code,
                                           const TransList& records) {
    checkStockKeys(market, code);
    if (records.empty() || !isSafeCode(code)) {
        return;
    }
    const std::string nmarket = toAsciiUpper(market);
    if (auto* writer = getWriter(nmarket, code, KQuery::TRANS)) {
        writer->addTransList(nmarket, code, records);
    }
}

void ImportKDataToHdf5Plugin::updateIndex(const std::string& market, const std::string& code,
                                          const KQuery::KType& ktype) {
    const std::string nktype = toAsciiUpper(ktype);
    // Only DAY and MIN5 have period index tables derived from them.
    ZEL_CHECK(KQuery::DAY == nktype || KQuery::MIN5 == nktype, "Only DAY or MIN5 support! but {}", ktype);
    if (!isSafeCode(code)) {
        return;
    }
    const std::string nmarket = toAsciiUpper(market);
    if (auto* writer = getWriter(nmarket, code, nktype)) {
        writer->updateIndex(nmarket, code, nktype);
    }
}

void ImportKDataToHdf5Plugin::remove(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                                     Datetime datetime) {
    const std::string nktype = toAsciiUpper(ktype);
    ZEL_ASSERT(KQuery::DAY == nktype || KQuery::MIN5 == nktype || KQuery::MIN == nktype || nktype == KQuery::TIMELINE ||
               nktype == KQuery::TRANS);
    // The code is checked before the lookup, so a code holding '/' never reaches the writer's
    // table paths.
    if (!isSafeCode(code)) {
        return;
    }
    const std::string nmarket = toAsciiUpper(market);
    if (auto* writer = getWriter(nmarket, code, nktype)) {
        writer->remove(nmarket, code, nktype, datetime);
    }
}

std::shared_ptr<SQLiteConnect> ImportKDataToHdf5Plugin::getBaseInfoConnect() {
    // Once a connection is open, it is reused until setConfig resets it.
    if (m_baseinfo_conn) {
        return m_baseinfo_conn;
    }
    if (m_baseinfo_path.empty()) {
        ZEL_ERROR("baseinfo_path not configured! Please pass it via setConfig.");
        return nullptr;
    }
    // If opening yields null, nothing is cached and the next call tries again.
    m_baseinfo_conn = arrayfeed::openBaseInfo(m_baseinfo_path);
    return m_baseinfo_conn;
}

bool ImportKDataToHdf5Plugin::addMarket(const std::string& market, const std::string& name,
                                        const std::string& description, const std::string& code, uint64_t openTime1,
                                        uint64_t closeTime1, uint64_t openTime2, uint64_t closeTime2) {
    // The same four-byte limit as for stock keys; the market is stored upper-cased.
    if (market.size() > 4) {
        ZEL_ERROR("market '{}' too long (max 4, got {})", market, market.size());
        return false;
    }
    auto conn = getBaseInfoConnect();
    if (!conn) {
        return false;
    }
    return arrayfeed::insertMarket(*conn, toAsciiUpper(market), name, description, code, openTime1, closeTime1,
                                   openTime2, closeTime2);
}

bool ImportKDataToHdf5Plugin::addStockType(uint32_t type, const std::string& description, uint32_t precision,
                                           double tick, double tickValue, double minTradeNumber,
                                           double maxTradeNumber) {
    // The type id is checked before any connection is opened, so a rejected id opens no database.
    if (!checkNewStockTypeId(type)) {
        return false;
    }
    auto conn = getBaseInfoConnect();
    if (!conn) {
        return false;
    }
    return arrayfeed::insertStockType(*conn, type, description, precision, tick, tickValue, minTradeNumber,
                                      maxTradeNumber);
}

}  // namespace zel

ZEL_PLUGIN_ENTRY(zel::ImportKDataToHdf5Plugin)
