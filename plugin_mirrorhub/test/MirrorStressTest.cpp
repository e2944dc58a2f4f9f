// Host threads deliver real-time bars to the server's mirror sink while readers
// copy the live segment, in other processes and on the server's own mapping.
// Per entry one thread appends bars in date order; other threads send same-bar
// updates to every entry, so two writers meet on one entry all the time. No copy
// may hold a torn record, and every appended bar must be there at the end.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/MirrorHub.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/test/ShmTestPattern.h"
#include "plugin_mirrorhub/test/ShmTestSupport.h"
#include "testing/TestEnv.h"
#include "zelmar/Null.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::ipc {
namespace {

using namespace zel::shmtest;

constexpr int kCodes = 16;
constexpr int kAppenders = 4;  // each owns kCodes / kAppenders entries
constexpr int kSameBarThreads = 3;
constexpr uint64_t kInitial = 32;
constexpr uint64_t kAppends = 200;  // below MIN's reserve of 241

class MirrorStressTest : public ShmFixture {
protected:
    void SetUp() override {
        ShmFixture::SetUp();
        StockManager& sm = StockManager::instance();
        standin::addStandardMarkets();
        for (int c = 0; c < kCodes; ++c) {
            Stock stk = sm.addStock(standin::makeStockInfo("SH", code(c).substr(2), code(c)));
            KRecordList bars;
            for (uint64_t i = 0; i < kInitial; ++i) {
                bars.push_back(mergeRecord(c, i, 0));
            }
            stk.setKRecordList(KQuery::MIN, std::move(bars));
            stk.setPreload(KQuery::MIN, true);
        }
        Parameter preload;
        preload.set<bool>("min", true);
        preload.set<int64_t>("min_max", 100000);
        sm.setPreloadParameter(preload);
    }

    standin::ScopedMarketReset m_reset;
};

TEST_F(MirrorStressTest, ConcurrentUpdatesNeverTearAndNoAppendIsLost) {
    MirrorHub hub;
    ASSERT_TRUE(hub._publishKDataShm());
    const std::string name = hub.kdataShmName();
    m_cleanup.push_back(name);

    // The last appended bar of each entry, for the same-bar threads to aim at.
    std::vector<std::atomic<uint64_t>> lastBar(kCodes);
    for (auto& l : lastBar) {
        l = kInitial - 1;
    }
    std::atomic<bool> appending{true};
    std::atomic<int> appendersLeft{kAppenders};

    // Readers in other processes, for as long as the writers take at most.
    std::vector<std::thread> processes;
    std::vector<int> rcs(2, -1);
    for (size_t p = 0; p < rcs.size(); ++p) {
        processes.emplace_back([&, p] {
            const std::string cmd =
                fmt::format("'{}' shmread {} min {} 3 2 merge", zel::testing::binPath(ZEL_IPC_HELPER), name, kCodes);
            rcs[p] = std::system(cmd.c_str());
        });
    }
    // And one on this process's mapping through the reader, where ThreadSanitizer sees both sides.
    std::atomic<long> localCopies{0}, localTorn{0};
    std::thread localReader([&] {
        KDataShmReader reader;
        ASSERT_TRUE(reader.open(name));
        std::vector<KRecord> list;
        const KQuery all(0, Null<int64_t>(), KQuery::MIN);
        for (int n = 0; appending.load(); ++n) {
            const int c = n % kCodes;
            if (!reader.tryGetKRecordList(code(c), all, list)) {
                continue;
            }
            ++localCopies;
            for (size_t i = 0; i < list.size(); ++i) {
                if (!mergeIntact(list[i], c, i)) {
                    ++localTorn;
                    break;
                }
            }
        }
    });

    std::vector<std::thread> writers;
    for (int a = 0; a < kAppenders; ++a) {
        writers.emplace_back([&, a] {
            for (uint64_t i = kInitial; i < kInitial + kAppends; ++i) {
                for (int c = a; c < kCodes; c += kAppenders) {
                    hub.onRealtimeUpdate(code(c), "MIN", mergeRecord(c, i, i * 1000));
                    lastBar[c] = i;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (--appendersLeft == 0) {
                appending = false;
            }
        });
    }
    for (int t = 0; t < kSameBarThreads; ++t) {
        writers.emplace_back([&, t] {
            for (uint64_t v = 1; appending.load(); ++v) {
                for (int c = 0; c < kCodes; ++c) {
                    const uint64_t i = lastBar[c].load();
                    hub.onRealtimeUpdate(code(c), "min", mergeRecord(c, i, i * 1000 + v * 10 + t + 1));
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    localReader.join();
    for (auto& p : processes) {
        p.join();
    }
    for (int rc : rcs) {
        EXPECT_EQ(rc, 0);
    }
    EXPECT_GT(localCopies.load(), 0);
    EXPECT_EQ(localTorn.load(), 0);

    KDataShmReader reader;
    ASSERT_TRUE(reader.open(name));
    std::vector<KRecord> list;
    for (int c = 0; c < kCodes; ++c) {
        ASSERT_TRUE(reader.tryGetKRecordList(code(c), KQuery(0, Null<int64_t>(), KQuery::MIN), list));
        ASSERT_EQ(list.size(), kInitial + kAppends) << code(c);
        for (size_t i = 0; i < list.size(); ++i) {
            ASSERT_TRUE(mergeIntact(list[i], c, i)) << code(c) << " bar " << i;
        }
    }
}

}  // namespace
}  // namespace zel::ipc
