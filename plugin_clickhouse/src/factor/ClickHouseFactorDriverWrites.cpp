// The factor store's value writes: a factor's values computed into its new wide-table column,
// the key rows of the wide tables, the update of every stored factor's values, and the special
// factors' own value tables.
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConstants.h"
#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseScales.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_clickhouse/src/factor/FactorStoreSupport.h"
#include "plugin_clickhouse/src/factor/WideTableClaim.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/thread/algorithm.h"
#include "zelmar/Exception.h"
#include "zelmar/KData.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"
#include "zelmar/StockManager.h"

namespace zel {

using namespace factorstore;
using chscale::fromUtcSeconds;
using chscale::utcSeconds;

namespace {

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

/// The key columns of rows the store inserts (market, code, date), filled row by row and put at
/// the head of the insert's block. The wide tables take the date as UTC seconds; a special
/// factor's table takes a DateTime.
template <class DateColumn = clickhouse::ColumnUInt64>
struct KeyColumns {
    std::shared_ptr<clickhouse::ColumnString> market = std::make_shared<clickhouse::ColumnString>();
    std::shared_ptr<clickhouse::ColumnString> code = std::make_shared<clickhouse::ColumnString>();
    std::shared_ptr<DateColumn> date = std::make_shared<DateColumn>();

    void reserve(size_t rows) {
        market->Reserve(rows);
        code->Reserve(rows);
        date->Reserve(rows);
    }
    template <class Date>
    void append(const std::string& m, const std::string& c, Date d) {
        market->Append(m);
        code->Append(c);
        date->Append(d);
    }
    size_t rows() const { return date->Size(); }
    /// A block of the keys; the caller appends the value columns.
    clickhouse::Block block() const {
        clickhouse::Block b;
        b.AppendColumn("market", market);
        b.AppendColumn("code", code);
        b.AppendColumn("date", date);
        return b;
    }
};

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

/// The condition of the wide table's rows whose key has no K record in zel_data's K-data table
/// of the K type; empty, with a warning, for a K type without one.
std::string keysWithoutBars(const KQuery::KType& ktype) {
    const char* kdata = kdataTableOf(ktype);
    if (!kdata) {
        ZEL_WARN("Unsupported ktype for invalid data check: {}", ktype);
        return {};
    }
    return fmt::format("(market, code, date) NOT IN (    SELECT market, code, date     FROM zel_data.{})", kdata);
}

/// Deletes the table's rows that meet the condition; returns once the server has carried the
/// deletion out (SqlDialect waits for the mutation of a server that runs it as one).
void deleteRows(ClickHouseConnect& conn, const std::string& table, const std::string& condition) {
    conn.execute(clickhouse::Query(fmt::format("DELETE FROM zel_data.{} WHERE {}", table, condition)));
}

/// Whether a stock has a K record of the K type after its last key in the wide table (any
/// record, for a stock without a key): only such a stock can get a new row from the update.
bool anyBarAfterItsKeys(const StockList& stocks, const KQuery::KType& ktype,
                        const std::unordered_map<std::string, Datetime>& lastDates) {
    for (const Stock& stock : stocks) {
        const auto found = lastDates.find(stock.market_code());
        if (found == lastDates.end()) {
            if (stock.getCount(ktype) != 0) {
                return true;
            }
            continue;
        }
        for (const Datetime& date : stock.getDatetimeList(KQuery(found->second, Datetime(), ktype))) {
            if (date > found->second) {
                return true;
            }
        }
    }
    return false;
}

/// Stocks' insert blocks of an update as one: the keys, then every factor column that any of
/// them holds, in the order first met. A stock's rows are NULL in a column its block lacks, as
/// its own insert would have left them.
clickhouse::Block concatenated(const std::vector<clickhouse::Block>& blocks) {
    if (blocks.size() == 1) {
        return blocks.front();
    }
    std::vector<std::string> names;
    std::vector<clickhouse::ColumnRef> columns;
    for (const clickhouse::Block& b : blocks) {
        for (size_t c = 0; c < b.GetColumnCount(); c++) {
            if (std::find(names.begin(), names.end(), b.GetColumnName(c)) == names.end()) {
                names.push_back(b.GetColumnName(c));
                columns.push_back(b[c]->CloneEmpty());
            }
        }
    }
    for (const clickhouse::Block& b : blocks) {
        for (size_t k = 0; k < names.size(); k++) {
            size_t c = 0;
            while (c < b.GetColumnCount() && b.GetColumnName(c) != names[k]) {
                c++;
            }
            if (c < b.GetColumnCount()) {
                columns[k]->Append(b[c]);
                continue;
            }
            // Every block has the keys: what one lacks is a factor's Nullable(Float64).
            const auto cells = columns[k]->As<clickhouse::ColumnNullable>();
            const auto values = cells->Nested()->As<clickhouse::ColumnFloat64>();
            for (size_t r = 0; r < b.GetRowCount(); r++) {
                values->Append(0.0);
                cells->Append(true);
            }
        }
    }
    clickhouse::Block block;
    for (size_t k = 0; k < names.size(); k++) {
        block.AppendColumn(names[k], columns[k]);
    }
    return block;
}

/// The new rows of an update's stocks, sent in inserts of at most kMaxInsertRows rows, a stock's
/// rows in one (a stock of more rows alone). The server makes a part of every insert: with an
/// insert per stock, every update of a table in daily use would add a thousand small parts,
/// which the table that the next swap replaces holds and its DROP removes file by file after the
/// give-back, so that the caller waits longer the more the table is used. The pool's tasks add
/// at once; the caller sends the rest after them.
class UpdateInserts {
public:
    UpdateInserts(ResourcePool<ClickHouseConnect>& pool, const std::string& table) : m_pool(pool), m_table(table) {}

    /// Sends what was gathered first when the block would take it past the bound.
    void add(clickhouse::Block block) {
        if (block.GetRowCount() == 0) {
            return;
        }
        std::vector<clickhouse::Block> full;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_blocks.empty() && m_rows + block.GetRowCount() > kMaxInsertRows) {
                full.swap(m_blocks);
                m_rows = 0;
            }
            m_rows += block.GetRowCount();
            m_blocks.push_back(std::move(block));
        }
        send(full);
    }

    /// Sends what is left; called once no task adds any more. Throws when an insert's rows went
    /// out and its answer was lost: the copy may hold them or not, so it must not be swapped in.
    void flush() {
        std::vector<clickhouse::Block> rest;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            rest.swap(m_blocks);
            m_rows = 0;
        }
        send(rest);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_lost.empty()) {
            throw InsertOutcomeUnknown(m_lost);
        }
    }

private:
    // An insert the server refused costs its own stocks' rows, which the next update computes
    // again from their last stored dates; the other stocks go on. One whose answer was lost
    // costs the copy: nothing more is sent into it.
    void send(const std::vector<clickhouse::Block>& blocks) {
        if (blocks.empty()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_lost.empty()) {
                return;
            }
        }
        try {
            m_pool.getWaitFor(0)->insert(fmt::format("zel_data.{}", m_table), concatenated(blocks));
        } catch (const InsertOutcomeUnknown& e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_lost.empty()) {
                m_lost = e.what();
            }
        } catch (const std::exception& e) {
            ZEL_ERROR("{}", failedText("updateAllFactorsValues")(e.what()));
        } catch (...) {
            ZEL_ERROR("{}", failedText("updateAllFactorsValues")(nullptr));
        }
    }

    ResourcePool<ClickHouseConnect>& m_pool;
    const std::string m_table;
    std::mutex m_mutex;
    std::vector<clickhouse::Block> m_blocks;  // gathered, not sent yet
    size_t m_rows = 0;                        // their rows
    std::string m_lost;                       // the error of the first insert whose answer was lost
};

/// The values of stocks [first, first + count) for one batch of a save: the formula over each
/// stock's K data for the query, one stock per pool task. A result without values, or whose
/// dates do not match its values, gives no row.
std::vector<ValueRow> computeBatch(const Factor& factor, const StockList& stocks, size_t first, size_t count,
                                   const KQuery& query) {
    const std::vector<Indicator> results = global_parallel_for_index(
        0, count, [&](size_t k) { return factor.formula()(stocks[first + k].getKData(query)); });
    std::vector<ValueRow> rows;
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
            rows.push_back(
                {stock.market(), stock.code(), static_cast<uint64_t>(utcSeconds(dates[j])), v, !std::isfinite(v)});
        }
    }
    return rows;
}

/// Inserts a batch's rows into the save's temporary table, in blocks of at most kMaxInsertRows.
void insertValueBlocks(ClickHouseConnect& conn, const std::string& tmp, const std::vector<ValueRow>& rows) {
    for (size_t begin = 0; begin < rows.size(); begin += kMaxInsertRows) {
        const size_t end = std::min(rows.size(), begin + kMaxInsertRows);
        KeyColumns keys;
        keys.reserve(end - begin);
        auto values = std::make_shared<clickhouse::ColumnFloat64>();
        auto value = std::make_shared<clickhouse::ColumnNullable>(values);
        for (size_t k = begin; k < end; k++) {
            keys.append(rows[k].market, rows[k].code, rows[k].date);
            values->Append(rows[k].null ? 0.0 : rows[k].value);
            value->Append(rows[k].null);
        }
        clickhouse::Block block = keys.block();
        block.AppendColumn("value", value);
        conn.insert(tmp, block);
    }
}

/// The definition row a save wrote, as a refused save takes it back (deactivateVersionSql).
struct SavedVersion {
    std::string formulaText;
    std::string createSeconds;
    uint64_t writtenAt = 0;  // update_at, UTC seconds
    bool removed = false;    // every earlier version was inactive: a removal's
};

/// Stores the factor's definition as its one active version, the earlier ones deactivated first.
SavedVersion writeDefinition(ResourcePool<ClickHouseConnect>& pool, const Factor& factor, const Datetime& startDate) {
    Indicator stored = factor.formula().clone();
    stored.setContext(KData());
    const Datetime createAt = factor.createAt().isNull() ? Datetime::now() : clampDate(factor.createAt());
    SavedVersion version;
    version.formulaText = toArchiveText(stored);
    version.createSeconds = std::to_string(utcSeconds(createAt));
    // Stored versions that are all inactive are a removal's: a column of the factor left beside
    // them (a removal that failed after it deactivated them) holds values of the removed
    // definition, which the save computes anew.
    version.removed =
        selectScalar<clickhouse::ColumnUInt8>(
            *pool.getWaitFor(0), fmt::format("SELECT count() > 0 AND max(is_active) = 0 FROM factor_meta WHERE "
                                             "name='{}' AND ktype='{}'",
                                             escapeChString(factor.name()), escapeChString(factor.ktype())))
            .value_or(0) == 1;
    pool.getWaitFor(0)->execute(clickhouse::Query(deactivateSql(factor.name(), factor.ktype())));
    // Stamped by the server's clock, as now() would: the stamp names this row when a refused
    // save takes it back.
    version.writtenAt =
        selectScalar<clickhouse::ColumnUInt64>(*pool.getWaitFor(0), "SELECT toUInt64(now())").value_or(0);
    pool.getWaitFor(0)->execute(clickhouse::Query(insertDefinitionSql(factor, version.formulaText, version.createSeconds,
                                                                      utcSeconds(startDate),
                                                                      fmt::format("toDateTime({})", version.writtenAt))));
    return version;
}

/// Computes the factor's values for the stocks into the save's temporary table tmp, batch by
/// batch: a batch of as many stocks as the host's pool has workers, then its rows' inserts.
void storeValues(ClickHouseConnect& conn, const std::string& tmp, const Factor& factor, const StockList& stocks,
                 const KQuery& query) {
    GlobalStealThreadPool* tg = global_steal_thread_pool;
    ZEL_ASSERT(tg);
    const size_t width = std::max<size_t>(tg->worker_num(), 1);
    const size_t n = stocks.size();
    const size_t batches = (n + width - 1) / width;
    for (size_t i = 0; i < batches; i++) {
        const size_t first = i * width;
        const size_t m = std::min(n, first + width) - first;
        ZEL_INFO("Processing batch {}/{} (stocks {}-{}|{}), factor '{}' ({})", i + 1, batches, first + 1, first + m,
                 n, factor.name(), factor.ktype());
        const std::vector<ValueRow> rows = computeBatch(factor, stocks, first, m, query);
        if (rows.empty()) {
            ZEL_WARN("Batch {}/{} contains no valid data, skipping", i + 1, batches);
            continue;
        }
        insertValueBlocks(conn, tmp, rows);
    }
}

/// Swaps copy in for the wide table, fenced by the claim: a writer that lost the claim gets an
/// error and nothing moved. Returns the claim's generation after the swap, with which the caller
/// drops the replaced table (dropReplacedTables) once it has given the claim back.
uint64_t swapIn(ClickHouseConnect& conn, const std::string& table, const std::string& copy, WideTableClaim& held) {
    held.renameFenced(conn,
                      fmt::format("{} TO {}, {} TO {}", table, replacedName(table, held.generation()), copy, table));
    return held.generation();
}

/// Runs write, which builds and fills copy, then swaps copy in; copy is dropped when either
/// fails. Returns the claim's generation after the swap (see swapIn).
uint64_t writeAndSwap(ResourcePool<ClickHouseConnect>& pool, const std::string& table, const std::string& copy,
                      WideTableClaim& held, const std::function<void()>& write) {
    try {
        write();
        return swapIn(*pool.getWaitFor(0), table, copy, held);
    } catch (const std::exception&) {
        try {
            pool.getWaitFor(0)->execute(clickhouse::Query(fmt::format("DROP TABLE IF EXISTS {}", copy)));
        } catch (const std::exception& e) {
            ZEL_ERROR("Could not drop {} after a failed rewrite of {}: {}", copy, table, e.what());
        }
        throw;
    }
}

/// Builds the claim generation's copy of the wide table with the factor's new column: market by
/// market the rows joined with the values of the temporary table, then the rows of the markets
/// the host has not loaded. Drops the temporary table and swaps the copy in by renaming, fenced
/// by the claim: a writer that lost the claim meanwhile finds its copy dropped or its swap
/// refused, and changes nothing. atStep, when set, runs before the copy's ALTER ("alter"), its
/// first INSERT ("insert") and the swap ("swap"), with the copy's name. Returns the claim's
/// generation after the swap (see swapIn).
uint64_t copyAndSwap(ClickHouseConnect& conn, const std::string& table, const std::string& tmp, const std::string& name,
                     const std::function<void(const std::string& step, const std::string& copy)>& atStep,
                     WideTableClaim& held, const std::string& copy) {
    auto run = [&](const std::string& sql) { conn.execute(clickhouse::Query(sql)); };
    auto step = [&](const char* at) {
        if (atStep) {
            atStep(at, copy);
        }
    };
    run(fmt::format("CREATE TABLE {} AS {}", copy, table));
    step("alter");
    run(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT exists {} Nullable(Float64) CODEC(Delta, LZ4);", copy, name));
    // The copy's columns are named on both sides, so the rows do not depend on the order in
    // which the server lists them.
    std::string target = "market, code, date";
    std::string source = "f.market, f.code, f.date";
    for (const std::string& c : wideTableColumns(conn, table)) {
        // A column of the name already there is a removed definition's: its values are replaced.
        if (!isKeyColumn(c) && c != name) {
            target += ", " + c;
            source += ", f." + c;
        }
    }
    std::string known;
    for (const std::string& market : StockManager::instance().getAllMarket()) {
        if (known.empty()) {
            step("insert");
        }
        run(
            fmt::format("INSERT INTO {} ({}, {}) SELECT {}, fv.value AS {} FROM {} AS f LEFT JOIN {} AS fv ON "
                        "f.market=fv.market AND f.code=fv.code AND toUInt64(f.date)=fv.date WHERE f.market='{}';",
                        copy, target, name, source, name, table, tmp, escapeChString(market)));
        known += fmt::format("{}'{}'", known.empty() ? "" : ", ", escapeChString(market));
    }
    // The rows of a market the host has not loaded get no value of the new factor, but they
    // keep every earlier one: the swap must not drop them.
    run(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} AS f{};", copy, target, source, table,
                    known.empty() ? "" : fmt::format(" WHERE f.market NOT IN ({})", known)));

    run(fmt::format("DROP TABLE {}", tmp));
    step("swap");
    return swapIn(conn, table, copy, held);
}

/// Leaves out of an update the factors whose column the wide table lacks (columns): a save between
/// its definition and its swap, or one that stopped there. Each costs its own values only, until a
/// save of it adds the column; the warning names it.
void leaveOutFactorsWithoutColumn(std::vector<Factor>& selected, const std::vector<std::string>& columns,
                                  const std::string& table) {
    const std::set<std::string> names(columns.begin(), columns.end());
    std::erase_if(selected, [&](const Factor& factor) {
        if (names.count(factor.name())) {
            return false;
        }
        ZEL_WARN("updateAllFactorsValues: Column {} not exists in {}, the values of factor '{}' ({}) are left out "
                 "until a save of it adds the column",
                 factor.name(), table, factor.name(), factor.ktype());
        return true;
    });
}

/// The last stored date of each stock ("{market}{code}") in the wide table, over the rows that
/// where (empty, or " WHERE ...") keeps; a stock without a date is not listed.
std::unordered_map<std::string, Datetime> lastStoredDates(ClickHouseConnect& conn, const std::string& table,
                                                          const std::string& where) {
    std::unordered_map<std::string, Datetime> lastDates;
    conn.select(
        fmt::format("SELECT CAST(market As String), CAST(code As String), toUInt64(max(date)) FROM {}{} "
                    "GROUP BY market, code",
                    table, where),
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
                    lastDates[key] = fromUtcSeconds(dates->At(i));
                }
            }
        },
        [&] { lastDates.clear(); });
    return lastDates;
}

/// Creates copy as a table like table that shares its active parts (ATTACH PARTITION FROM links
/// them): no data is copied.
void copySharingParts(ClickHouseConnect& conn, const std::string& table, const std::string& copy) {
    conn.execute(clickhouse::Query(fmt::format("CREATE TABLE {} AS {}", copy, table)));
    std::vector<std::string> partitions;
    conn.select(fmt::format("SELECT DISTINCT partition_id FROM system.parts WHERE database = currentDatabase() AND "
                            "table = '{}' AND active",
                            escapeChString(table)),
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        partitions.emplace_back(column<clickhouse::ColumnString>(b, 0)->At(i));
                    }
                },
                [&] { partitions.clear(); });
    for (const std::string& id : partitions) {
        conn.execute(clickhouse::Query(
            fmt::format("ALTER TABLE {} ATTACH PARTITION ID '{}' FROM {}", copy, escapeChString(id), table)));
    }
}

}  // namespace

void ClickHouseFactorDriver::saveFactor(const Factor& factor) {
    ZEL_SPEND_TIME("saveFactor");
    // Taken once the values are computed, held through the swap or the clean-up of a failed
    // save, whose wide table it may have to put back.
    std::unique_ptr<WideTableClaim> held;
    std::string copy;  // the copy of the wide table this save builds, named by its claim's generation
    try {
        ZEL_CHECK(isValidName(factor.name()), "Invalid factor name: {}", factor.name());
        const Datetime startDate =
            factor.startDate().isNull() ? ClickHouseConstants::CLICKHOUSE_MIN_DATE : clampDate(factor.startDate());
        const SavedVersion version = writeDefinition(*m_pool, factor, startDate);
        const bool removed = version.removed;
        if (!factor.needSaveValue()) {
            return;
        }

        ZEL_CHECK(KQuery::isValidKType(factor.ktype()), "Invalid ktype! {}", factor.ktype());
        const std::string table = wideTableName(factor.ktype());
        // Asked again under the claim: another writer may add the column meanwhile.
        if (!removed && _columnExists(table, factor.name())) {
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

        const std::string tmp = fmt::format("{}_{}_tmp", table, factor.name());
        // The temporary table lives on this connection only: everything below runs on it. It is
        // the save's own, not a pooled one: the save waits for the claim while it holds the
        // connection, and a holder of the claim may wait for a pooled connection.
        // Never rebuilt behind the save's back: a new connection would not have the table, and a
        // statement sent again might store its rows twice.
        const auto conn = std::make_unique<ClickHouseConnect>(m_connectParam, ClickHouseConnect::Retry::Never);
        auto run = [&](const std::string& sql) { conn->execute(clickhouse::Query(sql)); };
        run(fmt::format("DROP TABLE IF EXISTS {}", tmp));
        run(
            fmt::format("CREATE TEMPORARY TABLE {} (market String, code String, date UInt64, value "
                        "Nullable(Float64))",
                        tmp));

        storeValues(*conn, tmp, factor, stocks, query);

        ZEL_INFO("Waiting for completion...");
        if (m_atStep) {
            m_atStep("claim", "");
        }
        try {
            held = std::make_unique<WideTableClaim>(m_connectParam, table, m_claimTimes);
        } catch (const ClaimChainAtEnd&) {
            // No writer takes this claim until its tables are dropped: the definition written
            // above would stay active without its column, a factor that every update leaves out
            // and every load finds no value of. Only that row goes: a save of the factor that
            // came after it wrote a version of its own, which stays.
            chLogAnyFailure(
                [&] {
                    m_pool->getWaitFor(0)->execute(clickhouse::Query(deactivateVersionSql(
                        factor.name(), factor.ktype(), version.formulaText, version.createSeconds, version.writtenAt)));
                },
                [&](const char* what) {
                    return fmt::format("Could not take back the definition of factor '{}' ({}) after its save was "
                                       "refused: {}",
                                       factor.name(), factor.ktype(), what ? what : "Unknown error!");
                });
            throw;
        }
        rewriteUnderClaim(table, held, [&](WideTableClaim& claim) -> uint64_t {
            prepareWideTable(*conn, factor.ktype());
            // Left by writers that stopped before their end.
            dropStaleCopies(*conn, table, claim.generation());
            const std::vector<std::string> columns = wideTableColumns(*conn, table);
            if (!removed && std::find(columns.begin(), columns.end(), factor.name()) != columns.end()) {
                run(fmt::format("DROP TABLE {}", tmp));
                return 0;
            }
            copy = copyName(table, claim.generation());
            return copyAndSwap(*conn, table, tmp, factor.name(), m_atStep, claim, copy);
        });
    } catch (const std::exception& e) {
        ZEL_ERROR("{}", e.what());
        cleanUpFailedSave(factor.ktype(), held, copy);
    } catch (...) {
        ZEL_ERROR("Unknown error!");
    }
}

void ClickHouseFactorDriver::cleanUpFailedSave(const KQuery::KType& ktype, std::unique_ptr<WideTableClaim>& held,
                                               const std::string& copy) {
    const std::string table = KQuery::isValidKType(ktype) ? wideTableName(ktype) : std::string();
    if (table.empty()) {
        return;
    }
    // Never a second wait: a save that did not hold the claim tries it once, and a live writer
    // that holds it mends the table itself. Such a save left nothing of its own, and its failure
    // is logged already: a claim it cannot take ends the clean-up quietly.
    const bool ownSave = held != nullptr;
    if (!held) {
        try {
            held = WideTableClaim::tryTake(m_connectParam, table, m_claimTimes);
        } catch (const std::exception&) {
        }
        if (!held) {
            return;
        }
    }
    try {
        rewriteUnderClaim(table, held, [&](WideTableClaim& claim) -> uint64_t {
            if (!copy.empty()) {
                // Named by this save's generation: no other writer's, whether the claim is still held or not.
                m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format("DROP TABLE IF EXISTS {}", copy)));
            }
            if (ownSave) {
                claim.checkHeld();  // a claim taken over leaves the rest to the writer that holds it
            }
            const uint64_t older = claim.generation() + 1;
            auto conn = m_pool->getWaitFor(0);
            // Puts back the wide table when the swap renamed it away; what remains beside it is left
            // over.
            prepareWideTable(*conn, ktype);
            dropStaleCopies(*conn, table, older);
            return older;
        });
    } catch (const std::exception& e) {
        // The next rewrite of the table puts it back and drops what is left beside it.
        ZEL_ERROR(
            "The clean-up after a failed save of {} stopped, {} and the table's other copies may be left "
            "until its next rewrite: {}",
            table, copy.empty() ? std::string("its copy") : copy, e.what());
    }
}

void ClickHouseFactorDriver::fillFactorTableIfEmpty(const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
            // The count and the inserts are one step for every other writer.
            std::unique_ptr<WideTableClaim> held;
            rewriteUnderClaim(wideTableName(ktype), held, [&](WideTableClaim& claim) -> uint64_t {
                const std::string table = prepareWideTable(*m_pool->getWaitFor(0), ktype);
                if (selectCount(*m_pool->getWaitFor(0), fmt::format("SELECT count(*) FROM {}", table)) != 0) {
                    return 0;
                }
                const StockList stocks = StockManager::instance().getStockList();
                // (stock position, UTC seconds) in stock and date order: the keys refer to the stock
                // list rather than copying its texts into every row.
                std::vector<std::pair<size_t, uint64_t>> keys;
                const KQuery all(0, Null<int64_t>(), ktype);
                for (size_t i = 0; i < stocks.size(); i++) {
                    ZEL_INFO("{}|{} {} table initializing", i + 1, stocks.size(), stocks[i].market_code());
                    for (const Datetime& date : stocks[i].getDatetimeList(all)) {
                        keys.emplace_back(i, static_cast<uint64_t>(utcSeconds(date)));
                    }
                }
                if (keys.empty()) {
                    return 0;
                }

                ZEL_INFO("waiting for create factor table ...");
                // The keys go into a copy swapped in under the claim: a seeding that lost the claim
                // meanwhile adds no key to the table another writer has seeded.
                const std::string copy = copyName(table, claim.generation());
                return writeAndSwap(*m_pool, table, copy, claim, [&] {
                    auto conn = m_pool->getWaitFor(0);
                    conn->execute(clickhouse::Query(fmt::format("CREATE TABLE {} AS {}", copy, table)));
                    if (m_atStep) {
                        m_atStep("seed", copy);
                    }
                    for (size_t first = 0; first < keys.size(); first += kMaxInsertRows) {
                        const size_t last = std::min(keys.size(), first + kMaxInsertRows);
                        KeyColumns columns;
                        columns.reserve(last - first);
                        for (size_t k = first; k < last; k++) {
                            const Stock& stock = stocks[keys[k].first];
                            columns.append(stock.market(), stock.code(), keys[k].second);
                        }
                        conn->insert(copy, columns.block());
                    }
                });
            });
        },
        exceptionText);
}

void ClickHouseFactorDriver::rewriteUnderClaim(const std::string& table, std::unique_ptr<WideTableClaim>& held,
                                               const std::function<uint64_t(WideTableClaim& claim)>& rewrite) {
    if (!held) {
        held = std::make_unique<WideTableClaim>(m_connectParam, table, m_claimTimes);
    }
    const uint64_t replacedBefore = rewrite(*held);
    held.reset();
    if (replacedBefore != 0) {
        dropReplacedTables(*m_pool->getWaitFor(0), table, replacedBefore);
    }
}

void ClickHouseFactorDriver::_checkAndRemoveInvalidData(const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            const std::string table = prepareWideTable(*m_pool->getWaitFor(0), ktype);
            const std::string without = keysWithoutBars(ktype);
            if (!without.empty()) {
                deleteRows(*m_pool->getWaitFor(0), table, without);
            }
        },
        failedText("_checkAndRemoveInvalidData"));
}

void ClickHouseFactorDriver::updateAllFactorsValues(const KQuery::KType& ktype) {
    ZEL_SPEND_TIME("updateAllFactorsValues");
    chLogAnyFailure(
        [&] {
            if (!KQuery::isValidKType(ktype)) {
                ZEL_INFO("Checking invalid data in factor table, waiting...");
                _checkAndRemoveInvalidData(ktype);  // logs the K type it refuses
                if (!factorsToUpdate(ktype).empty()) {
                    prepareWideTable(*m_pool->getWaitFor(0), ktype);  // refuses the K type
                }
                return;
            }
            // Held from the clean-up's count through the swap: a save copying the table
            // meanwhile would swap the new rows away.
            std::unique_ptr<WideTableClaim> held;
            rewriteUnderClaim(wideTableName(ktype), held,
                              [&](WideTableClaim& claim) { return updateUnderClaim(ktype, claim); });
        },
        failedText("updateAllFactorsValues"));
}

std::vector<Factor> ClickHouseFactorDriver::factorsToUpdate(const KQuery::KType& ktype) {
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
    return selected;
}

uint64_t ClickHouseFactorDriver::updateUnderClaim(const KQuery::KType& ktype, WideTableClaim& claim) {
    // The keys whose K record is gone, and how many the table holds: counted here and deleted in
    // the copy, so that the wide table never has a deletion under way that a copy of it would undo.
    std::string table;
    std::string without;
    uint64_t invalid = 0;
    ZEL_INFO("Checking invalid data in factor table, waiting...");
    chLogAnyFailure(
        [&] {
            table = prepareWideTable(*m_pool->getWaitFor(0), ktype);
            without = keysWithoutBars(ktype);
            if (!without.empty()) {
                invalid =
                    selectCount(*m_pool->getWaitFor(0), fmt::format("SELECT count() FROM {} WHERE {}", table, without));
            }
        },
        failedText("_checkAndRemoveInvalidData"));

    std::vector<Factor> selected = factorsToUpdate(ktype);
    StockList stocks;
    std::unordered_map<std::string, Datetime> lastDates;
    if (!selected.empty()) {
        table = prepareWideTable(*m_pool->getWaitFor(0), ktype);
        leaveOutFactorsWithoutColumn(selected, wideTableColumns(*m_pool->getWaitFor(0), table), table);
    }
    if (!selected.empty()) {
        stocks = StockManager::instance().getStockList();
    }
    if (!stocks.empty()) {
        // The last dates as the copy will hold them, after its deletion.
        lastDates = lastStoredDates(*m_pool->getWaitFor(0), table,
                                    invalid == 0 ? std::string() : fmt::format(" WHERE NOT ({})", without));
    }
    const bool newBars = !stocks.empty() && anyBarAfterItsKeys(stocks, ktype, lastDates);
    // Nothing to delete and no bar to add: no copy, no swap.
    if (invalid == 0 && !newBars) {
        return 0;
    }

    // The deletion and the new rows go into a copy that shares the wide table's parts (ATTACH
    // PARTITION FROM links them), swapped in under the claim: an update that lost the claim
    // meanwhile changes nothing in the wide table.
    const std::string copy = copyName(table, claim.generation());
    return writeAndSwap(*m_pool, table, copy, claim, [&] {
        {
            auto conn = m_pool->getWaitFor(0);
            copySharingParts(*conn, table, copy);
            if (invalid != 0) {
                if (m_atStep) {
                    m_atStep("delete", copy);
                }
                // Returns once the server has carried the deletion out: the copy is swapped in
                // without a deletion under way. A deletion that does not end in time fails the
                // update.
                deleteRows(*conn, copy, without);
            }
        }
        if (!newBars) {
            return;
        }
        if (m_atStep) {
            m_atStep("update", copy);
        }
        const size_t n = stocks.size();
        UpdateInserts inserts(*m_pool, copy);
        global_parallel_for_index_void_single(0, n, [&](size_t i) {
            ZEL_INFO("Update factors values {}|{} {}", i + 1, n, stocks[i].market_code());
            inserts.add(_updateAllFactorsValuesByStock(selected, stocks[i], lastDates));
        });
        inserts.flush();
        ZEL_INFO("Waiting for store factors values done ...");
    });
}

clickhouse::Block ClickHouseFactorDriver::_updateAllFactorsValuesByStock(
    const std::vector<Factor>& factors, const Stock& stock, const std::unordered_map<std::string, Datetime>& lastDates) {
    clickhouse::Block block;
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
                    const uint64_t seconds = static_cast<uint64_t>(utcSeconds(dates[j]));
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
            KeyColumns keys;
            keys.reserve(rows.size());
            std::vector<std::shared_ptr<clickhouse::ColumnFloat64>> nested;
            std::vector<std::shared_ptr<clickhouse::ColumnNullable>> cells;
            for (size_t c = 0; c < columnFactors.size(); c++) {
                nested.push_back(std::make_shared<clickhouse::ColumnFloat64>());
                cells.push_back(std::make_shared<clickhouse::ColumnNullable>(nested.back()));
            }
            for (const Row& row : rows) {
                keys.append(stock.market(), stock.code(), row.date);
                for (size_t c = 0; c < columnFactors.size(); c++) {
                    auto cell = std::find_if(row.values.begin(), row.values.end(),
                                             [&](const auto& value) { return value.first == columnFactors[c]; });
                    nested[c]->Append(cell == row.values.end() ? 0.0 : cell->second);
                    cells[c]->Append(cell == row.values.end());
                }
            }
            clickhouse::Block rowsOfStock = keys.block();
            for (size_t c = 0; c < columnFactors.size(); c++) {
                rowsOfStock.AppendColumn(factors[columnFactors[c]].name(), cells[c]);
            }
            block = std::move(rowsOfStock);
        },
        failedText("updateAllFactorsValues"));
    return block;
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
                const uint64_t seconds =
                    selectScalar<clickhouse::ColumnUInt64>(
                        *m_pool->getWaitFor(0), fmt::format("SELECT toUInt64(max(date)) FROM {} {}", table, where))
                        .value_or(0);
                if (seconds != 0) {
                    last = fromUtcSeconds(seconds);
                }
            }
            KeyColumns<clickhouse::ColumnDateTime> keys;
            auto valueCol = std::make_shared<clickhouse::ColumnFloat64>();
            for (size_t i = 0; i < dates.size(); i++) {
                if (dates[i] <= last) {
                    continue;
                }
                keys.append(market, code, static_cast<std::time_t>(utcSeconds(dates[i])));
                valueCol->Append(std::isfinite(values[i]) ? values[i] : Null<double>());
            }
            if (keys.rows() == 0) {
                return;
            }
            clickhouse::Block block = keys.block();
            block.AppendColumn("value", valueCol);
            m_pool->getWaitFor(0)->insert(table, block);
        },
        [&](const char* what) {
            return what ? fmt::format("Failed to save price list for factor '{}': {}", factor.name(), what)
                        : std::string("Unknown error!");
        });
}

}  // namespace zel
