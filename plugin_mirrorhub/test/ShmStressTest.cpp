// One writer changes K-data entries in place under their sequence counters while
// readers copy them: no copy may ever hold a torn record. Readers run in another
// process through the segment reader, and in this process on the writer's own
// mapping, where ThreadSanitizer can see both sides.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/test/ShmTestPattern.h"
#include "plugin_mirrorhub/test/ShmTestSupport.h"
#include "testing/TestEnv.h"

namespace zel::ipc {
namespace {

using namespace zel::shmtest;

constexpr int kCodes = 40;
constexpr size_t kInitial = 64;
constexpr uint64_t kReserve = 256;

class ShmStressTest : public ShmFixture {
protected:
    std::string buildSegment(KDataShmBuilder& builder) {
        KDataShmBuildKType kt{"day", {}};
        for (int c = 0; c < kCodes; ++c) {
            KDataShmBuildEntry e{code(c), {}, kReserve};
            for (size_t i = 0; i < kInitial; ++i) {
                e.records.push_back(record(c, i, 0));
            }
            kt.entries.push_back(std::move(e));
        }
        return builder.build(1, {kt});
    }

    // Rewrites the last record of every entry in a new version, and now and then
    // appends one, as the real-time mirror does.
    static void writeUntil(KDataShmBuilder& builder, const std::atomic<bool>& stop) {
        std::vector<ShmStockEntry*> entries(kCodes);
        std::vector<KRecord*> runs(kCodes);
        for (int c = 0; c < kCodes; ++c) {
            ASSERT_TRUE(builder.getMirrorTarget(code(c), "DAY", entries[c], runs[c]));
        }
        for (uint64_t v = 1; !stop.load(std::memory_order_relaxed); ++v) {
            for (int c = 0; c < kCodes; ++c) {
                ShmStockEntry* e = entries[c];
                const uint64_t count = shmseq::loadCount(e);
                const bool append = v % 16 == 0 && count < shmseq::loadCapacity(e);
                const uint32_t s = shmseq::beginWrite(e);
                if (append) {
                    shmseq::storeRecord(runs[c] + count, record(c, count, v));
                    shmseq::storeCount(e, count + 1);
                } else {
                    shmseq::storeRecord(runs[c] + count - 1, record(c, count - 1, v));
                }
                shmseq::endWrite(e, s);
            }
            // A short breath per sweep, so that copies succeed often enough while
            // still overlapping writes.
            if (v % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
    }
};

TEST_F(ShmStressTest, ReadersOfAnotherProcessNeverSeeATornRecord) {
    KDataShmBuilder builder(m_prefix);
    const std::string name = buildSegment(builder);
    ASSERT_EQ(name, segName(1));
    std::atomic<bool> stop{false};
    std::thread writer([&] { writeUntil(builder, stop); });
    const std::string cmd = fmt::format("'{}' shmread {} day {} 3 4", zel::testing::binPath(ZEL_IPC_HELPER), name, kCodes);
    const int rc = std::system(cmd.c_str());
    stop = true;
    writer.join();
    EXPECT_EQ(rc, 0) << cmd;
}

// The same protocol on one mapping in one process: the writer's stores and the
// readers' copies meet on the same addresses, so a data race in the copy would
// be reported by ThreadSanitizer.
TEST_F(ShmStressTest, CopiesOnTheWritersMappingAreRaceFree) {
    KDataShmBuilder builder(m_prefix);
    ASSERT_EQ(buildSegment(builder), segName(1));
    std::vector<ShmStockEntry*> entries(kCodes);
    std::vector<KRecord*> runs(kCodes);
    for (int c = 0; c < kCodes; ++c) {
        ASSERT_TRUE(builder.getMirrorTarget(code(c), "day", entries[c], runs[c]));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> copies{0}, torn{0};
    std::thread writer([&] { writeUntil(builder, stop); });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::vector<KRecord> copy;
            for (long n = t; !stop.load(std::memory_order_relaxed); ++n) {
                const int c = static_cast<int>(n % kCodes);
                const ShmStockEntry* e = entries[c];
                const uint32_t s1 = shmseq::loadSeq(e);
                if (s1 & 1u) {
                    continue;
                }
                const uint64_t count = shmseq::loadCount(e);
                copy.resize(count);
                shmseq::copyRecords(copy.data(), runs[c], count);
                if (!shmseq::validate(e, s1)) {
                    continue;
                }
                ++copies;
                for (size_t i = 0; i < copy.size(); ++i) {
                    if (!intact(copy[i], c, i)) {
                        ++torn;
                        break;
                    }
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    writer.join();
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace zel::ipc
