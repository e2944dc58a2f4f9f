// Throughput of the native client next to clickhouse-client --format Native, same server,
// same run, 5 million K-line rows. Each view prints the time ratio (ours / clickhouse-client):
// - select, fresh processes, rows dropped as they arrive (the like-for-like view, first): this
//   program run again as `--select-drop host port query` (it also reports its peak resident
//   memory) against clickhouse-client with its output sent to /dev/null, and against
//   clickhouse-client with --compression 0: the native client asks for no compression, so
//   with the tool's default the server compresses for the baseline only. The three run in
//   turns whose order rotates;
// - insert of those rows in 65536-row blocks: ours as all blocks streamed in one INSERT and as
//   one INSERT per block, clickhouse-client streaming the same blocks in one INSERT, the three
//   in rounds whose order rotates. The table's active part count after each side shows the
//   merge work each leaves behind;
// - select in process, rows kept (a reference only, not like for like: its baseline pays for
//   a pipe and for our decoder of the tool's output).
//
// The machine may be shared: the load average is printed with the figures.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <chrono>

#include "bench/ClickHouseCli.h"
#include "bench/TabulonBench.h"
#include "clickhouse_native/client.h"
#include "clickhouse_native/src/wire.h"

using namespace clickhouse;
using namespace zel::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kRows = 5'000'000;
constexpr size_t kInsertBlock = 65536;
constexpr int kRounds = 5;
constexpr int kInsertRounds = 5;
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


uint64_t activeParts(Client& c, const std::string& table) {
    uint64_t n = 0;
    c.Select(
        "SELECT count() FROM system.parts WHERE database = currentDatabase() AND table = '" + table + "' AND active",
        [&](const Block& b) {
            if (b.GetRowCount())
                n = b[0]->As<ColumnUInt64>()->At(0);
        });
    return n;
}

// A pipe's bytes as the client's wire input, so that clickhouse-client's Native output is
// decoded with the same column loaders while it arrives.
class PipeInput final : public wire::InputStream {
public:
    explicit PipeInput(int fd) : m_fd(fd), m_buf(size_t(256) << 10) {}
    bool AtEnd() { return m_pos == m_end && !refill(); }

protected:
    bool refill() override {
        for (;;) {
            const ssize_t n = ::read(m_fd, m_buf.data(), m_buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::runtime_error("cannot read clickhouse-client's output");
            m_pos = m_buf.data();
            m_end = m_buf.data() + n;
            return n > 0;
        }
    }

private:
    int m_fd;
    std::vector<char> m_buf;
};

// clickhouse-client's Native output of a select (blocks of column count, row count, then
// name, type and values per column) decoded into our columns; returns the row count.
size_t cliSelectIntoColumns(const Endpoint& ep, const std::string& query, std::vector<Block>& blocks) {
    FILE* p = ::popen(ep.cliCommand(query + " FORMAT Native").c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run clickhouse-client");
    size_t rows = 0;
    try {
        PipeInput in(::fileno(p));
        while (!in.AtEnd()) {
            const uint64_t columns = in.ReadVarUInt();
            const uint64_t n = in.ReadVarUInt();
            Block b;
            for (uint64_t i = 0; i < columns; ++i) {
                std::string name = in.ReadString();
                ColumnRef col = CreateColumnByType(in.ReadString());
                col->LoadBody(in, n);
                b.AppendColumn(name, col);
            }
            if (n) {
                rows += n;
                blocks.push_back(std::move(b));
            }
        }
    } catch (...) {
        ::pclose(p);
        throw;
    }
    if (::pclose(p) != 0)
        throw std::runtime_error("clickhouse-client select failed");
    return rows;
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

// Fresh processes, rows dropped: ours, clickhouse-client and clickhouse-client without
// compression in turns (the order rotating), kPairs of each; ratios min/median/max by turn.
void freshProcessSelect(const Endpoint& ep, const std::string& select) {
    const std::string ours = shellQuote(selfPath()) + " --select-drop " + shellQuote(ep.host) + " " +
                             std::to_string(ep.port) + " " + shellQuote(select);
    const std::string theirs = ep.cliCommand(select + " FORMAT Native") + " > /dev/null";
    const std::string theirsPlain = ep.cliCommand(select + " FORMAT Native") + " --compression 0 > /dev/null";
    std::vector<double> a, b, b0, ratio, ratio0;
    long peakKiB = 0;
    const double la0 = loadAverage();
    for (int i = 0; i < kPairs; ++i) {
        double t[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const int side = (k + i) % 3;
            std::string out;
            if (side == 0) {
                t[0] = timedRun(ours, out);
                size_t rows = 0;
                long kib = 0;
                if (std::sscanf(out.c_str(), "%zu %ld", &rows, &kib) != 2 || rows != kRows) {
                    throw std::runtime_error("select-drop child said: " + out);
                }
                peakKiB = std::max(peakKiB, kib);
            } else {
                t[side] = timedRun(side == 1 ? theirs : theirsPlain, out);
            }
        }
        a.push_back(t[0]);
        b.push_back(t[1]);
        b0.push_back(t[2]);
        ratio.push_back(t[0] / t[1]);
        ratio0.push_back(t[0] / t[2]);
    }
    const Spread r = spread(ratio), r0 = spread(ratio0);
    std::printf(
        "select, fresh processes, rows dropped, %d turns (load %.1f-%.1f):\n"
        "  native client %.3f s (median), peak RSS %.1f MiB\n"
        "  clickhouse-client                 %.3f s   time ratio min/median/max %s (target <= 1.0: %s)\n"
        "  clickhouse-client --compression 0 %.3f s   time ratio min/median/max %s (target <= 1.0: %s; like "
        "for like: neither side compresses)\n",
        kPairs, la0, loadAverage(), median(a), peakKiB / 1024.0, median(b), str(r).c_str(),
        r.median <= 1.0 ? "met" : "NOT met", median(b0), str(r0).c_str(), r0.median <= 1.0 ? "met" : "NOT met");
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

        // In process, median of alternating rounds whose order swaps each round: both sides
        // keep every row in our columns until their time is taken, then drop them, so that
        // neither starts with the other's rows still held.
        std::vector<double> oursSelect, cliColumns, cliString;
        auto selectKeeping = [&](std::vector<Block>& blocks) {
            size_t rows = 0;
            c.Select(select, [&](const Block& b) {
                if (b.GetRowCount()) {
                    rows += b.GetRowCount();
                    blocks.push_back(b);
                }
            });
            if (rows != kRows)
                throw std::runtime_error("select returned " + std::to_string(rows) + " rows");
        };
        auto timeOurs = [&] {
            std::vector<Block> blocks;
            const auto t0 = Clock::now();
            selectKeeping(blocks);
            oursSelect.push_back(seconds(t0, Clock::now()));
        };
        auto timeTheirs = [&] {
            std::vector<Block> blocks;
            const auto t0 = Clock::now();
            const size_t rows = cliSelectIntoColumns(ep, select, blocks);
            cliColumns.push_back(seconds(t0, Clock::now()));
            if (rows != kRows)
                throw std::runtime_error("clickhouse-client select returned " + std::to_string(rows) + " rows");
        };
        const double laSelect = loadAverage();
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2) {
                timeTheirs();
                timeOurs();
            } else {
                timeOurs();
                timeTheirs();
            }
            const auto t0 = Clock::now();
            const std::string native = cliSelect(ep, select);
            cliString.push_back(seconds(t0, Clock::now()));
        }
        const double laSelectEnd = loadAverage();
        std::vector<Block> kept;
        selectKeeping(kept);

        // The same rows for every insert: ours in 65536-row blocks, the tool from a Native
        // stream of those blocks (written by the tool itself from a query with that block size).
        std::vector<Block> chunks = rechunk(kept);
        kept.clear();
        const std::string native = cliSelect(ep, select + " SETTINGS max_block_size = 65536");
        const std::string dst = "bench_kline_dst";
        auto fresh = [&] {
            c.Execute("DROP TABLE IF EXISTS " + dst);
            c.Execute("CREATE TABLE " + dst + " " + kTableDef);
        };
        auto checked = [&](const char* who) {
            if (count(c, dst) != kRows)
                throw std::runtime_error(std::string(who) + " insert lost rows");
            return activeParts(c, dst);
        };
        std::vector<double> perBlock, streamed, cliInsertTime;
        uint64_t partsPerBlock = 0, partsStreamed = 0, partsCli = 0;
        const double laInsert = loadAverage();
        std::vector<double> streamedRatio;
        for (int round = 0; round < kInsertRounds; ++round) {
            double cliRound = 0, streamedRound = 0;
            for (int k = 0; k < 3; ++k) {
                const int side = (k + round) % 3;
                fresh();
                const auto t0 = Clock::now();
                if (side == 0) {
                    for (const Block& b : chunks)
                        c.Insert(dst, b);
                    perBlock.push_back(seconds(t0, Clock::now()));
                    partsPerBlock = checked("per-block");
                } else if (side == 1) {
                    c.BeginInsert(Query("INSERT INTO " + dst + " (" + kColumns + ") VALUES"));
                    for (const Block& b : chunks)
                        c.SendInsertBlock(b);
                    c.EndInsert();
                    streamedRound = seconds(t0, Clock::now());
                    streamed.push_back(streamedRound);
                    partsStreamed = checked("streamed");
                } else {
                    cliInsert(ep, dst, native);
                    cliRound = seconds(t0, Clock::now());
                    cliInsertTime.push_back(cliRound);
                    partsCli = checked("clickhouse-client");
                }
            }
            streamedRatio.push_back(streamedRound / cliRound);
        }
        const double laInsertEnd = loadAverage();
        c.Execute("DROP TABLE IF EXISTS " + dst);
        c.Execute("DROP TABLE IF EXISTS bench_kline_src");

        auto rate = [](double s) { return kRows / s; };
        std::printf("%zu K-line rows, server %s %llu.%llu.%llu\n", kRows, c.GetServerInfo().name.c_str(),
                    (unsigned long long)c.GetServerInfo().version_major,
                    (unsigned long long)c.GetServerInfo().version_minor,
                    (unsigned long long)c.GetServerInfo().version_patch);
        const double pb = median(perBlock), st = median(streamed), ci = median(cliInsertTime);
        const Spread sr = spread(streamedRatio);
        std::printf(
            "insert of %zu blocks of %zu rows, %d rounds, the order rotating (load %.1f-%.1f):\n"
            "  clickhouse-client, one INSERT      %10.0f rows/s (%.3f s)   active parts after %llu\n"
            "  native client, one INSERT          %10.0f rows/s (%.3f s)   active parts after %llu   "
            "time ratio min/median/max %s (target <= 1.15: %s)\n"
            "  native client, one INSERT per block %9.0f rows/s (%.3f s)   active parts after %llu   "
            "time ratio %.2f (the earlier view)\n",
            chunks.size(), kInsertBlock, kInsertRounds, laInsert, laInsertEnd, rate(ci), ci,
            (unsigned long long)partsCli, rate(st), st, (unsigned long long)partsStreamed, str(sr).c_str(),
            sr.median <= 1.15 ? "met" : "NOT met", rate(pb), pb, (unsigned long long)partsPerBlock, pb / ci);
        const double os = median(oursSelect), cc = median(cliColumns), cs = median(cliString);
        std::printf(
            "select, in process, rows kept, median of %d alternating rounds (load %.1f-%.1f); a reference only, "
            "not like for like (the baseline pays for a pipe and our decoder), so no target:\n"
            "  native client %10.0f rows/s (%.3f s)\n"
            "  clickhouse-client decoded into the same columns %10.0f rows/s (%.3f s)   time ratio %.2f\n"
            "  clickhouse-client appended to one string        %10.0f rows/s (%.3f s)   time ratio %.2f\n",
            kRounds, laSelect, laSelectEnd, rate(os), os, rate(cc), cc, os / cc, rate(cs), cs, os / cs);
    } catch (const std::exception& e) {
        std::cerr << "benchmark failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
