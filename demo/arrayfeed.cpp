// arrayfeed's job: configures a data directory for two markets and every kind, imports days,
// 5-minute bars, time lines and transactions of a few stocks with their index tables, prints
// what was stored (read back with the HDF5 C API), removes a stock's last days and prints its
// index again, and registers a market and a stock type in a SQLite file.

#include <hdf5.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo/DemoJob.h"
#include "zelmar/zelmar.h"

namespace {

using namespace zel;

// The row layout of the week and month index tables: a period's datetime and the first data row of
// that period, each read as a native unsigned 64-bit value.
struct IndexEntry {
    uint64_t datetime;
    uint64_t start;
};

// Returns the number of elements of a dataset, or 0 when the table cannot be opened in the file.
hsize_t rowCount(const std::string& file, const std::string& table) {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, table.c_str(), H5P_DEFAULT);
    hsize_t n = 0;
    if (d >= 0) {
        hid_t space = H5Dget_space(d);
        n = static_cast<hsize_t>(H5Sget_simple_extent_npoints(space));
        H5Sclose(space);
        H5Dclose(d);
    }
    H5Fclose(f);
    return n;
}

// Unlike rowCount, a missing table is an error; the file is closed before throwing.
void printIndex(const std::string& file, const std::string& table) {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, table.c_str(), H5P_DEFAULT);
    if (d < 0) {
        H5Fclose(f);
        throw std::runtime_error("no index table " + table);
    }
    // The in-memory type is built from the struct's own offsets, so H5Dread fills each field by
    // name whatever the field order in the file.
    hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(IndexEntry));
    H5Tinsert(type, "datetime", HOFFSET(IndexEntry, datetime), H5T_NATIVE_UINT64);
    H5Tinsert(type, "start", HOFFSET(IndexEntry, start), H5T_NATIVE_UINT64);
    hid_t space = H5Dget_space(d);
    std::vector<IndexEntry> rows(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
    // An empty table is not read and prints only its name.
    if (!rows.empty()) {
        H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data());
    }
    std::printf("  %s:", table.c_str());
    for (const auto& r : rows) {
        std::printf(" {%llu, %llu}", static_cast<unsigned long long>(r.datetime),
                    static_cast<unsigned long long>(r.start));
    }
    std::printf("\n");
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(d);
    H5Fclose(f);
}

// Prints every row of the query, its columns joined with " | " and SQL NULL shown as NULL; a query
// that fails to prepare prints no rows.
void printSql(const std::string& db, const char* query) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, query, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::printf("  ");
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* text = sqlite3_column_text(st, i);
                std::printf("%s%s", i ? " | " : "", text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            std::printf("\n");
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
}

void runArrayfeed(PluginLoader& loader, const demo::DemoEnv& env) {
    auto* plugin = loader.instance<ImportKDataToHdf5PluginInterface>();
    if (!plugin) {
        throw std::runtime_error("arrayfeed is not an HDF5 import plug-in");
    }
    const std::string dir = env.workDir + "/arrayfeed";
    std::filesystem::create_directories(dir);
    const std::string db = dir + "/baseinfo.db";
    // Two markets and four kinds; the files counted below are <market>_day.h5, _5min.h5, _time.h5
    // and _trans.h5 in this directory.
    if (!plugin->setConfig(dir, {"sh", "sz"}, {"day", "min5", "timeline", "trans"}, db)) {
        throw std::runtime_error("arrayfeed setConfig failed");
    }
    struct DemoStock {
        const char* market;
        const char* code;
        double price;
    };
    const DemoStock stocks[] = {{"SH", "600000", 10.0}, {"SH", "600036", 35.5}, {"SZ", "000001", 12.25}};
    for (const auto& s : stocks) {
        KRecordList days, bars5;
        Datetime d(2024, 1, 2);
        // i counts calendar days, so the price offset (i % 7) * 0.1 follows the calendar; weekend
        // days are skipped until 60 trading days exist, which reaches late March, past the
        // 2024-03-20 used for the removal.
        for (int i = 0; days.size() < 60; ++i, d += TimeDelta(1)) {
            if (d.dayOfWeek() <= 5) {
                const double p = s.price + (i % 7) * 0.1;
                days.emplace_back(d, p, p + 0.2, p - 0.2, p + 0.05, p * 1e6, 1e5);
            }
        }
        // 48 bars: 24 every five minutes from 09:35 to 11:30, then 24 from 13:05 to 15:00.
        Datetime t(2024, 3, 29, 9, 35);
        for (int i = 0; i < 48; ++i) {
            const Datetime at = i < 24 ? t + Minutes(5 * i) : Datetime(2024, 3, 29, 13, 5) + Minutes(5 * (i - 24));
            bars5.emplace_back(at, s.price, s.price + 0.01, s.price - 0.01, s.price, s.price * 1e4, 1e3);
        }
        plugin->addKRecordList(s.market, s.code, days, "DAY");
        plugin->addKRecordList(s.market, s.code, bars5, "MIN5");
        plugin->addTimeLineList(s.market, s.code,
                                {TimeLineRecord(Datetime(2024, 3, 29, 9, 31), s.price, 1200),
                                 TimeLineRecord(Datetime(2024, 3, 29, 9, 32), s.price + 0.01, 800)});
        plugin->addTransList(s.market, s.code,
                             {TransRecord(Datetime(2024, 3, 29, 9, 30, 5), s.price, 300, 0),
                              TransRecord(Datetime(2024, 3, 29, 9, 30, 9), s.price + 0.01, 200, 1)});
        // The index is rebuilt only for DAY and MIN5; the week and month tables printed below come
        // from the DAY update.
        plugin->updateIndex(s.market, s.code, "DAY");
        plugin->updateIndex(s.market, s.code, "MIN5");
        std::printf("arrayfeed: %s%s last day %s, 5-minute %s, time line %s, transaction %s\n", s.market, s.code,
                    plugin->getLastDatetime(s.market, s.code, "DAY").str().c_str(),
                    plugin->getLastDatetime(s.market, s.code, "MIN5").str().c_str(),
                    plugin->getLastDatetime(s.market, s.code, "TIMELINE").str().c_str(),
                    plugin->getLastDatetime(s.market, s.code, "TRANS").str().c_str());
    }
    for (const auto& s : stocks) {
        // The lower-case market picks the file prefix; tables live at /data/<MARKET><code>, and
        // the +6 below skips "/data/" when printing.
        const std::string m = s.market[1] == 'H' ? "sh" : "sz";
        const std::string table = std::string("/data/") + s.market + s.code;
        std::printf("arrayfeed: %s rows: day %llu, 5-minute %llu, time line %llu, transactions %llu\n",
                    table.c_str() + 6, static_cast<unsigned long long>(rowCount(dir + "/" + m + "_day.h5", table)),
                    static_cast<unsigned long long>(rowCount(dir + "/" + m + "_5min.h5", table)),
                    static_cast<unsigned long long>(rowCount(dir + "/" + m + "_time.h5", table)),
                    static_cast<unsigned long long>(rowCount(dir + "/" + m + "_trans.h5", table)));
    }
    const std::string day = dir + "/sh_day.h5";
    std::printf("arrayfeed: SH600000 week and month index entries {period end, first row}:\n");
    printIndex(day, "/week/SH600000");
    printIndex(day, "/month/SH600000");
    // Removes SH600000's days from 2024-03-20 on; the index is printed again to show the week and
    // month entries over the remaining rows.
    plugin->remove("SH", "600000", "DAY", Datetime(2024, 3, 20));
    std::printf("arrayfeed: after removing SH600000 from 2024-03-20 (%llu day rows left):\n",
                static_cast<unsigned long long>(rowCount(day, "/data/SH600000")));
    printIndex(day, "/week/SH600000");
    printIndex(day, "/month/SH600000");

    {
        // The market and stocktypeinfo tables are created here so that addMarket and addStockType
        // have tables to write to; the result of sqlite3_exec is not checked.
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_exec(h,
                     "create table market(marketid INTEGER PRIMARY KEY, market, name, description, code, lastDate, "
                     "openTime1, closeTime1, openTime2, closeTime2);"
                     "create table stocktypeinfo(id INTEGER PRIMARY KEY, type, precision, tick, tickValue, "
                     "minTradeNumber, maxTradeNumber, description);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(h);
    }
    // Trading hours are given as hhmm numbers: 9:30 to 11:30 and 13:00 to 15:00.
    const bool market = plugin->addMarket("bj", "Beijing", "Beijing Stock Exchange", "899050", 930, 1130, 1300, 1500);
    const bool type = plugin->addStockType(12, "demo bond", 3, 0.001, 0.01, 10, 100000);
    std::printf("arrayfeed: addMarket %s, addStockType %s; the base-information database holds:\n",
                market ? "true" : "false", type ? "true" : "false");
    printSql(db, "select * from market");
    printSql(db, "select * from stocktypeinfo");
}

}  // namespace

// Registered under "arrayfeed", the plug-in name the demo host looks the job up by.
ZEL_DEMO_JOB("arrayfeed", runArrayfeed);
