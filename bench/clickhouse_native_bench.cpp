// Throughput of the native client next to clickhouse-client --format Native, same server,
// same run: SELECT of 5 million K-line rows into memory, then INSERT of those rows in
// 65536-row blocks. Prints rows/s for each and the time ratio (ours / clickhouse-client).
// First, both sides as fresh processes with the rows dropped as they arrive: this program
// run again as `--select-drop host port query` (it also reports its peak resident memory)
// against clickhouse-client with its output sent to /dev/null, in alternating pairs.
//
// The machine may be shared: the load average is printed with the figures.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <chrono>

#include "bench/ClickHouseCli.h"
#include "clickhouse_native/client.h"

using namespace clickhouse;
using namespace zel::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kRows = 5'000'000;
constexpr size_t kInsertBlock = 65536;
constexpr int kRounds = 3;
constexpr int kPairs = 5;
const char* kColumns = "market, code, date, open, high, low, close, amount, volume";
const char* kTableDef =
    "(market String, code String, date DateTime, open UInt32, high UInt32, low UInt32, close UInt32,"
    " amount UInt64, volume UInt64) ENGINE = MergeTree ORDER BY (market, code, date)";

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

uint64_t count(Client& c, const std::string& table) {
    uint64_t n = 0;
    c.Select("SELECT count() FROM " + table, [&](const Block& b) {
        if (b.GetRowCount())
            n = b[0]->As<ColumnUInt64>()->At(0);
    });
    return n;
}

// The selected rows regrouped into blocks of exactly kInsertBlock rows (the last one shorter).
std::vector<Block> rechunk(const std::vector<Block>& blocks) {
    std::vector<Block> out;
    std::vector<ColumnRef> cur;
    std::vector<std::string> names;
    size_t curRows = 0;
    auto flush = [&] {
        Block b;
        for (size_t i = 0; i < cur.size(); ++i)
            b.AppendColumn(names[i], cur[i]);
        out.push_back(std::move(b));
        cur.clear();
        curRows = 0;
    };
    for (const Block& b : blocks) {
        if (names.empty())
            for (size_t i = 0; i < b.GetColumnCount(); ++i)
                names.push_back(b.GetColumnName(i));
        size_t at = 0;
        while (at < b.GetRowCount()) {
            if (cur.empty())
                for (size_t i = 0; i < b.GetColumnCount(); ++i)
                    cur.push_back(b[i]->CloneEmpty());
            size_t take = std::min(kInsertBlock - curRows, b.GetRowCount() - at);
            for (size_t i = 0; i < b.GetColumnCount(); ++i)
                cur[i]->Append(b[i]->Slice(at, take));
            curRows += take;
            at += take;
            if (curRows == kInsertBlock)
                flush();
        }
    }
    if (curRows)
        flush();
    return out;
}

double loadAverage() {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The child side of the fresh-process view: one select whose rows are dropped as they
// arrive; prints the row count and the peak resident memory in KiB.
int selectDrop(const std::string& host, uint16_t port, const std::string& query) {
    Client c(ClientOptions().SetHost(host).SetPort(port));
    size_t rows = 0;
    c.Select(query, [&](const Block& b) { rows += b.GetRowCount(); });
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("%zu %ld\n", rows, ru.ru_maxrss);
    return 0;
}

std::string selfPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        throw std::runtime_error("cannot find this program's path");
    return std::string(buf, static_cast<size_t>(n));
}

// Runs a shell command, returning its wall time and its first output line.
double timedRun(const std::string& cmd, std::string& firstLine) {
    const auto t0 = Clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run " + cmd);
    char line[256] = {0};
    firstLine = std::fgets(line, sizeof line, p) ? line : "";
    while (std::fgets(line, sizeof line, p)) {
    }
    if (::pclose(p) != 0)
        throw std::runtime_error("failed: " + cmd);
    return seconds(t0, Clock::now());
}

// Fresh processes, rows dropped: ours and clickhouse-client alternately, median of kPairs.
void freshProcessSelect(const Endpoint& ep, const std::string& select) {
    const std::string ours = shellQuote(selfPath()) + " --select-drop " + shellQuote(ep.host) + " " +
                             std::to_string(ep.port) + " " + shellQuote(select);
    const std::string theirs = ep.cliCommand(select + " FORMAT Native") + " > /dev/null";
    std::vector<double> a, b;
    long peakKiB = 0;
    const double la0 = loadAverage();
    for (int i = 0; i < kPairs; ++i) {
        std::string out;
        a.push_back(timedRun(ours, out));
        size_t rows = 0;
        long kib = 0;
        if (std::sscanf(out.c_str(), "%zu %ld", &rows, &kib) != 2 || rows != kRows) {
            throw std::runtime_error("select-drop child said: " + out);
        }
        peakKiB = std::max(peakKiB, kib);
        b.push_back(timedRun(theirs, out));
    }
    std::printf(
        "select, fresh processes, rows dropped, median of %d pairs: native client %.3f s, "
        "clickhouse-client %.3f s, time ratio %.2f (target <= 1.0); native client peak RSS %.1f MiB; "
        "load %.1f-%.1f\n",
        kPairs, median(a), median(b), median(a) / median(b), peakKiB / 1024.0, la0, loadAverage());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--select-drop") {
        try {
            return selectDrop(argv[2], static_cast<uint16_t>(std::stoul(argv[3])), argv[4]);
        } catch (const std::exception& e) {
            std::cerr << "select failed: " << e.what() << "\n";
            return 1;
        }
    }
    Endpoint ep{"127.0.0.1", 0, "clickhouse-client"};
    if (argc >= 3) {
        ep.host = argv[1];
        ep.port = static_cast<uint16_t>(std::stoul(argv[2]));
        if (argc >= 4)
            ep.cli = argv[3];
    } else if (const char* port = std::getenv("ZEL_CLICKHOUSE_PORT")) {
        ep.port = static_cast<uint16_t>(std::stoul(port));
        if (const char* host = std::getenv("ZEL_CLICKHOUSE_HOST"))
            ep.host = host;
    } else {
        std::cerr << "usage: " << argv[0] << " host port [clickhouse-client]  (or set ZEL_CLICKHOUSE_PORT)\n";
        return 2;
    }
    try {
        Client c(ClientOptions().SetHost(ep.host).SetPort(ep.port));
        c.Execute("DROP TABLE IF EXISTS bench_kline_src");
        c.Execute(std::string("CREATE TABLE bench_kline_src ") + kTableDef);
        c.Execute(
            "INSERT INTO bench_kline_src SELECT if(number % 2 = 0, 'SH', 'SZ'), toString(600000 + number % 5000),"
            " toDateTime(1546300800 + intDiv(number, 5000) * 86400), toUInt32(10000 + number % 977),"
            " toUInt32(11000 + number % 977), toUInt32(9000 + number % 977), toUInt32(10500 + number % 977),"
            " number * 1000, number * 100 FROM system.numbers LIMIT " +
            std::to_string(kRows));
        c.Execute("OPTIMIZE TABLE bench_kline_src FINAL");
        const std::string select = std::string("SELECT ") + kColumns + " FROM bench_kline_src";
        freshProcessSelect(ep, select);
        if (std::getenv("ZEL_BENCH_FRESH_ONLY")) {
            c.Execute("DROP TABLE IF EXISTS bench_kline_src");
            return 0;
        }

        double oursSelect = 1e9, cliSelectTime = 1e9, oursInsert = 1e9, cliInsertTime = 1e9;
        std::vector<Block> kept;
        std::string native;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<Block> blocks;
            size_t rows = 0;
            auto t0 = Clock::now();
            c.Select(select, [&](const Block& b) {
                if (b.GetRowCount()) {
                    rows += b.GetRowCount();
                    blocks.push_back(b);
                }
            });
            auto t1 = Clock::now();
            if (rows != kRows)
                throw std::runtime_error("select returned " + std::to_string(rows) + " rows");
            oursSelect = std::min(oursSelect, seconds(t0, t1));
            kept = std::move(blocks);

            t0 = Clock::now();
            native = cliSelect(ep, select);
            t1 = Clock::now();
            cliSelectTime = std::min(cliSelectTime, seconds(t0, t1));
        }

        // The same rows for both inserts: ours in 65536-row blocks, the tool from a Native
        // stream of those blocks (written by the tool itself from a query with that block size).
        std::vector<Block> chunks = rechunk(kept);
        kept.clear();
        native = cliSelect(ep, select + " SETTINGS max_block_size = 65536");
        for (int round = 0; round < kRounds; ++round) {
            c.Execute("DROP TABLE IF EXISTS bench_kline_dst");
            c.Execute(std::string("CREATE TABLE bench_kline_dst ") + kTableDef);
            auto t0 = Clock::now();
            for (const Block& b : chunks)
                c.Insert("bench_kline_dst", b);
            auto t1 = Clock::now();
            if (count(c, "bench_kline_dst") != kRows)
                throw std::runtime_error("insert lost rows");
            oursInsert = std::min(oursInsert, seconds(t0, t1));

            c.Execute("DROP TABLE IF EXISTS bench_kline_dst");
            c.Execute(std::string("CREATE TABLE bench_kline_dst ") + kTableDef);
            t0 = Clock::now();
            cliInsert(ep, "bench_kline_dst", native);
            t1 = Clock::now();
            if (count(c, "bench_kline_dst") != kRows)
                throw std::runtime_error("clickhouse-client insert lost rows");
            cliInsertTime = std::min(cliInsertTime, seconds(t0, t1));
        }
        c.Execute("DROP TABLE IF EXISTS bench_kline_dst");
        c.Execute("DROP TABLE IF EXISTS bench_kline_src");

        auto line = [](const char* what, double ours, double cli) {
            std::printf(
                "%-7s native client %10.0f rows/s (%.3f s)   clickhouse-client %10.0f rows/s (%.3f s)   "
                "time ratio %.2f (target <= 1.15)\n",
                what, kRows / ours, ours, kRows / cli, cli, ours / cli);
        };
        std::printf("in process, load %.1f\n", loadAverage());
        std::printf("%zu K-line rows, best of %d rounds, server %s %llu.%llu.%llu\n", kRows, kRounds,
                    c.GetServerInfo().name.c_str(), (unsigned long long)c.GetServerInfo().version_major,
                    (unsigned long long)c.GetServerInfo().version_minor,
                    (unsigned long long)c.GetServerInfo().version_patch);
        line("select", oursSelect, cliSelectTime);
        line("insert", oursInsert, cliInsertTime);
    } catch (const std::exception& e) {
        std::cerr << "benchmark failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
