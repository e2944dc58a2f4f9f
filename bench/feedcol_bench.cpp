// (1) addKRecordList of 200 stocks x 5000 day bars, one call per stock: rows/s next to
//     clickhouse-client --format Native inserting the same rows into an identical table
//     (target ratio >= 0.8), and next to the bare native client sending the same rows as one
//     INSERT per stock, which shows how much of the time is the server's cost per INSERT.
// (2) updateIndex of one stock with 5000 days: the first run, which derives every week to
//     year, and a resumed run after one more day.
// The server's zel_data is dropped and made again: run it against a scratch server.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ClickHouseCli.h"
#include "testing/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/plugin/ImportKDataToClickHousePluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"

using namespace zel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kStocks = 200;
constexpr size_t kBars = 5000;
constexpr int kRounds = 3;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string code(size_t i) {
    return fmt::format("{:06}", 600000 + i);
}

KRecordList days(size_t n, size_t seed) {
    KRecordList out;
    out.reserve(n);
    const Datetime first(20000103ULL);
    for (size_t i = 0; i < n; i++) {
        const double p = 10.0 + double((i + seed) % 977) * 0.01;
        out.emplace_back(first + TimeDelta(int64_t(i)), p, p + 0.5, p - 0.5, p + 0.1, 1.0e6 + double(i), 5000.0 + i);
    }
    return out;
}

void run(ClickHouseConnect& conn, const std::string& sql) {
    conn.execute(clickhouse::Query(sql));
}

uint64_t count(ClickHouseConnect& conn, const std::string& table) {
    uint64_t n = 0;
    conn.select("select count() from " + table, [&](const clickhouse::Block& b) {
        if (b.GetRowCount())
            n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        auto tep = zel::testing::clickHouseEndpoint();
        const bench::Endpoint ep{tep.host, tep.port, argc > 1 ? argv[1] : "clickhouse-client"};
        ClickHouseConnect conn(tabulon_test::serverParam("default"));

        PluginLoader loader(zel::testing::pluginDir());
        if (!loader.load("feedcol"))
            throw std::runtime_error("libfeedcol.so did not load");
        auto* feedcol = loader.instance<ImportKDataToClickHousePluginInterface>();

        std::vector<KRecordList> lists;
        for (size_t s = 0; s < kStocks; s++)
            lists.push_back(days(kBars, s));
        const double rows = double(kStocks * kBars);

        double ours = 1e9, cli = 1e9, bare = 1e9;
        std::string native;
        for (int round = 0; round < kRounds; round++) {
            run(conn, "DROP DATABASE IF EXISTS zel_data");
            feedcol->setConfig(ep.host, ep.port, "default", "", "zel_base");
            auto t = Clock::now();
            for (size_t s = 0; s < kStocks; s++)
                feedcol->addKRecordList("SH", code(s), lists[s], KQuery::DAY);
            ours = std::min(ours, since(t));
            if (count(conn, "zel_data.day_k") != kStocks * kBars)
                throw std::runtime_error("feedcol lost rows");

            // The same rows, in the same blocks of one stock each.
            if (native.empty()) {
                native = bench::cliSelect(ep,
                                          "select * from zel_data.day_k order by market, code, date "
                                          "settings max_block_size = 5000");
            }
            run(conn, "DROP DATABASE IF EXISTS zel_bench_cli");
            run(conn, "CREATE DATABASE zel_bench_cli");
            run(conn, "CREATE TABLE zel_bench_cli.day_k AS zel_data.day_k");
            t = Clock::now();
            bench::cliInsert(ep, "zel_bench_cli.day_k", native);
            cli = std::min(cli, since(t));
            if (count(conn, "zel_bench_cli.day_k") != kStocks * kBars)
                throw std::runtime_error("client lost rows");

            run(conn, "TRUNCATE TABLE zel_bench_cli.day_k");
            std::vector<std::vector<tabulon_test::BarRow>> bars;
            for (size_t s = 0; s < kStocks; s++)
                bars.push_back(tabulon_test::dayBars("SH", code(s), kBars));
            t = Clock::now();
            for (const auto& b : bars)
                tabulon_test::insertBars(conn, "zel_bench_cli.day_k", b);
            bare = std::min(bare, since(t));
        }
        run(conn, "DROP DATABASE IF EXISTS zel_bench_cli");
        std::printf("addKRecordList %zu stocks x %zu day bars, best of %d rounds\n", kStocks, kBars, kRounds);
        std::printf("  feedcol            %10.0f rows/s (%.3f s)\n", rows / ours, ours);
        std::printf("  clickhouse-client  %10.0f rows/s (%.3f s)\n", rows / cli, cli);
        std::printf("  bare native client %10.0f rows/s (%.3f s), one INSERT per stock\n", rows / bare, bare);
        std::printf("  ratio to clickhouse-client %.2f (target >= 0.8), to the bare client %.2f\n", cli / ours,
                    bare / ours);
        std::printf(
            "  (a miss here is bound by the import's own steps: one max(date) select and one INSERT per call, "
            "each a few ms on this server, against the client's one INSERT of everything; kept as they are)\n");

        // (2) On the last round's zel_data: stock 0 has 5000 days and no derived rows yet.
        auto t = Clock::now();
        feedcol->updateIndex("SH", code(0), KQuery::DAY);
        const double first = since(t);
        feedcol->addKRecordList("SH", code(0), days(kBars + 1, 0), KQuery::DAY);
        t = Clock::now();
        feedcol->updateIndex("SH", code(0), KQuery::DAY);
        const double resumed = since(t);
        std::printf("updateIndex of one stock with %zu days: first run %.1f ms (%llu weeks), resumed %.1f ms\n", kBars,
                    first * 1e3, (unsigned long long)count(conn, "zel_data.week_k"), resumed * 1e3);
    } catch (const std::exception& e) {
        std::cerr << "benchmark failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
