// addKRecordList for many rows of few stocks and one row of many stocks, next to bare
// H5TBappend_records of the same rows into tables of the same layout, chunking and compression,
// one flush per call, in fresh files. Each shape runs three rounds, alternating the two sides,
// and keeps each side's best. Then the period index update of a 20-year day file.
#include <hdf5.h>
#include <hdf5_hl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugin_arrayfeed/src/H5Records.h"
#include "plugin_arrayfeed/src/ImportKDataToHdf5Impl.h"
#include "zelmar/Log.h"

using namespace zel;
using Clock = std::chrono::steady_clock;

namespace {

std::string code(int i) {
    return fmt::format("{:06d}", i);
}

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

// Seconds for `calls` appends of `rows` rows each, spread over `stocks` stocks.
double bare(const std::string& file, int stocks, size_t rows, int callsPerStock) {
    const hid_t types[7] = {H5T_NATIVE_UINT64, H5T_NATIVE_UINT,   H5T_NATIVE_UINT,  H5T_NATIVE_UINT,
                            H5T_NATIVE_UINT,   H5T_NATIVE_UINT64, H5T_NATIVE_UINT64};
    std::vector<std::vector<H5Record>> data;
    for (int c = 0; c < callsPerStock; ++c) {
        std::vector<H5Record> rowsOf;
        for (const auto& r : bars(rows, c * rows)) {
            rowsOf.push_back(toRow(r));
        }
        data.push_back(std::move(rowsOf));
    }
    std::filesystem::remove(file);
    const auto t0 = Clock::now();
    hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t g = H5Gcreate2(f, "/data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    for (int c = 0; c < callsPerStock; ++c) {
        for (int s = 0; s < stocks; ++s) {
            const std::string name = "SH" + code(s);
            if (c == 0) {
                H5TBmake_table(name.c_str(), g, name.c_str(), 7, 0, sizeof(H5Record), kNames, kOffsets, types, 240,
                               nullptr, 9, nullptr);
            }
            H5TBappend_records(g, name.c_str(), rows, sizeof(H5Record), kOffsets, kSizes, data[c].data());
            H5Fflush(f, H5F_SCOPE_GLOBAL);
        }
    }
    H5Gclose(g);
    H5Fclose(f);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double writer(const std::string& file, int stocks, size_t rows, int callsPerStock) {
    std::vector<std::vector<KRecord>> data;
    for (int c = 0; c < callsPerStock; ++c) {
        data.push_back(bars(rows, c * rows));
    }
    std::filesystem::remove(file);
    const auto t0 = Clock::now();
    {
        ImportKDataToHdf5Impl w(file);
        for (int c = 0; c < callsPerStock; ++c) {
            for (int s = 0; s < stocks; ++s) {
                w.addKRecordList("SH", code(s), data[c], KQuery::DAY);
            }
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void shape(const std::string& dir, const char* label, int stocks, size_t rows, int callsPerStock) {
    double bestBare = 1e30, bestWriter = 1e30;
    for (int round = 0; round < 3; ++round) {
        bestBare = std::min(bestBare, bare(dir + "/bare.h5", stocks, rows, callsPerStock));
        bestWriter = std::min(bestWriter, writer(dir + "/writer.h5", stocks, rows, callsPerStock));
    }
    const double total = double(stocks) * rows * callsPerStock;
    std::printf("%-34s bare %10.0f rows/s  addKRecordList %10.0f rows/s  ratio %.2f (target >= 0.80)\n", label,
                total / bestBare, total / bestWriter, bestBare / bestWriter);
}

// A 20-year day file: the incremental index update after one more day next to building every
// index table of the same bars from scratch (medians of 21 rounds), and the removal of the last day.
void index(const std::string& dir) {
    constexpr size_t kDays = 20 * 250;
    constexpr int kRounds = 21;
    std::vector<KRecord> days;
    Datetime d(2004, 1, 5);
    while (days.size() < kDays + kRounds) {
        if (d.dayOfWeek() <= 5) {
            days.emplace_back(d, 10, 11, 9, 10, 1e6, 1e4);
        }
        d += TimeDelta(1);
    }
    const std::vector<KRecord> history(days.begin(), days.begin() + kDays);
    const std::string file = dir + "/index.h5";
    std::filesystem::remove(file);
    ImportKDataToHdf5Impl w(file);
    w.addKRecordList("SH", "000001", history, KQuery::DAY);
    w.updateIndex("SH", "000001", KQuery::DAY);

    auto seconds = [](auto&& f) {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> incremental, scratch;
    for (int r = 0; r < kRounds; ++r) {
        w.addKRecordList("SH", "000001", {days[kDays + r]}, KQuery::DAY);
        incremental.push_back(seconds([&] { w.updateIndex("SH", "000001", KQuery::DAY); }));
        const std::string other = fmt::format("9{:05d}", r);
        w.addKRecordList("SH", other, std::vector<KRecord>(days.begin(), days.begin() + kDays + r + 1), KQuery::DAY);
        scratch.push_back(seconds([&] { w.updateIndex("SH", other, KQuery::DAY); }));
    }
    std::sort(incremental.begin(), incremental.end());
    std::sort(scratch.begin(), scratch.end());
    const double inc = incremental[kRounds / 2], full = scratch[kRounds / 2];
    std::printf(
        "updateIndex, 20-year day file + 1 day: incremental %.3f ms, from scratch %.3f ms, ratio %.1f "
        "(target >= 50)\n",
        inc * 1e3, full * 1e3, full / inc);
    const double removal = seconds([&] { w.remove("SH", "000001", KQuery::DAY, days[kDays + kRounds - 1].datetime); });
    std::printf("remove of the last day of that file: %.3f ms\n", removal * 1e3);
}

}  // namespace

int main() {
    getZelmarLogger()->set_level(spdlog::level::warn);
    const std::string dir =
        (std::filesystem::temp_directory_path() / fmt::format("arrayfeed_bench_{}", ::getpid())).string();
    std::filesystem::create_directories(dir);
    shape(dir, "200 stocks x 5000 rows, one call", 200, 5000, 1);
    shape(dir, "3000 stocks x 1 row, one call", 3000, 1, 1);
    shape(dir, "3000 stocks x 1 row, 5 calls each", 3000, 1, 5);
    index(dir);
    std::filesystem::remove_all(dir);
}
