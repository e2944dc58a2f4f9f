#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <locale>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/archive/text_oarchive.hpp>
#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConstants.h"
#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_clickhouse/src/factor/ReservedWords.h"
#include "utilities/AsciiCase.h"
#include "utilities/serialization/CheckedTextIArchive.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/thread/algorithm.h"
#include "zelmar/Exception.h"
#include "zelmar/KData.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/indicator/imp/IPriceList.h"

namespace zel {

namespace {

// No statement is empty between two ";": the script splitter would send it, and the server
// refuses an empty query.
const char* kSchemaScript =
    "CREATE TABLE IF NOT EXISTS factor_meta (name String, ktype LowCardinality(String), brief String, details "
    "String, create_at DateTime, update_at DateTime, need_persist UInt8, recover_type UInt8, is_active UInt8, "
    "formula String, start_date DateTime, block String) ENGINE = ReplacingMergeTree(update_at) PRIMARY KEY (name, "
    "ktype) ORDER BY (name, ktype);"
    "CREATE TABLE IF NOT EXISTS factor_day (market LowCardinality(String), code String, date DateTime) ENGINE = "
    "MergeTree PRIMARY KEY (market, code, date) ORDER BY (market, code, date) PARTITION BY market SETTINGS "
    "index_granularity = 2048;"
    "CREATE TABLE IF NOT EXISTS factor_set (name String, ktype LowCardinality(String), factor_name String, "
    "factor_seq UInt32, update_at DateTime) ENGINE = MergeTree PRIMARY KEY (name, ktype) ORDER BY (name, ktype)";

const char* kWideTable =
    "CREATE TABLE IF NOT EXISTS {} (market LowCardinality(String), code String, date DateTime) ENGINE = MergeTree "
    "PRIMARY KEY (market, code, date) ORDER BY (market, code, date) PARTITION BY {} SETTINGS index_granularity = "
    "8192";

std::string exceptionText(const char* what) {
    return what ? std::string(what) : std::string("Unknown error!");
}

// "<operation> failed: <text>" for a standard exception, "Unknown error!" for any other.
auto failedText(const char* operation) {
    return [operation](const char* what) {
        return what ? fmt::format("{} failed: {}", operation, what) : std::string("Unknown error!");
    };
}

std::string wideTableName(const KQuery::KType& ktype) {
    return toAsciiLower(fmt::format("factor_{}", ktype));
}

// Saves of one K type share the wide table's copies "{}_new" and "{}_old": one at a time,
// across every driver of the process. The look for a table the swap renamed away takes it too,
// so that it never meets a swap of this process between its two renames; a failed save's
// clean-up makes that look while it holds the lock.
std::recursive_mutex& swapMutex(const std::string& table) {
    static std::mutex s_guard;
    static std::map<std::string, std::recursive_mutex> s_mutexes;
    std::lock_guard<std::mutex> lock(s_guard);
    return s_mutexes[table];
}

bool tableExists(ClickHouseConnect& conn, const std::string& table) {
    bool found = false;
    conn.select(fmt::format("SELECT 1 FROM system.tables WHERE database = currentDatabase() AND name = '{}'",
                            escapeChString(table)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() > 0) {
                        found = true;
                    }
                });
    return found;
}

// The server renames the swap's pairs one by one: a save that stopped between them left the
// values only in "{}_old". They go back under the table's own name before anything creates an
// empty table there, which the next save would fill while it drops "{}_old".
void restoreSwappedAway(ClickHouseConnect& conn, const std::string& table) {
    if (tableExists(conn, table) || !tableExists(conn, table + "_old")) {
        return;
    }
    conn.execute(clickhouse::Query(fmt::format("RENAME TABLE {}_old TO {}", table, table)));
    ZEL_WARN("Factor table {} was missing after an unfinished swap: restored it from {}_old", table, table);
}

Datetime clampDate(const Datetime& d) {
    if (d < ClickHouseConstants::CLICKHOUSE_MIN_DATE) {
        return ClickHouseConstants::CLICKHOUSE_MIN_DATE;
    }
    if (d > ClickHouseConstants::CLICKHOUSE_MAX_DATE) {
        return ClickHouseConstants::CLICKHOUSE_MAX_DATE;
    }
    return d;
}

/// One computed value of a save, with NULL for a value that is not finite.
struct ValueRow {
    std::string market;
    std::string code;
    uint64_t date;
    double value;
    bool null;
};

// Rows per insert block of the store.
constexpr size_t kMaxInsertRows = 65536;

// The K-data table in zel_data whose keys a K type's wide table must keep.
const char* kdataTableOf(const KQuery::KType& ktype) {
    static const std::pair<const KQuery::KType*, const char*> kTables[] = {
        {&KQuery::DAY, "day_k"},         {&KQuery::WEEK, "week_k"},         {&KQuery::MONTH, "month_k"},
        {&KQuery::QUARTER, "quarter_k"}, {&KQuery::HALFYEAR, "halfyear_k"}, {&KQuery::YEAR, "year_k"},
        {&KQuery::MIN, "min_k"},         {&KQuery::MIN5, "min5_k"},         {&KQuery::MIN15, "min15_k"},
        {&KQuery::MIN30, "min30_k"},     {&KQuery::MIN60, "min60_k"},       {&KQuery::HOUR2, "hour2_k"},
    };
    for (const auto& [constant, table] : kTables) {
        if (ktype == *constant) {
            return table;
        }
    }
    return nullptr;
}

std::string deactivateSql(const std::string& name, const KQuery::KType& ktype) {
    return fmt::format("ALTER TABLE factor_meta UPDATE is_active=0 where name='{}' and ktype='{}'",
                       escapeChString(name), escapeChString(ktype));
}

Datetime fromSeconds(uint64_t seconds) {
    return Datetime::fromTimestampUTC(static_cast<int64_t>(seconds) * 1000000);
}

// Boost's archive tokens follow the stream's locale: a grouping locale would break the texts.
template <typename T>
std::string toArchiveText(const T& value) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    {
        boost::archive::text_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    }
    return os.str();
}

template <typename T>
void fromArchiveText(const std::string& text, T& value) {
    std::istringstream is(text);
    is.imbue(std::locale::classic());
    // The formula text comes from the database: read with the checks the library leaves out.
    CheckedTextIArchive ia(is);
    ia >> boost::serialization::make_nvp("value", value);
}

Indicator loadFormula(const std::string& text) {
    Indicator formula(std::make_shared<IndicatorImp>());
    fromArchiveText(text, formula);
    return formula;
}

Block loadBlock(const std::string& text) {
    Block block;
    fromArchiveText(text, block);
    return block;
}

/// One factor_meta row as the readers select it; the columns from brief on start at first, and
/// with withActive an is_active column that no reader uses follows recover_type.
struct MetaRow {
    std::string name;
    std::string ktype;
    std::string brief;
    std::string details;
    uint64_t createAt = 0;
    uint64_t updateAt = 0;
    bool needPersist = false;
    KQuery::RecoverType recoverType = KQuery::NO_RECOVER;
    std::string formula;
    uint64_t startDate = 0;
    std::string block;
};

MetaRow metaRow(const clickhouse::Block& b, size_t first, size_t i, bool withActive = false) {
    using namespace clickhouse;
    auto text = [&](size_t k) { return std::string((*column<ColumnString>(b, k))[i]); };
    auto seconds = [&](size_t k) { return column<ColumnUInt64>(b, k)->At(i); };
    MetaRow row;
    if (first == 2) {
        row.name = text(0);
        row.ktype = text(1);
    }
    row.brief = text(first);
    row.details = text(first + 1);
    row.createAt = seconds(first + 2);
    row.updateAt = seconds(first + 3);
    row.needPersist = column<ColumnUInt8>(b, first + 4)->At(i) != 0;
    row.recoverType = static_cast<KQuery::RecoverType>(column<ColumnUInt8>(b, first + 5)->At(i));
    const size_t rest = first + (withActive ? 7 : 6);
    row.formula = text(rest);
    row.startDate = seconds(rest + 1);
    row.block = text(rest + 2);
    return row;
}

}  // namespace

size_t ClickHouseFactorDriver::poolSizeLimit(size_t hardwareThreads) {
    return std::min<size_t>(hardwareThreads, 20);
}

ClickHouseFactorDriver::ClickHouseFactorDriver()
    : ClickHouseFactorDriver(poolSizeLimit(std::thread::hardware_concurrency())) {}

ClickHouseFactorDriver::ClickHouseFactorDriver(size_t maxPoolSize) {
    Parameter host = StockManager::instance().getKDataDriverParameter();
    const Parameter param = chConnectParam(host, {"zel_data", ChPortText::Int32});
    m_pool = std::make_unique<ResourcePool<ClickHouseConnect>>(param, maxPoolSize, 100);
    ZEL_CHECK(m_pool, "Failed malloc ConnectPool!");
    chLogAnyFailure(
        [&] {
            // The script creates the DAY wide table when it is missing.
            const std::string day = wideTableName(KQuery::DAY);
            std::lock_guard<std::recursive_mutex> lock(swapMutex(day));
            auto conn = m_pool->getWaitFor(0);
            restoreSwappedAway(*conn, day);
            conn->executeScript(kSchemaScript);
        },
        exceptionText);
}

ClickHouseFactorDriver::~ClickHouseFactorDriver() = default;

bool ClickHouseFactorDriver::isValidName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) {
        return false;
    }
    for (unsigned char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return g_reserved_words.find(name) == g_reserved_words.end();
}

bool ClickHouseFactorDriver::isSpecialIndicator(const Indicator& formula) {
    const auto& imp = formula.getImp();
    return !imp || std::dynamic_pointer_cast<IPriceList>(imp) != nullptr;
}

std::string ClickHouseFactorDriver::_getFactorTableName(const KQuery::KType& ktype) {
    ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    const std::string name = wideTableName(ktype);
    std::lock_guard<std::recursive_mutex> lock(swapMutex(name));
    auto conn = m_pool->getWaitFor(0);
    restoreSwappedAway(*conn, name);
    if (ktype == KQuery::DAY) {
        return name;
    }
    const int64_t seconds = KQuery::getKTypeInSeconds(ktype);
    const int64_t day = KQuery::getKTypeInSeconds(KQuery::DAY);
    if (seconds != day) {
        const char* partition = seconds > day ? "market" : "(market, toYear(date))";
        conn->execute(clickhouse::Query(fmt::format(fmt::runtime(kWideTable), name, partition)));
    }
    return name;
}

bool ClickHouseFactorDriver::_columnExists(const std::string& table, const std::string& column) {
    bool found = false;
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT 1 FROM system.columns WHERE database='zel_data' AND table='{}' AND name='{}' "
                            "LIMIT 1",
                            escapeChString(table), escapeChString(column)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() > 0) {
                        found = true;
                    }
                });
        },
        exceptionText);
    return found;
}

bool ClickHouseFactorDriver::hasFactor(const std::string& name, const KQuery::KType& ktype) {
    bool result = false;
    chLogAnyFailure(
        [&] {
            // max, not anyLast: an inactive older version must not hide the active one.
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT max(is_active) FROM factor_meta WHERE name='{}' AND ktype='{}'",
                            escapeChString(toAsciiUpper(name)), escapeChString(ktype)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() > 0) {
                        result = column<clickhouse::ColumnUInt8>(b, 0)->At(0) == 1;
                    }
                });
        },
        exceptionText);
    return result;
}

Factor ClickHouseFactorDriver::getFactor(const std::string& name, const KQuery::KType& ktype) {
    Factor result;
    chLogAnyFailure(
        [&] {
            const std::string upper = toAsciiUpper(name);
            std::string formula_str;
            std::string block_str;
            m_pool->getWaitFor(0)->select(
                fmt::format("select anyLast(brief), anyLast(details), toUInt64(anyLast(create_at)), "
                            "toUInt64(anyLast(update_at)), anyLast(need_persist), anyLast(recover_type), "
                            "anyLast(formula), toUInt64(anyLast(start_date)), anyLast(block) from factor_meta where "
                            "name='{}' and ktype='{}' and is_active=1",
                            escapeChString(upper), escapeChString(ktype)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    const MetaRow row = metaRow(b, 0, 0);
                    result.brief(row.brief);
                    result.details(row.details);
                    result.createAt(fromSeconds(row.createAt));
                    result.updateAt(fromSeconds(row.updateAt));
                    result.needSaveValue(row.needPersist);
                    result.recoverType(row.recoverType);
                    formula_str = row.formula;
                    const Datetime start = fromSeconds(row.startDate);
                    result.startDate(start.isNull() ? Datetime::min() : start);
                    block_str = row.block;
                });
            ZEL_CHECK(!formula_str.empty(), "Can't find factor: {} {}", name, ktype);
            result.formula(loadFormula(formula_str));
            result.block(loadBlock(block_str));
            result.name(upper);
            result.ktype(ktype);
        },
        exceptionText);
    return result;
}

std::vector<Factor> ClickHouseFactorDriver::getAllFactors() {
    std::vector<Factor> result;
    std::vector<MetaRow> rows;
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->select(
                "select anyLast(name), CAST(anyLast(ktype) As String), anyLast(brief), anyLast(details), "
                "toUInt64(anyLast(create_at)), toUInt64(anyLast(update_at)), anyLast(need_persist), "
                "anyLast(recover_type), anyLast(formula), toUInt64(anyLast(start_date)), anyLast(block) from "
                "factor_meta where is_active=1 group by name, ktype",
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        rows.push_back(metaRow(b, 2, i));
                    }
                },
                [&] { rows.clear(); });
            for (const MetaRow& row : rows) {
                if (row.formula.empty()) {
                    ZEL_WARN("Empty formula for factor {}", row.name);
                    continue;
                }
                Indicator formula = loadFormula(row.formula);
                Block block = row.block.empty() ? Block() : loadBlock(row.block);
                Factor factor(row.name, formula, row.ktype, row.brief, row.details, row.needPersist,
                              fromSeconds(row.startDate), block, row.recoverType);
                factor.createAt(fromSeconds(row.createAt));
                factor.updateAt(fromSeconds(row.updateAt));
                result.push_back(std::move(factor));
            }
        },
        failedText("getAllFactors"));
    return result;
}

void ClickHouseFactorDriver::saveFactor(const Factor& factor) {
    ZEL_SPEND_TIME("saveFactor");
    // Held from the copy's creation through the clean-up of a failed save.
    std::unique_lock<std::recursive_mutex> swapLock(swapMutex(wideTableName(factor.ktype())), std::defer_lock);
    try {
        ZEL_CHECK(isValidName(factor.name()), "Invalid factor name: {}", factor.name());
        Indicator stored = factor.formula().clone();
        stored.setContext(KData());
        const std::string formula_str = toArchiveText(stored);
        const std::string block_str = toArchiveText(factor.block());
        const Datetime createAt = factor.createAt().isNull() ? Datetime::now() : clampDate(factor.createAt());
        const Datetime startDate =
            factor.startDate().isNull() ? ClickHouseConstants::CLICKHOUSE_MIN_DATE : clampDate(factor.startDate());

        // One active version per definition: the earlier ones are deactivated first.
        m_pool->getWaitFor(0)->execute(clickhouse::Query(deactivateSql(factor.name(), factor.ktype())));
        m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format(
            "INSERT INTO factor_meta (name,ktype,brief,details,create_at,update_at,need_persist,recover_type,"
            "is_active, formula, start_date, block) VALUES ('{}', '{}', '{}', '{}', {}, now(), {}, {}, 1, '{}', {}, "
            "'{}')",
            escapeChString(factor.name()), escapeChString(factor.ktype()), escapeChString(factor.brief()),
            escapeChString(factor.details()), createAt.timestampUTC() / 1000000, factor.needSaveValue() ? 1 : 0,
            int(factor.recoverType()), escapeChString(formula_str), startDate.timestampUTC() / 1000000,
            escapeChString(block_str))));
        if (!factor.needSaveValue()) {
            return;
        }

        const std::string table = _getFactorTableName(factor.ktype());
        if (_columnExists(table, factor.name())) {
            return;
        }
        if (isSpecialIndicator(factor.formula())) {
            ZEL_WARN("The value of PRICELIST cannot be saved using this method.");
            return;
        }
        const StockList stocks =
            factor.block().empty() ? StockManager::instance().getStockList() : factor.block().getStockList();
        if (stocks.empty()) {
            return;
        }
        const KQuery query(startDate, Datetime(), factor.ktype(), factor.recoverType());

        swapLock.lock();
        const std::string tmp = fmt::format("{}_{}_tmp", table, factor.name());
        const std::string copy = fmt::format("{}_new", table);
        // The temporary table lives on this connection only: everything below runs on it.
        auto conn = m_pool->getWaitFor(0);
        auto run = [&](const std::string& sql) { conn->execute(clickhouse::Query(sql)); };
        run(fmt::format("DROP TABLE IF EXISTS {}", tmp));
        run(fmt::format("DROP TABLE IF EXISTS {}", copy));
        run(fmt::format("DROP TABLE IF EXISTS {}_old", table));
        run(
            fmt::format("CREATE TEMPORARY TABLE {} (market String, code String, date UInt64, value "
                        "Nullable(Float64))",
                        tmp));

        GlobalStealThreadPool* tg = global_steal_thread_pool;
        ZEL_ASSERT(tg);
        const size_t width = std::max<size_t>(tg->worker_num(), 1);
        const size_t n = stocks.size();
        const size_t batches = (n + width - 1) / width;
        std::vector<ValueRow> rows;
        for (size_t i = 0; i < batches; i++) {
            const size_t first = i * width;
            const size_t m = std::min(n, first + width) - first;
            ZEL_INFO("Processing batch {}/{} (stocks {}-{}|{}), factor '{}' ({})", i + 1, batches, first + 1, first + m,
                     n, factor.name(), factor.ktype());
            const std::vector<Indicator> results = global_parallel_for_index(
                0, m, [&](size_t k) { return factor.formula()(stocks[first + k].getKData(query)); });

            rows.clear();
            for (const Indicator& result : results) {
                if (!result.getImp() || result.getResultNumber() == 0 || result.size() == 0) {
                    continue;
                }
                const DatetimeList dates = result.getDatetimeList();
                if (dates.size() != result.size()) {
                    continue;
                }
                const Stock stock = result.getContext().getStock();
                for (size_t j = 0; j < dates.size(); j++) {
                    const double v = result.get(j, 0);
                    rows.push_back({stock.market(), stock.code(),
                                    static_cast<uint64_t>(dates[j].timestampUTC() / 1000000), v, !std::isfinite(v)});
                }
            }
            if (rows.empty()) {
                ZEL_WARN("Batch {}/{} contains no valid data, skipping", i + 1, batches);
                continue;
            }
            for (size_t begin = 0; begin < rows.size(); begin += kMaxInsertRows) {
                const size_t end = std::min(rows.size(), begin + kMaxInsertRows);
                auto market = std::make_shared<clickhouse::ColumnString>();
                auto code = std::make_shared<clickhouse::ColumnString>();
                auto date = std::make_shared<clickhouse::ColumnUInt64>();
                auto values = std::make_shared<clickhouse::ColumnFloat64>();
                auto value = std::make_shared<clickhouse::ColumnNullable>(values);
                for (size_t k = begin; k < end; k++) {
                    market->Append(rows[k].market);
                    code->Append(rows[k].code);
                    date->Append(rows[k].date);
                    values->Append(rows[k].null ? 0.0 : rows[k].value);
                    value->Append(rows[k].null);
                }
                clickhouse::Block block;
                block.AppendColumn("market", market);
                block.AppendColumn("code", code);
                block.AppendColumn("date", date);
                block.AppendColumn("value", value);
                conn->insert(tmp, block);
            }
        }

        ZEL_INFO("Waiting for completion...");
        run(fmt::format("CREATE TABLE IF NOT EXISTS {} AS {}", copy, table));
        run(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT exists {} Nullable(Float64) CODEC(Delta, LZ4);", copy,
                        factor.name()));
        // The copy's columns are named on both sides, so the rows do not depend on the order in
        // which the server lists them.
        std::vector<std::string> columns;
        conn->select(
            fmt::format("SELECT name FROM system.columns WHERE database='zel_data' AND table='{}'",
                        escapeChString(table)),
            [&](const clickhouse::Block& b) {
                if (b.GetRowCount() == 0) {
                    return;
                }
                auto names = column<clickhouse::ColumnString>(b, 0);
                for (size_t k = 0; k < b.GetRowCount(); k++) {
                    const std::string name((*names)[k]);
                    if (name != "market" && name != "code" && name != "date") {
                        columns.push_back(name);
                    }
                }
            },
            [&] { columns.clear(); });
        std::string target = "market, code, date";
        std::string source = "f.market, f.code, f.date";
        for (const std::string& c : columns) {
            target += ", " + c;
            source += ", f." + c;
        }
        std::string known;
        for (const std::string& market : StockManager::instance().getAllMarket()) {
            run(
                fmt::format("INSERT INTO {} ({}, {}) SELECT {}, fv.value AS {} FROM {} AS f LEFT JOIN {} AS fv ON "
                            "f.market=fv.market AND f.code=fv.code AND toUInt64(f.date)=fv.date WHERE f.market='{}';",
                            copy, target, factor.name(), source, factor.name(), table, tmp, escapeChString(market)));
            known += fmt::format("{}'{}'", known.empty() ? "" : ", ", escapeChString(market));
        }
        // The rows of a market the host has not loaded get no value of the new factor, but they
        // keep every earlier one: the swap must not drop them.
        run(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} AS f{};", copy, target, source, table,
                        known.empty() ? "" : fmt::format(" WHERE f.market NOT IN ({})", known)));

        run(fmt::format("DROP TABLE {}", tmp));
        if (m_beforeSwap) {
            m_beforeSwap(table);
        }
        run(fmt::format("RENAME TABLE {} TO {}_old, {} TO {};", table, table, copy, table));
        run(fmt::format("DROP TABLE {}_old", table));
    } catch (const std::exception& e) {
        ZEL_ERROR("{}", e.what());
        if (!swapLock.owns_lock()) {
            swapLock.lock();
        }
        _cleanUpFailedSave(factor.ktype());
    } catch (...) {
        ZEL_ERROR("Unknown error!");
    }
}

void ClickHouseFactorDriver::_cleanUpFailedSave(const KQuery::KType& ktype) {
    try {
        // Puts back the wide table when the swap renamed it away; "{}_old" is then gone, or a
        // leftover beside the wide table.
        const std::string table = _getFactorTableName(ktype);
        auto conn = m_pool->getWaitFor(0);
        conn->execute(clickhouse::Query(fmt::format("DROP TABLE IF EXISTS {}_new", table)));
        conn->execute(clickhouse::Query(fmt::format("DROP TABLE IF EXISTS {}_old", table)));
    } catch (const std::exception& e) {
        // The save's own failure is logged already; what is left over goes with the next save.
        ZEL_DEBUG("clean-up after a failed save stopped: {}", e.what());
    }
}

FactorSet ClickHouseFactorDriver::getFactorSet(const std::string& in_name, const KQuery::KType& ktype) {
    FactorSet result(in_name, ktype, Block());
    chLogAnyFailure(
        [&] {
            ZEL_CHECK(!in_name.empty(), "factor set name is empty!");
            std::vector<std::string> members;
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT factor_name FROM factor_set WHERE name='{}' AND ktype='{}' ORDER BY factor_seq ASC",
                            escapeChString(toAsciiUpper(in_name)), escapeChString(ktype)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    auto names = column<clickhouse::ColumnString>(b, 0);
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        members.emplace_back((*names)[i]);
                    }
                },
                [&] { members.clear(); });
            for (const std::string& member : members) {
                // Kept aside until the select is over: a retried select delivers its row again.
                std::optional<Factor> factor;
                m_pool->getWaitFor(0)->select(
                    fmt::format("SELECT name, CAST(ktype AS String), anyLast(brief) AS brief, anyLast(details) AS "
                                "details, toUInt64(anyLast(create_at)) AS create_at, toUInt64(anyLast(update_at)) AS "
                                "update_at, anyLast(need_persist) AS need_persist, anyLast(recover_type) AS "
                                "recover_type, anyLast(is_active) AS is_active, anyLast(formula) AS formula, "
                                "toUInt64(anyLast(start_date)) AS start_date, anyLast(block) AS block\n"
                                "FROM factor_meta\n"
                                "WHERE name='{}' AND ktype='{}'\n"
                                "GROUP BY name, ktype",
                                escapeChString(member), escapeChString(ktype)),
                    [&](const clickhouse::Block& b) {
                        if (b.GetRowCount() == 0) {
                            return;
                        }
                        try {
                            const MetaRow row = metaRow(b, 2, 0, true);
                            Factor f(row.name, loadFormula(row.formula), row.ktype, row.brief, row.details,
                                     row.needPersist, Datetime(), Block(), row.recoverType);
                            f.createAt(fromSeconds(row.createAt));
                            f.updateAt(fromSeconds(row.updateAt));
                            const Datetime start = fromSeconds(row.startDate);
                            f.startDate(start.isNull() ? Datetime::min() : start);
                            if (!row.block.empty()) {
                                f.block(loadBlock(row.block));
                            }
                            factor = std::move(f);
                        } catch (const std::exception& e) {
                            ZEL_WARN("Failed to load factor {}: {}", member, e.what());
                        }
                    },
                    [&] { factor.reset(); });
                if (factor) {
                    result.add(*factor);
                }
            }
        },
        failedText("getFactorSet"));
    return result;
}

std::vector<FactorSet> ClickHouseFactorDriver::getAllFactorSets() {
    std::vector<FactorSet> result;
    chLogAnyFailure(
        [&] {
            std::vector<std::pair<std::string, std::string>> sets;
            m_pool->getWaitFor(0)->select(
                "SELECT name, CAST(ktype AS String)\n"
                "FROM factor_set\n"
                "GROUP BY name, ktype\n"
                "ORDER BY name ASC, ktype ASC",
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    auto names = column<clickhouse::ColumnString>(b, 0);
                    auto ktypes = column<clickhouse::ColumnString>(b, 1);
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        sets.emplace_back((*names)[i], (*ktypes)[i]);
                    }
                },
                [&] { sets.clear(); });
            for (const auto& [name, ktype] : sets) {
                result.push_back(getFactorSet(name, ktype));
            }
        },
        failedText("getAllFactorSets"));
    return result;
}

void ClickHouseFactorDriver::saveFactorSet(const FactorSet& set) {
    if (set.empty() || set.name().empty() || set.ktype().empty()) {
        return;
    }
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->execute(
                clickhouse::Query(fmt::format("DELETE FROM factor_set WHERE name='{}' AND ktype='{}'",
                                              escapeChString(set.name()), escapeChString(set.ktype()))));
            auto name = std::make_shared<clickhouse::ColumnString>();
            auto ktype = std::make_shared<clickhouse::ColumnString>();
            auto factorName = std::make_shared<clickhouse::ColumnString>();
            auto factorSeq = std::make_shared<clickhouse::ColumnUInt32>();
            uint32_t seq = 0;
            for (const Factor& factor : set) {
                name->Append(set.name());
                ktype->Append(set.ktype());
                factorName->Append(factor.name());
                factorSeq->Append(seq++);
            }
            clickhouse::Block block;
            block.AppendColumn("name", name);
            block.AppendColumn("ktype", ktype);
            block.AppendColumn("factor_name", factorName);
            block.AppendColumn("factor_seq", factorSeq);
            m_pool->getWaitFor(0)->insert("factor_set", block);
        },
        exceptionText);
}

void ClickHouseFactorDriver::fillFactorTableIfEmpty(const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            const std::string table = _getFactorTableName(ktype);
            uint64_t rows = 0;
            m_pool->getWaitFor(0)->select(fmt::format("SELECT count(*) FROM {}", table),
                                          [&](const clickhouse::Block& b) {
                                              if (b.GetRowCount() > 0) {
                                                  rows = column<clickhouse::ColumnUInt64>(b, 0)->At(0);
                                              }
                                          });
            if (rows != 0) {
                return;
            }

            auto conn = m_pool->getWaitFor(0);
            const StockList stocks = StockManager::instance().getStockList();
            // (stock position, UTC seconds) in stock and date order: the keys refer to the stock
            // list rather than copying its texts into every row.
            std::vector<std::pair<size_t, uint64_t>> keys;
            const KQuery all(0, Null<int64_t>(), ktype);
            for (size_t i = 0; i < stocks.size(); i++) {
                ZEL_INFO("{}|{} {} table initializing", i + 1, stocks.size(), stocks[i].market_code());
                for (const Datetime& date : stocks[i].getDatetimeList(all)) {
                    keys.emplace_back(i, static_cast<uint64_t>(date.timestampUTC() / 1000000));
                }
            }
            if (keys.empty()) {
                return;
            }

            ZEL_INFO("waiting for create factor table ...");
            for (size_t first = 0; first < keys.size(); first += kMaxInsertRows) {
                const size_t last = std::min(keys.size(), first + kMaxInsertRows);
                auto market = std::make_shared<clickhouse::ColumnString>();
                auto code = std::make_shared<clickhouse::ColumnString>();
                auto date = std::make_shared<clickhouse::ColumnUInt64>();
                market->Reserve(last - first);
                code->Reserve(last - first);
                date->Reserve(last - first);
                for (size_t k = first; k < last; k++) {
                    const Stock& stock = stocks[keys[k].first];
                    market->Append(stock.market());
                    code->Append(stock.code());
                    date->Append(keys[k].second);
                }
                clickhouse::Block block;
                block.AppendColumn("market", market);
                block.AppendColumn("code", code);
                block.AppendColumn("date", date);
                conn->insert(table, block);
            }
        },
        exceptionText);
}

void ClickHouseFactorDriver::_checkAndRemoveInvalidData(const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            const std::string table = _getFactorTableName(ktype);
            const char* kdata = kdataTableOf(ktype);
            if (!kdata) {
                ZEL_WARN("Unsupported ktype for invalid data check: {}", ktype);
                return;
            }
            m_pool->getWaitFor(0)->execute(clickhouse::Query(
                fmt::format("DELETE FROM zel_data.{} WHERE (market, code, date) NOT IN (    SELECT market, code, "
                            "date     FROM zel_data.{})",
                            table, kdata)));
        },
        failedText("_checkAndRemoveInvalidData"));
}

void ClickHouseFactorDriver::removeFactor(const std::string& name, const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            const std::string upper = toAsciiUpper(name);
            m_pool->getWaitFor(0)->execute(clickhouse::Query(deactivateSql(upper, ktype)));
            const std::string table = _getFactorTableName(ktype);
            if (isValidName(upper)) {
                m_pool->getWaitFor(0)->execute(
                    clickhouse::Query(fmt::format("ALTER TABLE {} DROP COLUMN IF EXISTS {};", table, upper)));
            }
        },
        exceptionText);
}

void ClickHouseFactorDriver::_updateFactorBlock(const Factor& factor) {
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->execute(clickhouse::Query(deactivateSql(factor.name(), factor.ktype())));
            const std::string block_str = toArchiveText(factor.block());
            const std::string formula_str = toArchiveText(factor.formula());
            m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format(
                "INSERT INTO factor_meta (name,ktype,brief,details,create_at,update_at,need_persist,recover_type,"
                "is_active, formula, start_date, block) VALUES ('{}', '{}', '{}', '{}', now(), now(), {}, {}, 1, "
                "'{}', {}, '{}')",
                escapeChString(factor.name()), escapeChString(factor.ktype()), escapeChString(factor.brief()),
                escapeChString(factor.details()), factor.needSaveValue() ? 1 : 0, int(factor.recoverType()),
                escapeChString(formula_str), factor.startDate().timestampUTC() / 1000000, escapeChString(block_str))));
            ZEL_INFO("Updated block for factor '{}' ({})", factor.name(), factor.ktype());
        },
        failedText("_updateFactorBlock"));
}

void ClickHouseFactorDriver::removeFactorSet(const std::string& name, const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->execute(
                clickhouse::Query(fmt::format("DELETE FROM factor_set WHERE name='{}' AND ktype='{}'",
                                              escapeChString(toAsciiUpper(name)), escapeChString(ktype))));
        },
        failedText("removeFactorSet"));
}

void ClickHouseFactorDriver::updateAllFactorsValues(const KQuery::KType& ktype) {
    ZEL_SPEND_TIME("updateAllFactorsValues");
    chLogAnyFailure(
        [&] {
            ZEL_INFO("Checking invalid data in factor table, waiting...");
            _checkAndRemoveInvalidData(ktype);

            std::vector<Factor> factors = getAllFactors();
            for (Factor& factor : factors) {
                const Block& block = factor.block();
                if (block.category().empty()) {
                    continue;
                }
                const Block current = StockManager::instance().getBlock(block.category(), block.name());
                if (current.category().empty() || current == block) {
                    continue;
                }
                factor.block(current);
                _updateFactorBlock(factor);
            }

            std::vector<Factor> selected;
            for (const Factor& factor : factors) {
                if (factor.ktype() == ktype && factor.needSaveValue() && !isSpecialIndicator(factor.formula())) {
                    selected.push_back(factor);
                }
            }
            ZEL_INFO("Update {} factors values ...", selected.size());
            if (selected.empty()) {
                return;
            }
            const std::string table = _getFactorTableName(ktype);
            const StockList stocks = StockManager::instance().getStockList();
            if (stocks.empty()) {
                return;
            }

            std::set<std::string> column_names;
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT name FROM system.columns WHERE database='zel_data' AND table='{}'",
                            escapeChString(table)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    auto names = column<clickhouse::ColumnString>(b, 0);
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        column_names.emplace((*names)[i]);
                    }
                });
            for (const Factor& factor : selected) {
                ZEL_CHECK(column_names.find(factor.name()) != column_names.end(), "Column {} not exists in {}",
                          factor.name(), table);
            }

            std::unordered_map<std::string, Datetime> lastDates;
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT CAST(market As String), CAST(code As String), toUInt64(max(date)) FROM {} GROUP "
                            "BY market, code",
                            table),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    auto markets = column<clickhouse::ColumnString>(b, 0);
                    auto codes = column<clickhouse::ColumnString>(b, 1);
                    auto dates = column<clickhouse::ColumnUInt64>(b, 2);
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        if (dates->At(i) != 0) {
                            std::string key((*markets)[i]);
                            key.append((*codes)[i]);
                            lastDates[key] = fromSeconds(dates->At(i));
                        }
                    }
                },
                [&] { lastDates.clear(); });

            const size_t n = stocks.size();
            global_parallel_for_index_void_single(0, n, [&](size_t i) {
                ZEL_INFO("Update factors values {}|{} {}", i + 1, n, stocks[i].market_code());
                _updateAllFactorsValuesByStock(selected, table, stocks[i], lastDates);
            });
            ZEL_INFO("Waiting for store factors values done ...");
        },
        failedText("updateAllFactorsValues"));
}

void ClickHouseFactorDriver::_updateAllFactorsValuesByStock(
    const std::vector<Factor>& factors, const std::string& table, const Stock& stock,
    const std::unordered_map<std::string, Datetime>& lastDates) {
    chLogAnyFailure(
        [&] {
            if (factors.empty()) {
                return;
            }
            auto found = lastDates.find(stock.market_code());
            const Datetime last = found == lastDates.end() ? ClickHouseConstants::CLICKHOUSE_MIN_DATE : found->second;

            // One row per date, holding (factor position, value) in the order the factors gave them.
            struct Row {
                uint64_t date;
                std::vector<std::pair<size_t, double>> values;
            };
            std::vector<Row> rows;
            std::unordered_map<uint64_t, size_t> rowOf;  // market and code are the stock's
            for (size_t f = 0; f < factors.size(); f++) {
                const Factor& factor = factors[f];
                const Datetime start = last == ClickHouseConstants::CLICKHOUSE_MIN_DATE || last < factor.startDate()
                                           ? factor.startDate()
                                           : last;
                // Computed over the factor's whole range, as its save computes it: a window or a
                // reference to earlier bars needs the bars before the last stored date, and only
                // the dates after it are written.
                const KQuery query(factor.startDate(), Datetime::now(), factor.ktype(), KQuery::NO_RECOVER);
                if (!factor.block().empty() && !factor.block().have(stock)) {
                    continue;
                }
                const std::vector<Indicator> values = factor.getValues({stock}, query, false, false, false, false, {});
                if (values.empty()) {
                    return;
                }
                const Indicator& ind = values[0];
                if (!ind.getImp() || ind.getResultNumber() == 0 || ind.size() == 0) {
                    continue;
                }
                const DatetimeList dates = ind.getDatetimeList();
                if (dates.size() != ind.size()) {
                    continue;
                }
                for (size_t j = 0; j < dates.size(); j++) {
                    if (!(dates[j] > start)) {
                        continue;
                    }
                    const uint64_t seconds = static_cast<uint64_t>(dates[j].timestampUTC() / 1000000);
                    auto [at, added] = rowOf.emplace(seconds, rows.size());
                    if (added) {
                        rows.push_back({seconds, {}});
                    }
                    const double v = ind.get(j, 0);
                    rows[at->second].values.emplace_back(f, std::isfinite(v) ? v : Null<double>());
                }
            }
            if (rows.empty()) {
                return;
            }

            std::vector<size_t> columnFactors;  // factor positions, in the order first met
            std::vector<bool> hasColumn(factors.size(), false);
            for (const Row& row : rows) {
                for (const auto& [f, v] : row.values) {
                    if (!hasColumn[f]) {
                        hasColumn[f] = true;
                        columnFactors.push_back(f);
                    }
                }
            }
            auto market = std::make_shared<clickhouse::ColumnString>();
            auto code = std::make_shared<clickhouse::ColumnString>();
            auto date = std::make_shared<clickhouse::ColumnUInt64>();
            std::vector<std::shared_ptr<clickhouse::ColumnFloat64>> nested;
            std::vector<std::shared_ptr<clickhouse::ColumnNullable>> cells;
            for (size_t c = 0; c < columnFactors.size(); c++) {
                nested.push_back(std::make_shared<clickhouse::ColumnFloat64>());
                cells.push_back(std::make_shared<clickhouse::ColumnNullable>(nested.back()));
            }
            for (const Row& row : rows) {
                market->Append(stock.market());
                code->Append(stock.code());
                date->Append(row.date);
                for (size_t c = 0; c < columnFactors.size(); c++) {
                    auto cell = std::find_if(row.values.begin(), row.values.end(),
                                             [&](const auto& value) { return value.first == columnFactors[c]; });
                    nested[c]->Append(cell == row.values.end() ? 0.0 : cell->second);
                    cells[c]->Append(cell == row.values.end());
                }
            }
            clickhouse::Block block;
            block.AppendColumn("market", market);
            block.AppendColumn("code", code);
            block.AppendColumn("date", date);
            for (size_t c = 0; c < columnFactors.size(); c++) {
                block.AppendColumn(factors[columnFactors[c]].name(), cells[c]);
            }
            m_pool->getWaitFor(0)->insert(fmt::format("zel_data.{}", table), block);
        },
        failedText("updateAllFactorsValues"));
}

// ---- special factors' own value tables, and stored values back as indicators ----

namespace {

// Filled with the table's name and its PARTITION BY expression.
const char* kPriceListTable =
    "CREATE TABLE IF NOT exists {} (\n    market LowCardinality(String),\n    code String, date DateTime, value "
    "Float64 CODEC(Delta, LZ4)) \nENGINE =MergeTree \nPRIMARY KEY(market, code, date) \nORDER BY(market, code, date) "
    "\nPARTITION BY {}\nSETTINGS index_granularity = 8192;";

int64_t toSeconds(const Datetime& d) {
    return d.timestampUTC() / 1000000;
}

/// The stored values read, as one series per (name, market, code) in the order of its first
/// value; a series' values arrive in ascending date order, though not always adjacent (the wide
/// read appends each block column by column).
class StoredSeries {
public:
    struct Series {
        std::string name;
        std::string market;
        std::string code;
        DatetimeList dates;
        PriceList values;
    };

    /// The series of (name, market, code); rows of one stock come in runs, so the last one
    /// asked for is checked first.
    Series& of(const std::string& name, std::string_view market, std::string_view code) {
        if (m_last < m_series.size()) {
            const Series& last = m_series[m_last];
            if (last.market == market && last.code == code && last.name == name) {
                return touch(m_last);
            }
        }
        std::string key = name;
        key.append(1, '\0').append(market).append(1, '\0').append(code);
        auto [it, added] = m_index.emplace(std::move(key), m_series.size());
        if (added) {
            m_series.push_back({name, std::string(market), std::string(code), {}, {}});
        }
        m_last = it->second;
        return touch(m_last);
    }

    /// A read starts: what it appends can be taken back with undoRead.
    void beginRead() {
        m_readStart = m_series.size();
        m_touched.clear();
    }
    /// Drops what the current read appended: a repeated select delivers its blocks again.
    void undoRead() {
        for (const auto& [i, size] : m_touched) {
            m_series[i].dates.resize(size);
            m_series[i].values.resize(size);
        }
        if (m_series.size() > m_readStart) {
            for (auto it = m_index.begin(); it != m_index.end();) {
                it = it->second >= m_readStart ? m_index.erase(it) : std::next(it);
            }
            m_series.resize(m_readStart);
        }
        m_touched.clear();
        m_last = SIZE_MAX;
    }

    bool empty() const { return m_series.empty(); }
    const std::vector<Series>& all() const { return m_series; }

private:
    Series& touch(size_t i) {
        if (i < m_readStart) {
            m_touched.emplace(i, m_series[i].dates.size());  // kept from its first value of this read
        }
        return m_series[i];
    }

    std::vector<Series> m_series;
    std::unordered_map<std::string, size_t> m_index;
    std::map<size_t, size_t> m_touched;  // series of an earlier read -> its size before this read
    size_t m_readStart = 0;
    size_t m_last = SIZE_MAX;
};

/// A Nullable(Float64) result column: NULL reads as NaN.
class StoredValues {
public:
    StoredValues(const clickhouse::Block& b, size_t i)
        : m_column(column<clickhouse::ColumnNullable>(b, i)),
          m_values(m_column->Nested()->As<clickhouse::ColumnFloat64>()) {
        ZEL_CHECK(m_values, "column {} '{}' is {}, expected Nullable(Float64)", i, b.GetColumnName(i),
                  b.GetColumnType(i));
    }
    double operator[](size_t row) const { return m_column->IsNull(row) ? Null<double>() : m_values->At(row); }

private:
    std::shared_ptr<const clickhouse::ColumnNullable> m_column;
    std::shared_ptr<const clickhouse::ColumnFloat64> m_values;
};

/// The first and the last trading date of the stocks' markets for the query.
std::pair<Datetime, Datetime> getDatetimeStartAndLast(const StockList& stocks, const KQuery& query) {
    Datetime start = ClickHouseConstants::CLICKHOUSE_MAX_DATE;
    Datetime last = ClickHouseConstants::CLICKHOUSE_MIN_DATE;
    std::set<std::string> markets;
    for (const Stock& stock : stocks) {
        markets.insert(stock.market());
    }
    for (const std::string& market : markets) {
        const DatetimeList days = StockManager::instance().getTradingCalendar(query, market);
        if (days.empty()) {
            continue;
        }
        start = std::min(start, days.front());
        last = std::max(last, days.back());
    }
    return {start, last};
}

/// Makes ind carry the stored series as its values, with K data of the stock and the query as
/// its context: binding it to that stock's K data for the query then keeps these values.
void setIndicatorData(Indicator& ind, const Stock& stock, const KQuery& query, const DatetimeList& date_list,
                      const PriceList& value_list) {
    ZEL_ASSERT(date_list.size() == value_list.size());
    if (ClickHouseFactorDriver::isSpecialIndicator(ind)) {
        ind = PRICELIST();
        ind.getImp()->setParam<DatetimeList>("align_date_list", date_list);
        ind.getImp()->setParam<PriceList>("data", value_list);
    }
    KRecordList records;
    records.reserve(date_list.size());
    for (const Datetime& d : date_list) {
        records.emplace_back(d, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    }
    KData context(std::make_shared<KDataPrivatedBufferImp>(stock, query, std::move(records)));
    IndicatorImp& imp = *ind.getImp();
    imp._readyBuffer(date_list.size(), 1);
    imp.m_context = context;
    std::copy(value_list.begin(), value_list.end(), imp.data(0));
    imp.updateDiscard(false);
}

}  // namespace

std::string ClickHouseFactorDriver::_getPriceListTableName(const std::string& name, const KQuery::KType& ktype) {
    // Both become part of the table's name.
    ZEL_CHECK(isValidName(name), "Invalid factor name: {}", name);
    ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    const std::string table = toAsciiLower(fmt::format("factor_{}_{}_values", name, ktype));
    const bool longer = KQuery::getKTypeInSeconds(ktype) > KQuery::getKTypeInSeconds(KQuery::DAY);
    const char* partition = longer ? "market " : "(market, toYear(date))";
    m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format(fmt::runtime(kPriceListTable), table, partition)));
    return table;
}

void ClickHouseFactorDriver::savePriceList(const Factor& factor, const std::string& market, const std::string& code,
                                           const DatetimeList& dates, const PriceList& values, bool replace) {
    chLogAnyFailure(
        [&] {
            ZEL_ASSERT(dates.size() == values.size());
            checkChStockKeys(market, code);
            const std::string table = _getPriceListTableName(factor.name(), factor.ktype());
            const std::string where =
                fmt::format("WHERE market='{}' AND code='{}'", escapeChString(market), escapeChString(code));
            Datetime last = ClickHouseConstants::CLICKHOUSE_MIN_DATE;
            if (replace) {
                m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format("DELETE FROM {} {}", table, where)));
            } else {
                m_pool->getWaitFor(0)->select(fmt::format("SELECT toUInt64(max(date)) FROM {} {}", table, where),
                                              [&](const clickhouse::Block& b) {
                                                  if (b.GetRowCount() > 0) {
                                                      const uint64_t seconds =
                                                          column<clickhouse::ColumnUInt64>(b, 0)->At(0);
                                                      if (seconds != 0) {
                                                          last = fromSeconds(seconds);
                                                      }
                                                  }
                                              });
            }
            auto marketCol = std::make_shared<clickhouse::ColumnString>();
            auto codeCol = std::make_shared<clickhouse::ColumnString>();
            auto dateCol = std::make_shared<clickhouse::ColumnDateTime>();
            auto valueCol = std::make_shared<clickhouse::ColumnFloat64>();
            for (size_t i = 0; i < dates.size(); i++) {
                if (dates[i] <= last) {
                    continue;
                }
                marketCol->Append(market);
                codeCol->Append(code);
                dateCol->Append(static_cast<std::time_t>(toSeconds(dates[i])));
                valueCol->Append(std::isfinite(values[i]) ? values[i] : Null<double>());
            }
            if (valueCol->Size() == 0) {
                return;
            }
            clickhouse::Block block;
            block.AppendColumn("market", marketCol);
            block.AppendColumn("code", codeCol);
            block.AppendColumn("date", dateCol);
            block.AppendColumn("value", valueCol);
            m_pool->getWaitFor(0)->insert(table, block);
        },
        [&](const char* what) {
            return what ? fmt::format("Failed to save price list for factor '{}': {}", factor.name(), what)
                        : std::string("Unknown error!");
        });
}

std::vector<std::vector<Indicator>> ClickHouseFactorDriver::loadIndicatorValues(
    const std::vector<Indicator>& indicators, const StockList& stocks, const KQuery& query, bool align, bool fill_null,
    bool to_value, const DatetimeList& dates) {
    std::vector<std::vector<Indicator>> result;
    if (indicators.empty() || stocks.empty()) {
        return result;
    }
    for (size_t i = 0; i < stocks.size(); i++) {
        ZEL_CHECK(!stocks[i].isNull(), "The {} Stock is null! {}", i, stocks[i]);
    }

    chLogAnyFailure(
        [&] {
            std::vector<Indicator> specials;
            std::vector<Indicator> others;
            for (const Indicator& ind : indicators) {
                (isSpecialIndicator(ind) ? specials : others).push_back(ind);
            }

            const std::string table = _getFactorTableName(query.kType());
            std::set<std::string> columns;
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT name FROM system.columns WHERE database='zel_data' AND table='{}' AND name NOT IN "
                            "('market', 'code', 'date')",
                            escapeChString(table)),
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        columns.emplace(column<clickhouse::ColumnString>(b, 0)->At(i));
                    }
                },
                [&] { columns.clear(); });
            std::set<std::string> wanted;
            for (const Indicator& ind : others) {
                if (columns.count(ind.name())) {
                    wanted.insert(ind.name());
                }
            }

            const auto [start, last] = getDatetimeStartAndLast(stocks, query);
            const int64_t start_s = toSeconds(start);
            const int64_t last_s = toSeconds(last);

            StoredSeries stored;
            auto readInto = [&](const std::string& sql, const std::function<void(const clickhouse::Block&)>& read) {
                stored.beginRead();
                m_pool->getWaitFor(0)->select(sql, read, [&] { stored.undoRead(); });
            };
            auto keyColumns = [](const clickhouse::Block& b) {
                return std::make_tuple(column<clickhouse::ColumnString>(b, 0), column<clickhouse::ColumnString>(b, 1),
                                       column<clickhouse::ColumnUInt64>(b, 2));
            };

            if (!wanted.empty()) {
                std::string stockList = "(";
                for (size_t i = 0; i < stocks.size(); i++) {
                    stockList += fmt::format("{}('{}','{}')", i ? "," : "", escapeChString(stocks[i].market()),
                                             escapeChString(stocks[i].code()));
                }
                stockList += ")";
                std::string names;
                for (const std::string& name : wanted) {
                    names += names.empty() ? name : ", " + name;
                }
                const std::string sql = fmt::format(
                    "\n    SELECT \n        CAST(market As String),\n        code,\n        "
                    "toUInt64(date),\n        {}\n    FROM zel_data.{}\n    WHERE (market, code) IN {}\n "
                    "       AND date>={} AND date<={}\n    ORDER BY market, code, date;",
                    toAsciiUpper(names), table, stockList, start_s, last_s);
                readInto(sql, [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    const auto [market, code, date] = keyColumns(b);
                    const size_t rows = b.GetRowCount();
                    DatetimeList rowDates(rows);
                    for (size_t i = 0; i < rows; i++) {
                        rowDates[i] = fromSeconds(date->At(i));
                    }
                    size_t k = 3;
                    for (const std::string& name : wanted) {
                        const StoredValues values(b, k++);
                        for (size_t i = 0; i < rows;) {
                            // One run of rows of one stock at a time.
                            const std::string_view m = market->At(i), c = code->At(i);
                            StoredSeries::Series& series = stored.of(name, m, c);
                            for (; i < rows && market->At(i) == m && code->At(i) == c; i++) {
                                series.dates.push_back(rowDates[i]);
                                series.values.push_back(values[i]);
                            }
                        }
                    }
                });
            }

            for (const Stock& stock : stocks) {
                for (const Indicator& ind : specials) {
                    const std::string name = ind.name();
                    if (!isValidName(name)) {
                        continue;
                    }
                    const std::string special = _getPriceListTableName(name, query.kType());
                    const std::string sql = fmt::format(
                        "\nSELECT \n    CAST(market As String),\n    code,\n    toUInt64(date),\n    value\nFROM "
                        "zel_data.{}\nWHERE market='{}' AND code='{}'\n    AND date>={} AND date<={}\nORDER BY market, "
                        "code, date;",
                        special, escapeChString(stock.market()), escapeChString(stock.code()), start_s, last_s);
                    readInto(sql, [&](const clickhouse::Block& b) {
                        if (b.GetRowCount() == 0) {
                            return;
                        }
                        const auto [market, code, date] = keyColumns(b);
                        const auto values = column<clickhouse::ColumnFloat64>(b, 3);
                        for (size_t i = 0; i < b.GetRowCount(); i++) {
                            StoredSeries::Series& series = stored.of(name, market->At(i), code->At(i));
                            series.dates.push_back(fromSeconds(date->At(i)));
                            series.values.push_back(values->At(i));
                        }
                    });
                }
            }

            // A later duplicate overwrites an earlier one.
            std::unordered_map<std::string, size_t> stockPos;
            for (size_t i = 0; i < stocks.size(); i++) {
                stockPos[stocks[i].market_code()] = i;
            }
            std::unordered_map<std::string, size_t> indPos;
            for (size_t k = 0; k < indicators.size(); k++) {
                indPos[toAsciiUpper(indicators[k].name())] = k;
            }
            result.resize(stocks.size());
            for (auto& list : result) {
                list.reserve(indicators.size());
                for (const Indicator& ind : indicators) {
                    list.emplace_back(ind.getImp() ? ind.getImp()->clone() : std::make_shared<IndicatorImp>());
                }
            }
            if (stored.empty()) {
                return;
            }
            for (const StoredSeries::Series& series : stored.all()) {
                const auto s = stockPos.find(series.market + series.code);
                const auto k = indPos.find(series.name);
                if (s == stockPos.end() || k == indPos.end()) {
                    continue;
                }
                Indicator ind = indicators[k->second].clone();
                setIndicatorData(ind, stocks[s->second], query, series.dates, series.values);
                result[s->second][k->second] = ind;
            }

            if (align) {
                const DatetimeList d = dates.empty() ? StockManager::instance().getTradingCalendar(query, "SH") : dates;
                const Indicator null = PRICELIST(PriceList(d.size(), Null<double>()), d, 0);
                global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
                    const KData kd = stocks[i].getKData(query);
                    for (Indicator& ind : result[i]) {
                        if (kd.empty()) {
                            ind = null;
                        } else {
                            ind = ALIGN(d, fill_null)(ind)(kd);
                            if (to_value) {
                                ind = ind.getResult(0);
                            }
                        }
                    }
                });
            } else {
                global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
                    const KData kd = stocks[i].getKData(query);
                    for (Indicator& ind : result[i]) {
                        ind = ind(kd);
                        if (to_value) {
                            ind = ind.getResult(0);
                        }
                    }
                });
            }
        },
        failedText("loadIndicatorValues"));
    return result;
}

}  // namespace zel
