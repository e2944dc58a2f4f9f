// addKRecordList for many rows of few stocks and one row of many stocks, the incremental period
// index update of a 20-year day file, and day files written in turn one bar a call, through this
// tree's libarrayfeed.so loaded by the host's loader, next to bare H5TBappend_records of the same
// rows into tables of the same layout, chunking and compression, and, when a baseline plug-in
// folder is given (a build of an earlier libarrayfeed.so), next to that plug-in. Every side of a
// round runs in a process of its own on a fresh folder; the rounds alternate the sides, their order
// turning each round, and the ratios are taken round by round. The files written in turn are timed
// on a quiet disk and again while another process keeps that disk busy.
//
//   bench_arrayfeed [BASELINE_PLUGIN_DIR [PART...]]   PART: appends, index, turn (all when none)
#include <fcntl.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/TabulonBench.h"
#include "plugin_arrayfeed/src/H5Records.h"
#include "testing/TestEnv.h"
#include "zelmar/Log.h"
#include "zelmar/plugin/ImportKDataToHdf5PluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"

using namespace zel;
using namespace zel::bench;

namespace {

constexpr int kRounds = 5;

struct Shape {
    const char* name;   // as the child is told
    const char* label;  // as printed
    int stocks;
    size_t rows;
    int callsPerStock;
    double target;  // the least ratio bare / this tree
};

const Shape kShapes[] = {
    {"bulk", "200 stocks x 5000 rows, one call", 200, 5000, 1, 0.80},
    {"one", "3000 stocks x 1 row, one call", 3000, 1, 1, 0.80},
    {"five", "3000 stocks x 1 row, 5 calls each", 3000, 1, 5, 0.80},
};

std::vector<KRecord> bars(size_t n, size_t from) {
    std::vector<KRecord> out;
    out.reserve(n);
    Datetime d(2000, 1, 3);
    for (size_t i = 0; i < n; ++i) {
        const double p = 10.0 + std::sin(double(from + i)) * 2;
        out.emplace_back(d + TimeDelta(int64_t(from + i)), p, p + 0.1, p - 0.1, p + 0.05, p * 1e5, 1e4 + i);
    }
    return out;
}

H5Record toRow(const KRecord& r) {
    return H5Record{r.datetime.number(),
                    uint32_t(std::round(r.open * 1000)),
                    uint32_t(std::round(r.high * 1000)),
                    uint32_t(std::round(r.low * 1000)),
                    uint32_t(std::round(r.close * 1000)),
                    uint64_t(std::round(r.amount * 10)),
                    uint64_t(std::round(r.volume))};
}

const char* kNames[7] = {"datetime", "openPrice", "highPrice", "lowPrice", "closePrice", "transAmount", "transCount"};
const size_t kOffsets[7] = {0, 8, 12, 16, 20, 24, 32};
const size_t kSizes[7] = {8, 4, 4, 4, 4, 8, 8};

// The bare side: HDF5's default chunk cache, one flush of the file after each append and
// nothing else: no look-up of the stored tail, no free-space check, no room taken for the file.
double bare(const std::string& dir, const Shape& s) {
    const hid_t types[7] = {H5T_NATIVE_UINT64, H5T_NATIVE_UINT,   H5T_NATIVE_UINT,  H5T_NATIVE_UINT,
                            H5T_NATIVE_UINT,   H5T_NATIVE_UINT64, H5T_NATIVE_UINT64};
    std::vector<std::vector<H5Record>> data;
    for (int c = 0; c < s.callsPerStock; ++c) {
        std::vector<H5Record> rowsOf;
        for (const auto& r : bars(s.rows, c * s.rows)) {
            rowsOf.push_back(toRow(r));
        }
        data.push_back(std::move(rowsOf));
    }
    const std::string file = dir + "/sh_day.h5";
    const auto t0 = Clock::now();
    hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t g = H5Gcreate2(f, "/data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    for (int c = 0; c < s.callsPerStock; ++c) {
        for (int i = 0; i < s.stocks; ++i) {
            const std::string name = "SH" + code(i);
            if (c == 0) {
                H5TBmake_table(name.c_str(), g, name.c_str(), 7, 0, sizeof(H5Record), kNames, kOffsets, types, 240,
                               nullptr, 9, nullptr);
            }
            H5TBappend_records(g, name.c_str(), s.rows, sizeof(H5Record), kOffsets, kSizes, data[c].data());
            H5Fflush(f, H5F_SCOPE_GLOBAL);
        }
    }
    H5Gclose(g);
    H5Fclose(f);
    return since(t0);
}

ImportKDataToHdf5PluginInterface* load(PluginLoader& loader, const std::string& pluginDir, const std::string& dir,
                                       const std::vector<std::string>& markets = {"sh"}) {
    if (!loader.load("arrayfeed")) {
        std::fprintf(stderr, "no libarrayfeed.so in %s\n", pluginDir.c_str());
        std::exit(1);
    }
    auto* plugin = loader.instance<ImportKDataToHdf5PluginInterface>();
    if (!plugin->setConfig(dir, markets, {"day"}, "")) {
        std::fprintf(stderr, "setConfig failed in %s\n", dir.c_str());
        std::exit(1);
    }
    return plugin;
}

// The plug-in side, timed up to the unload (which flushes and closes the file).
double plugin(const std::string& pluginDir, const std::string& dir, const Shape& s) {
    std::vector<std::vector<KRecord>> data;
    for (int c = 0; c < s.callsPerStock; ++c) {
        data.push_back(bars(s.rows, c * s.rows));
    }
    PluginLoader loader(pluginDir);
    const auto t0 = Clock::now();
    auto* p = load(loader, pluginDir, dir);
    for (int c = 0; c < s.callsPerStock; ++c) {
        for (int i = 0; i < s.stocks; ++i) {
            p->addKRecordList("sh", code(i), data[c], "day");
        }
    }
    loader.unload();
    return since(t0);
}

// A 20-year day file with its index tables: the median of 21 incremental index updates, each
// after one more day, the median of 21 updates that build every index table from scratch, and the
// removal of the last day.
void index(const std::string& pluginDir, const std::string& dir) {
    constexpr size_t kDays = 20 * 250;
    constexpr int kUpdates = 21;
    std::vector<KRecord> days;
    Datetime d(2004, 1, 5);
    while (days.size() < kDays + kUpdates) {
        if (d.dayOfWeek() <= 5) {
            days.emplace_back(d, 10, 11, 9, 10, 1e6, 1e4);
        }
        d += TimeDelta(1);
    }
    PluginLoader loader(pluginDir);
    auto* p = load(loader, pluginDir, dir);
    const std::vector<KRecord> history(days.begin(), days.begin() + kDays);
    p->addKRecordList("sh", "000001", history, "day");
    p->updateIndex("sh", "000001", "day");
    std::vector<double> incremental, scratch;
    for (int r = 0; r < kUpdates; ++r) {
        p->addKRecordList("sh", "000001", {days[kDays + r]}, "day");
        auto t = Clock::now();
        p->updateIndex("sh", "000001", "day");
        incremental.push_back(since(t));
        const std::string other = fmt::format("9{:05d}", r);
        p->addKRecordList("sh", other, std::vector<KRecord>(days.begin(), days.begin() + kDays + r + 1), "day");
        t = Clock::now();
        p->updateIndex("sh", other, "day");
        scratch.push_back(since(t));
    }
    const auto t = Clock::now();
    p->remove("sh", "000001", "day", days[kDays + kUpdates - 1].datetime);
    const double removal = since(t);
    loader.unload();
    std::printf("%.9f %.9f %.9f\n", median(incremental), median(scratch), removal);
}

// Day files written in turn: every file holds a hundred bars, then each takes one bar a call, file
// after file, as an importer of several markets and kinds does. Prints the mean and the 90th
// percentile of a call's time. The same number of calls whatever the number of files.
void turn(const std::string& pluginDir, const std::string& dir, int files) {
    constexpr int kCalls = 2400;
    constexpr int kWarmRounds = 2;
    std::vector<std::string> markets;
    for (int f = 0; f < files; ++f) {
        markets.push_back(fmt::format("m{}", f));
    }
    PluginLoader loader(pluginDir);
    auto* p = load(loader, pluginDir, dir, markets);
    const int rounds = kCalls / files;
    const std::vector<KRecord> all = bars(100 + size_t(kWarmRounds + rounds), 0);
    for (const auto& market : markets) {
        p->addKRecordList(market, "600000", std::vector<KRecord>(all.begin(), all.begin() + 100), "day");
    }
    std::vector<double> calls;
    calls.reserve(size_t(rounds * files));
    for (int r = 0; r < kWarmRounds + rounds; ++r) {
        const std::vector<KRecord> one = {all[100 + size_t(r)]};
        for (const auto& market : markets) {
            const auto t = Clock::now();
            p->addKRecordList(market, "600000", one, "day");
            if (r >= kWarmRounds) {
                calls.push_back(since(t));
            }
        }
    }
    loader.unload();
    double sum = 0;
    for (double c : calls) {
        sum += c;
    }
    std::sort(calls.begin(), calls.end());
    std::printf("%.9f %.9f\n", sum / double(calls.size()), calls[calls.size() * 9 / 10]);
}

int child(const std::string& side, const std::string& shape, const std::string& dir) {
    getZelmarLogger()->set_level(spdlog::level::warn);
    // Both sides' allocators keep the memory they had once, so that no call pays for the heap
    // given back to the system after an earlier one.
    ::mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    if (shape == "index") {
        index(side, dir);
        return 0;
    }
    if (shape.rfind("turn", 0) == 0) {
        turn(side, dir, std::stoi(shape.substr(4)));
        return 0;
    }
    for (const Shape& s : kShapes) {
        if (shape == s.name) {
            std::printf("%.9f\n", side == "bare" ? bare(dir, s) : plugin(side, dir, s));
            return 0;
        }
    }
    return 1;
}

// One run of a side in a process of its own, in a fresh folder: the numbers it prints.
std::vector<double> run(const std::string& side, const std::string& shape, const std::string& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = fmt::format("'{}' --child '{}' {} '{}'", self, side, shape, dir);
    FILE* out = ::popen(cmd.c_str(), "r");
    std::vector<double> values;
    for (double v = 0; out && std::fscanf(out, "%lf", &v) == 1;) {
        values.push_back(v);
    }
    if (!out || ::pclose(out) != 0 || values.empty()) {
        std::fprintf(stderr, "child failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    std::filesystem::remove_all(dir);
    return values;
}

// Runs every side once a round, the order turning each round. Per side and figure, one value a
// round: out[side][figure][round].
using Rounds = std::map<std::string, std::vector<std::vector<double>>>;

Rounds rounds(const std::vector<std::string>& sides, const std::string& shape, const std::string& dir) {
    Rounds out;
    for (int r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < sides.size(); ++i) {
            const std::string& side = sides[(i + size_t(r)) % sides.size()];
            const std::vector<double> values = run(side, shape, dir);
            auto& figures = out[side];
            figures.resize(values.size());
            for (size_t f = 0; f < values.size(); ++f) {
                figures[f].push_back(values[f]);
            }
        }
    }
    return out;
}

std::vector<double> ratios(const std::vector<double>& over, const std::vector<double>& under) {
    std::vector<double> out;
    for (size_t i = 0; i < over.size(); ++i) {
        out.push_back(over[i] / under[i]);
    }
    return out;
}

// Another process that keeps the disk of a folder busy, writing a large file beside it and syncing
// it to the disk in a loop, until it is stopped.
class BusyDisk {
public:
    explicit BusyDisk(const std::string& file) : m_file(file) {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            std::vector<char> block(4 * 1024 * 1024, 'x');
            constexpr off_t kSize = 256 * 1024 * 1024;
            for (off_t at = 0; fd >= 0; at = (at + off_t(block.size())) % kSize) {
                block[0]++;
                if (::pwrite(fd, block.data(), block.size(), at) < 0 || ::fdatasync(fd) != 0) {
                    break;
                }
            }
            ::_exit(0);
        }
    }
    ~BusyDisk() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::filesystem::remove(m_file);
    }
    BusyDisk(const BusyDisk&) = delete;
    BusyDisk& operator=(const BusyDisk&) = delete;

private:
    std::string m_file;
    pid_t m_pid = -1;
};

// The files written in turn, for each count, on a quiet disk and on a busy one.
void turns(const std::string& ours, const std::string& baseline, const std::string& dir) {
    std::vector<std::string> sides = {ours};
    if (!baseline.empty()) {
        sides.push_back(baseline);
    }
    for (const bool busy : {false, true}) {
        std::optional<BusyDisk> disk;
        if (busy) {
            disk.emplace(dir + "_busy");
        }
        for (const int files : {8, 20, 40, 120}) {
            Rounds t = rounds(sides, fmt::format("turn{}", files), dir);
            std::printf("%2d day files in turn, 1 bar a call, %s disk: mean %7.1f us, p90 %7.1f us", files,
                        busy ? "busy " : "quiet", median(t[ours][0]) * 1e6, median(t[ours][1]) * 1e6);
            if (!baseline.empty()) {
                std::printf("; baseline %7.1f / %7.1f us; ours/baseline mean %s (target <= 1.10), p90 %s (target <= "
                            "1.25)",
                            median(t[baseline][0]) * 1e6, median(t[baseline][1]) * 1e6,
                            str(spread(ratios(t[ours][0], t[baseline][0]))).c_str(),
                            str(spread(ratios(t[ours][1], t[baseline][1]))).c_str());
            }
            std::printf("  (load %.1f)\n", loadAverage());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") {
        return child(argv[2], argv[3], argv[4]);
    }
    const std::string ours = zel::testing::pluginDir();
    const std::string baseline = argc > 1 ? argv[1] : "";
    const std::set<std::string> parts(argv + std::min(argc, 2), argv + argc);
    auto runs = [&](const char* part) { return parts.empty() || parts.count(part) > 0; };
    const std::string dir =
        (std::filesystem::temp_directory_path() / fmt::format("arrayfeed_bench_{}", ::getpid())).string();
    std::printf(
        "bare: HDF5's default chunk cache and one flush of the file after each append; no look-up of the stored\n"
        "tail, no free-space check, no room taken for the file. Each side in a process of its own, %d rounds\n"
        "alternated; ratios per round, min/median/max. Load %.1f on %zu usable cores.\n",
        kRounds, loadAverage(), usableCores());
    if (!baseline.empty()) {
        std::printf("baseline: %s\n", baseline.c_str());
    }
    for (const Shape& s : kShapes) {
        if (!runs("appends")) {
            break;
        }
        std::vector<std::string> sides = {"bare", ours};
        if (!baseline.empty()) {
            sides.push_back(baseline);
        }
        Rounds all = rounds(sides, s.name, dir);
        std::map<std::string, std::vector<double>> t;
        for (const auto& [side, figures] : all) {
            t[side] = figures.at(0);
        }
        const double total = double(s.stocks) * double(s.rows) * s.callsPerStock;
        std::printf("%-34s bare %9.0f rows/s  addKRecordList %9.0f rows/s  bare/ours %s (target >= %.2f)\n", s.label,
                    total / median(t["bare"]), total / median(t[ours]), str(spread(ratios(t["bare"], t[ours]))).c_str(),
                    s.target);
        if (!baseline.empty()) {
            std::printf("%-34s baseline %9.0f rows/s, bare/baseline %s, ours/baseline %s (target <= 1.05)\n", "",
                        total / median(t[baseline]), str(spread(ratios(t["bare"], t[baseline]))).c_str(),
                        str(spread(ratios(t[ours], t[baseline]))).c_str());
        }
    }
    if (runs("turn")) {
        turns(ours, baseline, dir);
    }
    if (!runs("index")) {
        return 0;
    }
    std::vector<std::string> sides = {ours};
    if (!baseline.empty()) {
        sides.push_back(baseline);
    }
    Rounds t = rounds(sides, "index", dir);
    const char* labels[] = {"updateIndex, 20-year day file + 1 day, incremental",
                            "updateIndex of the same bars from scratch", "remove of the last day of that file"};
    for (size_t f = 0; f < 3; ++f) {
        std::printf("%-52s %8.3f ms", labels[f], median(t[ours][f]) * 1e3);
        if (!baseline.empty()) {
            std::printf(", baseline %8.3f ms, ours/baseline %s%s", median(t[baseline][f]) * 1e3,
                        str(spread(ratios(t[ours][f], t[baseline][f]))).c_str(), f == 0 ? " (target <= 1.05)" : "");
        }
        std::printf("\n");
    }
    std::printf("from scratch / incremental: %.1f (target >= 50)\n", median(t[ours][1]) / median(t[ours][0]));
}
