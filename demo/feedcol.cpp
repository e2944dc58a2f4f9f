// feedcol's job: creates zel_data on the demo's server, registers a market and a stock type
// in the demo's base-information database, imports the days and 5-minute bars of a few
// generated stocks, derives the longer periods and prints each table's row count; then removes
// one stock from a date on, which derives its periods again. The tabulon job after it reads
// these rows.

#include <cstdio>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConnect.h"
#include "demo/DemoJob.h"
#include "testing/TestSchema.h"
#include "zelmar/zelmar.h"

namespace {

using namespace zel;

const char* const kTables[] = {"day_k",  "week_k",  "month_k", "quarter_k", "halfyear_k", "year_k",
                               "min5_k", "min15_k", "min30_k", "min60_k",   "hour2_k"};

// Weekdays from 2020-01-06, and on each of the last five of them the 48 five-minute bars of
// the two sessions; prices drift with the index so that every bar differs.
void generate(size_t stock, KRecordList& days, KRecordList& min5) {
    const Datetime first(20200106ULL);
    int i = 0;
    for (int d = 0; d < 400; d++) {
        const Datetime day = first + TimeDelta(d);
        if (day.dayOfWeek() > 5) {
            continue;
        }
        const double p = 10.0 + double(stock) + 0.01 * (i++ % 300);
        days.emplace_back(day, p, p + 0.3, p - 0.2, p + 0.1, 1.0e6 + i, 1.0e4 + i);
    }
    for (size_t k = days.size() - 5; k < days.size(); k++) {
        for (int j = 0; j < 48; j++) {
            // 09:35 ... 11:30, then 13:05 ... 15:00
            const long minutes = j < 24 ? 9 * 60 + 35 + 5 * j : 13 * 60 + 5 + 5 * (j - 24);
            const double p = 10.0 + double(stock) + 0.001 * j;
            min5.emplace_back(days[k].datetime + Minutes(minutes), p, p + 0.02, p - 0.02, p + 0.01, 1.0e4 + j,
                              100.0 + j);
        }
    }
}

uint64_t rowCount(ClickHouseConnect& conn, const std::string& table) {
    uint64_t n = 0;
    conn.select("select count() from zel_data." + table, [&](const clickhouse::Block& b) {
        if (b.GetRowCount())
            n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    return n;
}

void printCounts(ClickHouseConnect& conn) {
    std::string line;
    for (const char* table : kTables) {
        line += fmt::format(" {} {}", table, rowCount(conn, table));
    }
    std::printf("feedcol    rows:%s\n", line.c_str());
}

void runFeedcol(PluginLoader& loader, const demo::DemoEnv& env) {
    auto* plugin = loader.instance<ImportKDataToClickHousePluginInterface>();
    if (!plugin) {
        throw std::runtime_error("feedcol is not an importer into ClickHouse");
    }
    const std::string baseDb = "zel_demo_base";
    ClickHouseConnect conn(tabulon_test::serverParam("default"));
    conn.execute(clickhouse::Query("DROP DATABASE IF EXISTS zel_data"));
    tabulon_test::createBaseInfoSchema(conn, baseDb);

    plugin->setConfig(env.clickHouseHost, env.clickHousePort, "default", "", baseDb);
    if (!plugin->addMarket("sh", "Shanghai", "Demo exchange", "000001", 930, 1130, 1300, 1500) ||
        !plugin->addStockType(12, "Demo bond", 3, 0.001, 0.01, 10, 100000)) {
        throw std::runtime_error("feedcol could not register the market and the stock type");
    }

    for (size_t s = 0; s < 3; s++) {
        const std::string code = fmt::format("{:06}", 600000 + s);
        KRecordList days, min5;
        generate(s, days, min5);
        plugin->addKRecordList("SH", code, days, KQuery::DAY);
        plugin->addKRecordList("SH", code, min5, KQuery::MIN5);
        plugin->updateIndex("SH", code, KQuery::DAY);
        plugin->updateIndex("SH", code, KQuery::MIN5);
        std::printf("feedcol    SH%s: %zu days and %zu 5-minute bars imported, last day %s\n", code.c_str(),
                    days.size(), min5.size(), plugin->getLastDatetime("SH", code, KQuery::DAY).str().c_str());
    }
    printCounts(conn);

    const Datetime from(20200915ULL);
    plugin->remove("SH", "600002", KQuery::DAY, from);
    std::printf("feedcol    SH600002 removed from %s and derived again; last day now %s\n", from.str().c_str(),
                plugin->getLastDatetime("SH", "600002", KQuery::DAY).str().c_str());
    printCounts(conn);
}

}  // namespace

ZEL_DEMO_JOB("feedcol", runFeedcol);
