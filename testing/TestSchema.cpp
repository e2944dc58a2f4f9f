/*
 * Creates the ClickHouse databases and tables that tests read, and fills them with rows.
 * serverParam and driverParam turn the endpoint from TestEnv into parameter sets that differ only
 * in how "port" is typed. The two create functions drop db first: the K-data one rewrites the
 * importer's script, and the base-information one runs a CREATE TABLE for each entry of
 * kBaseInfoTables. The insert functions build one column per field, append every row's values to
 * all columns in step, and send them to conn.insert as a single Block. dayBars makes rows shaped
 * for insertBars.
 */
#include "testing/TestSchema.h"

#include <unistd.h>

#include <fmt/format.h>

#include "clickhouse_native/columns.h"
#include "plugin_feedcol/src/KDataSchema.h"
#include "testing/TestEnv.h"

namespace zel::tabulon_test {

using namespace clickhouse;

namespace {

// The base-information tables with the column types the drivers read.
const char* kBaseInfoTables[] = {
    "stock (market String, code String, name String, type Int32, valid Int32, startDate Int32, endDate Int32) "
    "ENGINE = MergeTree ORDER BY (market, code)",
    "stocktypeinfo (type Int32, precision Int32, tick Float64, tickValue Float64, minTradeNumber Float64, "
    "maxTradeNumber Float64, description String) ENGINE = MergeTree ORDER BY type",
    "market (market String, name String, description String, code String, lastDate Int32, openTime1 Int32, "
    "closeTime1 Int32, openTime2 Int32, closeTime2 Int32) ENGINE = MergeTree ORDER BY market",
    "holiday (date Int32) ENGINE = MergeTree ORDER BY date",
    "stkweight (market String, code String, date Int32, countAsGift Float64, countForSell Float64, "
    "priceForSell Float64, bonus Float64, countOfIncreasement Float64, totalCount Float64, freeCount Float64, "
    "suogu Float64) ENGINE = MergeTree ORDER BY (market, code, date)",
    "historyfinance (market String, code String, file_date Int32, report_date Int32, values String) "
    "ENGINE = MergeTree ORDER BY (market, code, report_date)",
    "historyfinancefield (id Int32, name String) ENGINE = MergeTree ORDER BY id",
    "stkfinance (market String, code String, updated_date Int32, ipo_date Int32, province Float64, "
    "industry Float64, zongguben Float64, liutongguben Float64, guojiagu Float64, faqirenfarengu Float64, "
    "farengu Float64, bgu Float64, hgu Float64, zhigonggu Float64, zongzichan Float64, liudongzichan Float64, "
    "gudingzichan Float64, wuxingzichan Float64, gudongrenshu Float64, liudongfuzhai Float64, "
    "changqifuzhai Float64, zibengongjijin Float64, jingzichan Float64, zhuyingshouru Float64, "
    "zhuyinglirun Float64, yingshouzhangkuan Float64, yingyelirun Float64, touzishouyu Float64, "
    "jingyingxianjinliu Float64, zongxianjinliu Float64, cunhuo Float64, lirunzonghe Float64, "
    "shuihoulirun Float64, jinglirun Float64, weifenpeilirun Float64, meigujingzichan Float64, "
    "baoliu2 Float64) ENGINE = MergeTree ORDER BY (market, code, updated_date)",
    "zh_bond10 (date Int32, value Int64) ENGINE = MergeTree ORDER BY date",
    "block (category String, name String, market_code String) ENGINE = MergeTree ORDER BY (category, name)",
    "blockindex (category String, name String, index_code String) ENGINE = MergeTree ORDER BY (category, name)",
};

// A fresh, empty column of type Col, held by shared_ptr because Block::AppendColumn takes its
// columns that way.
template <typename Col>
std::shared_ptr<Col> col() {
    return std::make_shared<Col>();
}

}  // namespace

// "port" is set as an int here, unlike driverParam, which sets it as text.
Parameter serverParam(const std::string& db) {
    auto ep = zel::testing::clickHouseEndpoint();
    Parameter p;
    p.set<std::string>("host", ep.host);
    p.set<int>("port", ep.port);
    p.set<std::string>("db", db);
    return p;
}

// The same endpoint as serverParam, but with the port as a decimal string, for example "9000"
// rather than 9000.
Parameter driverParam(const std::string& db) {
    auto ep = zel::testing::clickHouseEndpoint();
    Parameter p;
    p.set<std::string>("host", ep.host);
    p.set<std::string>("port", std::to_string(ep.port));
    p.set<std::string>("db", db);
    return p;
}

// The name is prefix plus the process id, so "kdata" in process 4242 gives "kdata_4242". Processes
// running at the same time get different names. A later run may reuse a pid, so the create
// functions drop the database before making it.
std::string uniqueDatabase(const std::string& prefix) {
    return fmt::format("{}_{}", prefix, ::getpid());
}

// The name goes into the statement unquoted, so db must be a plain identifier. IF EXISTS makes
// this do nothing when the database is absent.
void dropDatabase(ClickHouseConnect& conn, const std::string& db) {
    conn.execute(Query(fmt::format("DROP DATABASE IF EXISTS {}", db)));
}

void createKDataSchema(ClickHouseConnect& conn, const std::string& db) {
    // The importer's own script, with db in place of zel_data, so that tests of one binary
    // can run in databases of their own on exactly the tables the importer makes.
    dropDatabase(conn, db);
    std::string script = g_create_sql;
    const std::string from = "zel_data";
    // After each replacement the search resumes just past the inserted name (at + db.size()), so a
    // db name that itself contains "zel_data" is not rewritten again. For example, with db "t_42",
    // "zel_data.day_k" becomes "t_42.day_k" and the search continues four bytes on.
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + db.size())) {
        script.replace(at, from.size(), db);
    }
    conn.executeScript(script);
}

void createBaseInfoSchema(ClickHouseConnect& conn, const std::string& db) {
    dropDatabase(conn, db);
    // There is no IF NOT EXISTS here; this relies on the drop just above.
    conn.execute(Query(fmt::format("CREATE DATABASE {}", db)));
    for (const char* table : kBaseInfoTables) {
        // Each entry starts with the table name and its column list, so the "CREATE TABLE db."
        // prefix completes the statement.
        conn.execute(Query(fmt::format("CREATE TABLE {}.{}", db, table)));
    }
}

// The Block's column names must match the target table's columns. The block holds rows.size()
// rows, one per BarRow, in order.
void insertBars(ClickHouseConnect& conn, const std::string& table, const std::vector<BarRow>& rows) {
    auto market = col<ColumnString>();
    auto code = col<ColumnString>();
    auto date = col<ColumnDateTime>();
    auto open = col<ColumnUInt32>(), high = col<ColumnUInt32>(), low = col<ColumnUInt32>(),
         close = col<ColumnUInt32>();
    auto amount = col<ColumnUInt64>(), volume = col<ColumnUInt64>();
    for (const auto& r : rows) {
        market->Append(r.market);
        code->Append(r.code);
        // AppendRaw stores the row's UTC seconds as they are, without conversion.
        date->AppendRaw(r.date);
        open->Append(r.open);
        high->Append(r.high);
        low->Append(r.low);
        close->Append(r.close);
        amount->Append(r.amount);
        volume->Append(r.volume);
    }
    Block b;
    b.AppendColumn("market", market);
    b.AppendColumn("code", code);
    b.AppendColumn("date", date);
    b.AppendColumn("open", open);
    b.AppendColumn("high", high);
    b.AppendColumn("low", low);
    b.AppendColumn("close", close);
    b.AppendColumn("amount", amount);
    b.AppendColumn("volume", volume);
    conn.insert(table, b);
}

namespace {

// Shared by the timeline and transdata inserts. The direction column is filled in every case but
// is only added to the block when withDirection is set. Without it, the block has five columns and
// buyorsell values are ignored.
void insertTicks(ClickHouseConnect& conn, const std::string& table, const std::vector<TickRow>& rows,
                 bool withDirection) {
    auto market = col<ColumnString>();
    auto code = col<ColumnString>();
    auto date = col<ColumnDateTime>();
    auto price = col<ColumnUInt32>(), vol = col<ColumnUInt32>();
    auto dir = col<ColumnUInt8>();
    for (const auto& r : rows) {
        market->Append(r.market);
        code->Append(r.code);
        date->AppendRaw(r.date);
        price->Append(r.price);
        vol->Append(r.vol);
        dir->Append(r.buyorsell);
    }
    Block b;
    b.AppendColumn("market", market);
    b.AppendColumn("code", code);
    b.AppendColumn("date", date);
    b.AppendColumn("price", price);
    b.AppendColumn("vol", vol);
    if (withDirection) {
        b.AppendColumn("buyorsell", dir);
    }
    conn.insert(table, b);
}

}  // namespace

void insertTimeLine(ClickHouseConnect& conn, const std::string& table, const std::vector<TickRow>& rows) {
    insertTicks(conn, table, rows, false);
}

void insertTrans(ClickHouseConnect& conn, const std::string& table, const std::vector<TickRow>& rows) {
    insertTicks(conn, table, rows, true);
}

// Worked example for row 0: p=10000 gives open 10000, high 10500, low 9500, close 10100, amount
// 1000000 and volume 5000 at date firstDay. Row 1 is dated firstDay+86400 with every value one
// higher. In stored units, 10000 is a price of 10.0.
std::vector<BarRow> dayBars(const std::string& market, const std::string& code, size_t n, uint32_t firstDay) {
    std::vector<BarRow> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; i++) {
        // Because p is at least 10000, p - 500 for low cannot go below zero in the unsigned type.
        const uint32_t p = static_cast<uint32_t>(10000 + i);
        rows.push_back({market, code, static_cast<uint32_t>(firstDay + i * 86400), p, p + 500, p - 500, p + 100,
                        uint64_t(1000000 + i), uint64_t(5000 + i)});
    }
    return rows;
}

}  // namespace zel::tabulon_test
