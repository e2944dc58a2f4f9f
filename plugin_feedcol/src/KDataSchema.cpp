#include "plugin_feedcol/src/KDataSchema.h"

#include <initializer_list>
#include <utility>

namespace zel {

namespace {

using Columns = std::initializer_list<std::pair<const char*, const char*>>;

// The readers of tabulon take prices, amount and volume as unsigned integers in fixed-point
// units and the date as UTC seconds.
constexpr Columns kBarColumns = {{"market", "String"}, {"code", "String"},   {"date", "DateTime"},
                                 {"open", "UInt32"},   {"high", "UInt32"},   {"low", "UInt32"},
                                 {"close", "UInt32"},  {"amount", "UInt64"}, {"volume", "UInt64"}};
constexpr Columns kTimeLineColumns = {
    {"market", "String"}, {"code", "String"}, {"date", "DateTime"}, {"price", "UInt32"}, {"vol", "UInt32"}};
constexpr Columns kTransColumns = {{"market", "String"}, {"code", "String"}, {"date", "DateTime"},
                                   {"price", "UInt32"},  {"vol", "UInt32"},  {"buyorsell", "UInt8"}};

// The minute tables up to 30 minutes and the time line grow fastest: one partition per market
// and decade, transactions per market and year, everything else per market.
constexpr const char* kByMarket = "market";
constexpr const char* kByDecade = "(market, toYear(date)-toYear(date)%10)";
constexpr const char* kByYear = "(market, toYear(date))";

struct Table {
    const char* name;
    Columns columns;
    const char* partition;
    const char* settings;  // null for none
};

// No LowCardinality and no codecs: the script runs unchanged on the oldest server we support.
std::string createScript() {
    const Table tables[] = {
        {"day_k", kBarColumns, kByMarket, "index_granularity = 2048"},
        {"week_k", kBarColumns, kByMarket, nullptr},
        {"month_k", kBarColumns, kByMarket, nullptr},
        {"quarter_k", kBarColumns, kByMarket, nullptr},
        {"halfyear_k", kBarColumns, kByMarket, nullptr},
        {"year_k", kBarColumns, kByMarket, nullptr},
        {"min_k", kBarColumns, kByDecade, nullptr},
        {"min5_k", kBarColumns, kByDecade, nullptr},
        {"min15_k", kBarColumns, kByDecade, nullptr},
        {"min30_k", kBarColumns, kByDecade, nullptr},
        {"min60_k", kBarColumns, kByMarket, nullptr},
        {"hour2_k", kBarColumns, kByMarket, nullptr},
        {"timeline", kTimeLineColumns, kByDecade, nullptr},
        {"transdata", kTransColumns, kByYear, nullptr},
    };
    std::string sql = "\nCREATE DATABASE IF NOT EXISTS zel_data;";
    for (const Table& t : tables) {
        sql += "\nCREATE table if not exists zel_data.";
        sql += t.name;
        sql += " (";
        const char* separator = "";
        for (const auto& [name, type] : t.columns) {
            sql += separator;
            sql += "\n    `";
            sql += name;
            sql += "` ";
            sql += type;
            separator = ",";
        }
        sql += "\n) \nENGINE = MergeTree()\nPARTITION BY ";
        sql += t.partition;
        sql += "\nPRIMARY KEY (market, code, date)\nORDER BY (market, code, date)";
        if (t.settings) {
            sql += "\nSETTINGS ";
            sql += t.settings;
        }
        sql += ";";
    }
    return sql;
}

}  // namespace

const std::string g_create_sql = createScript();

}  // namespace zel
