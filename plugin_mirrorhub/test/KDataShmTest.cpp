#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/test/ShmTestPattern.h"
#include "plugin_mirrorhub/test/ShmTestSupport.h"
#include "testing/TestEnv.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::ipc {
namespace {

using namespace zel::shmtest;
using standin::LogCapture;
using Bytes = std::vector<uint8_t>;

KDataShmBuildEntry entry(const std::string& code, int c, size_t n, uint64_t reserve = 0) {
    KDataShmBuildEntry e{code, {}, reserve};
    for (size_t i = 0; i < n; ++i) {
        e.records.push_back(record(c, i, 1));
    }
    return e;
}

class KDataShmTest : public ShmFixture {};

// Two K types, reserves, an empty K type and keys of 15 characters: the bytes
// of this build are fixed once and for all.
TEST_F(KDataShmTest, FixedInputGivesTheSameBytes) {
    KDataShmBuilder builder(m_prefix);
    const std::vector<KDataShmBuildKType> in = {
        {"day", {entry("SH600000", 0, 10, 2), entry("SZ000001", 1, 3), entry("SZ0000010123456", 2, 1, 5)}},
        {"min5", {}},
        {"Min", {entry("SH600000", 3, 7, 241)}}};
    const std::string name = builder.build(0xfeed, in);
    ASSERT_EQ(name, segName(0xfeed));
    const Bytes b = segmentBytes(name);
    EXPECT_EQ(b.size(), 15384u);
    EXPECT_EQ(digest(b), 0x8e5d40fbac99d416ull);
}

// Two entries of 10 and 3 records with reserves 2 and 0: T 1, E 2, C 15.
TEST_F(KDataShmTest, LayoutByteByByte) {
    KDataShmBuilder builder(m_prefix);
    const std::vector<KDataShmBuildKType> in = {{"day", {entry("SH600000", 0, 10, 2), entry("SZ000001", 1, 3)}}};
    const std::string name = builder.build(0x1234, in);
    ASSERT_EQ(name, segName(0x1234));
    const Bytes b = segmentBytes(name);
    ASSERT_EQ(b.size(), 1000u);

    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ZLCS");
    EXPECT_EQ(at<uint32_t>(b, 4), 3u);
    EXPECT_EQ(at<uint64_t>(b, 8), 0x1234u);
    EXPECT_EQ(at<uint64_t>(b, 16), 1000u);
    EXPECT_EQ(at<uint32_t>(b, 24), 1u);
    EXPECT_EQ(at<uint32_t>(b, 28), 0u);
    // K-type row.
    EXPECT_EQ(key(b, 32), "day");
    EXPECT_EQ(at<uint64_t>(b, 48), 64u);
    EXPECT_EQ(at<uint32_t>(b, 56), 2u);
    // Entries at 64 and 112.
    struct E {
        size_t at;
        std::string code;
        uint64_t offset, count, capacity;
    };
    for (const E& e : {E{64, "SH600000", 160, 10, 12}, E{112, "SZ000001", 832, 3, 3}}) {
        SCOPED_TRACE(e.code);
        EXPECT_EQ(key(b, e.at), e.code);
        EXPECT_EQ(b[e.at + 15], 0);
        EXPECT_EQ(at<uint64_t>(b, e.at + 16), e.offset);
        EXPECT_EQ(at<uint64_t>(b, e.at + 24), e.count);
        EXPECT_EQ(at<uint64_t>(b, e.at + 32), e.capacity);
        EXPECT_EQ(at<uint32_t>(b, e.at + 40), 0u);
        EXPECT_EQ(e.offset % 8, 0u);
    }
    // Records raw, reserve slots zero.
    EXPECT_EQ(at<KRecord>(b, 160 + 9 * 56), record(0, 9, 1));
    EXPECT_EQ(Bytes(b.begin() + 160 + 10 * 56, b.begin() + 832), Bytes(2 * 56, 0));
    EXPECT_EQ(at<KRecord>(b, 832 + 2 * 56), record(1, 2, 1));
}

TEST_F(KDataShmTest, WhatIsBuiltAndWhatIsNot) {
    LogCapture logs;
    KDataShmBuilder builder(m_prefix);
    EXPECT_EQ(builder.build(1, {}), "");
    EXPECT_EQ(builder.build(1, {{"day", {entry("SH1", 0, 0, 5)}}}), "");  // no record at all
    EXPECT_FALSE(segmentExists(segName(1)));
    EXPECT_FALSE(std::filesystem::exists(stateFile()));

    // An entry without records but with a reserve sits beside one with records.
    const std::string name = builder.build(2, {{"day", {entry("SH1", 0, 0, 2), entry("SH2", 1, 1)}}});
    ASSERT_FALSE(name.empty());
    const Bytes b = segmentBytes(name);
    EXPECT_EQ(at<uint64_t>(b, 64 + 24), 0u);
    EXPECT_EQ(at<uint64_t>(b, 64 + 32), 2u);
    EXPECT_EQ(b.size(), 32u + 32 + 96 + 3 * 56);

    // 13 characters of prefix give 30 of name; 14 are refused.
    KDataShmBuilder ok13("abcdefghijklm");
    const std::string n13 = ok13.build(3, {{"day", {entry("SH1", 0, 1)}}});
    m_cleanup.push_back(n13);
    EXPECT_EQ(n13.size(), 30u);
    KDataShmBuilder bad14("abcdefghijklmn");
    EXPECT_EQ(bad14.build(3, {{"day", {entry("SH1", 0, 1)}}}), "");
    EXPECT_EQ(logs.count(spdlog::level::warn, "Shm segment name too long (abcdefghijklmn_0000000000000003), skip build!"),
              1u);
}

TEST_F(KDataShmTest, MirrorTargets) {
    KDataShmBuilder builder(m_prefix);
    ShmStockEntry* e = nullptr;
    KRecord* r = nullptr;
    EXPECT_FALSE(builder.getMirrorTarget("SH600000", "DAY", e, r));
    const std::string name =
        builder.build(1, {{"day", {entry("SH600000", 0, 2)}}, {"DAY", {entry("SH600000", 1, 3)}}});
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(builder.getMirrorTarget("SH600000", "Day", e, r));
    EXPECT_EQ(e->count, 2u);  // the first of day and DAY
    EXPECT_EQ(r[1], record(0, 1, 1));
    EXPECT_FALSE(builder.getMirrorTarget("sh600000", "DAY", e, r));
    EXPECT_FALSE(builder.getMirrorTarget("SH600000", "MIN", e, r));
}

TEST_F(KDataShmTest, LifeCycle) {
    LogCapture logs;
    const std::string first = segName(1), second = segName(2);
    {
        KDataShmBuilder builder(m_prefix);
        ASSERT_EQ(builder.build(1, {{"day", {entry("SH1", 0, 1)}}}), first);
        EXPECT_EQ(logs.count(spdlog::level::info, "Built kdata shm segment: " + first +
                                                      " (1 ktypes, 1 entries, 1 records, capacity 1)"),
                  1u);
        std::ifstream in(stateFile());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), first);  // no line end

        ASSERT_EQ(builder.build(2, {{"day", {entry("SH1", 0, 2)}}}), second);
        EXPECT_FALSE(segmentExists(first));
        EXPECT_TRUE(segmentExists(second));
        EXPECT_EQ(readFile(stateFile()), second);
        // No temporary file is left beside the state file.
        size_t files = 0;
        for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(m_dir)) ++files;
        EXPECT_EQ(files, 1u);

        // The live epoch again: the same name is rebuilt in place.
        ASSERT_EQ(builder.build(2, {{"day", {entry("SH1", 0, 3)}}}), second);
        EXPECT_EQ(at<uint64_t>(segmentBytes(second), 64 + 24), 3u);
    }
    // Destruction unlinks the live segment and keeps the state file.
    EXPECT_FALSE(segmentExists(second));
    EXPECT_EQ(readFile(stateFile()), second);

    // A later server's first build removes what a crashed one left behind.
    const std::string left = segName(7);
    writeSegment(left, Bytes(64, 0));
    writeFile(stateFile(), left + "\nrest");
    KDataShmBuilder next(m_prefix);
    EXPECT_EQ(next.build(0, {}), "");  // nothing built, but the stale one is gone
    EXPECT_FALSE(segmentExists(left));
}

// The state file names what a builder unlinks: only names of its own form count,
// and the legacy copy in the shared temporary directory only when it is ours.
TEST_F(KDataShmTest, StateFilesCannotUnlinkForeignSegments) {
    const std::string victim = fmt::format("victim_{}", ::getpid());
    m_cleanup.push_back(victim);
    writeSegment(victim, Bytes(64, 0));
    writeFile(stateFile(), victim);
    {
        KDataShmBuilder builder(m_prefix);
        EXPECT_NE(builder.build(1, {{"day", {entry("SH1", 0, 1)}}}), "");
        segName(1);
    }
    EXPECT_TRUE(segmentExists(victim));

    // Legacy copy: TMPDIR decides where it is.
    const auto tmp = m_dir / "tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    std::filesystem::remove(stateFile());
    const std::string stale = segName(5);
    writeSegment(stale, Bytes(64, 0));
    writeFile((tmp / (m_prefix + ".last")).string(), stale);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((tmp / (m_prefix + ".last")).c_str(), 65534, 65534), 0);
        KDataShmBuilder foreign(m_prefix);
        foreign.build(0, {});
        EXPECT_TRUE(segmentExists(stale)) << "a legacy file of another user was trusted";
        ASSERT_EQ(::chown((tmp / (m_prefix + ".last")).c_str(), 0, 0), 0);
    }
    KDataShmBuilder own(m_prefix);
    own.build(0, {});
    ::unsetenv("TMPDIR");
    EXPECT_FALSE(segmentExists(stale));

    // A symbolic link planted where the temporary file would go is not followed:
    // the state file is written through a fresh file of its own.
    const std::string target = (m_dir / "target").string();
    writeFile(target, "untouched");
    std::filesystem::create_symlink(target, stateFile() + ".tmp");
    KDataShmBuilder b(m_prefix);
    ASSERT_EQ(b.build(9, {{"day", {entry("SH1", 0, 1)}}}), segName(9));
    EXPECT_EQ(readFile(target), "untouched");
    EXPECT_EQ(readFile(stateFile()), segName(9));
}

// Segment names are machine-wide: a name that another process holds (here two
// in a row, made by hand) is left alone, and the build takes a free later epoch
// for its name, its header and what the builder reports.
TEST_F(KDataShmTest, NamesHeldByOthersAreSkippedNotUnlinked) {
    Bytes foreign(64, 0);
    put<uint64_t>(foreign, 8, 0xfeed);
    const std::string held = segName(10), heldToo = segName(11);
    writeSegment(held, foreign);
    writeSegment(heldToo, foreign);

    KDataShmBuilder builder(m_prefix);
    const std::string first = builder.build(10, {{"day", {entry("SH1", 0, 1)}}});
    m_cleanup.push_back(first);
    EXPECT_GT(builder.epoch(), 11u);
    ASSERT_EQ(first, segName(builder.epoch()));
    EXPECT_EQ(builder.name(), first);
    EXPECT_EQ(segmentBytes(held), foreign);
    EXPECT_EQ(segmentBytes(heldToo), foreign);
    EXPECT_EQ(readFile(stateFile()), first);
    KDataShmReader reader;
    ASSERT_TRUE(reader.open(first));
    EXPECT_EQ(reader.epoch(), builder.epoch());

    // Replacing the live segment frees its name, taken names stay skipped.
    const std::string second = builder.build(10, {{"day", {entry("SH1", 0, 2)}}});
    m_cleanup.push_back(second);
    ASSERT_EQ(second, segName(builder.epoch()));
    EXPECT_NE(second, first);
    EXPECT_FALSE(segmentExists(first));
    EXPECT_EQ(segmentBytes(held), foreign);
}

// Another local user who makes the names of the coming epochs ahead of time (a few
// thousand are made in well under a second) cannot keep the segment from being
// published, and what that user made stays as it is.
TEST_F(KDataShmTest, NamesMadeAheadOfTimeDoNotStopTheBuild) {
    const uint64_t epoch = 0x100000;
    const int taken = 3000;
    for (int i = 0; i < taken; ++i) {
        segName(epoch + static_cast<uint64_t>(i));
    }
    const bool root = ::geteuid() == 0;
    std::string out;
    const std::string cmd = fmt::format("'{}' {} shmmake {} {} {} 2>&1", zel::testing::binPath("mirrorhub_ipc_helper"),
                                        root ? "--uid 65534" : "", m_prefix, epoch, taken);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    for (char buf[256]; std::fgets(buf, sizeof buf, p);) {
        out += buf;
    }
    ASSERT_EQ(::pclose(p), 0) << out;
    ASSERT_EQ(out, fmt::format("made {}\n", taken));

    KDataShmBuilder builder(m_prefix);
    const std::string name = builder.build(epoch, {{"day", {entry("SH1", 0, 1)}}});
    m_cleanup.push_back(name);
    ASSERT_FALSE(name.empty());
    EXPECT_GE(builder.epoch(), epoch + taken);
    KDataShmReader reader;
    ASSERT_TRUE(reader.open(name));
    EXPECT_EQ(reader.epoch(), builder.epoch());
    for (int i = 0; i < taken; ++i) {
        struct stat st {};
        const std::string made = fmt::format("/dev/shm/{}_{:016x}", m_prefix, epoch + static_cast<uint64_t>(i));
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_size, 0) << made;
        EXPECT_EQ(st.st_uid, root ? 65534u : ::geteuid()) << made;
    }
}

// Space is reserved when the segment is made: a segment larger than /dev/shm
// fails the build (and not a reader later, with SIGBUS) and leaves the previous
// segment live.
TEST_F(KDataShmTest, SpaceIsReservedAtBuildTime) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/dev/shm", &vfs), 0);
    const uint64_t shmBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    LogCapture logs;
    KDataShmBuilder builder(m_prefix);
    const std::string live = builder.build(1, {{"day", {entry("SH1", 0, 1)}}});
    ASSERT_EQ(live, segName(1));
    EXPECT_EQ(builder.build(2, {{"day", {entry("SH1", 0, 1, shmBytes / 56 + 1024)}}}), "");
    EXPECT_EQ(logs.count(spdlog::level::err, "Failed build kdata shm segment: "), 1u);
    EXPECT_FALSE(segmentExists(segName(2)));
    EXPECT_TRUE(segmentExists(live));
    EXPECT_EQ(builder.name(), live);
    EXPECT_EQ(readFile(stateFile()), live);
    ShmStockEntry* e = nullptr;
    KRecord* r = nullptr;
    EXPECT_TRUE(builder.getMirrorTarget("SH1", "DAY", e, r));

    // Sizes that do not fit 64 bits are refused the same way.
    EXPECT_EQ(builder.build(3, {{"day", {entry("SH1", 0, 1, ~uint64_t(0) - 1)}}}), "");
    EXPECT_FALSE(segmentExists(segName(3)));
}

class KDataShmReaderTest : public ShmFixture {
protected:
    // 5 records of SH1 on days 1..5 (record i on day i + 1) with a reserve of 2,
    // 3 of SZ2; under "day".
    std::string buildFive(KDataShmBuilder& builder) {
        KDataShmBuildEntry e{"SH1", {}, 2};
        for (int i = 0; i < 5; ++i) {
            KRecord r = record(0, static_cast<uint64_t>(i), 1);
            r.datetime = Datetime(2020, 1, 1 + i);
            e.records.push_back(r);
        }
        return builder.build(1, {{"day", {e, entry("SZ2", 1, 3)}}});
    }
};

TEST_F(KDataShmReaderTest, RefusesDamagedSegmentsWithoutALogLine) {
    KDataShmBuilder builder(m_prefix);
    const std::string good = buildFive(builder);
    ASSERT_EQ(good, segName(1));
    const Bytes valid = segmentBytes(good);
    const std::string bad = segName(99);

    struct Case {
        std::string name;
        std::function<void(Bytes&)> damage;
    };
    const std::vector<Case> cases = {
        {"shorter than a header", [](Bytes& b) { b.resize(31); }},
        {"empty object", [](Bytes& b) { b.clear(); }},
        {"zero magic (still building)", [](Bytes& b) { put<uint32_t>(b, 0, 0); }},
        {"version 2", [](Bytes& b) { put<uint32_t>(b, 4, 2); }},
        {"total size 0", [](Bytes& b) { put<uint64_t>(b, 16, 0); }},
        {"total size beyond the object", [](Bytes& b) { put<uint64_t>(b, 16, b.size() + 1); }},
        {"row beyond total size", [](Bytes& b) { put<uint32_t>(b, 24, 1000000); }},
        {"entry offset 24", [](Bytes& b) { put<uint64_t>(b, 48, 24); }},
        {"entry offset 36", [](Bytes& b) { put<uint64_t>(b, 48, 36); }},
        {"entries end 1 byte late", [](Bytes& b) { put<uint64_t>(b, 16, 64 + 2 * 48 - 1); }},
        {"entries out of order", [](Bytes& b) { std::memcpy(b.data() + 64, "SZ9", 4); }},
        {"same code twice", [](Bytes& b) { std::memcpy(b.data() + 112, "SH1\0", 4); }},
    };
    LogCapture logs;
    KDataShmReader reader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = valid;
        c.damage(b);
        writeSegment(bad, b);
        ASSERT_TRUE(reader.open(good));
        EXPECT_FALSE(reader.open(bad));
        EXPECT_EQ(reader.name(), "");  // a failed open closes
        EXPECT_EQ(reader.epoch(), 0u);
    }
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);

    // A segment that does not exist is the one case that logs.
    EXPECT_FALSE(reader.open(segName(98)));
    EXPECT_EQ(logs.count(spdlog::level::warn, "Failed open kdata shm cache " + segName(98) + ": "), 1u);

    // A run that reaches beyond the segment: the guarded operations miss, the count answers.
    Bytes b = valid;
    put<uint64_t>(b, 112 + 16, b.size() - 56);  // SZ2's run, capacity 3
    writeSegment(bad, b);
    ASSERT_TRUE(reader.open(bad));
    uint64_t n = 0;
    EXPECT_TRUE(reader.tryGetCount("SZ2", "day", n));
    EXPECT_EQ(n, 3u);
    std::vector<KRecord> list;
    EXPECT_FALSE(reader.tryGetKRecordList("SZ2", KQuery(0), list));
    const KRecord* view = nullptr;
    uint64_t len = 0;
    EXPECT_FALSE(reader.tryGetKRecordView("SZ2", "day", 0, 3, view, len));
    uint64_t s = 0, e = 0;
    EXPECT_FALSE(reader.tryGetIndexRangeByDate("SZ2", KQuery(Datetime(2020, 1, 1)), s, e));

    // No K types at all: opens, every lookup misses.
    Bytes none(32, 0);
    std::memcpy(none.data(), "ZLCS", 4);
    put<uint32_t>(none, 4, 3);
    put<uint64_t>(none, 16, 32);
    writeSegment(bad, none);
    ASSERT_TRUE(reader.open(bad));
    EXPECT_EQ(reader.coveredCount(), 0u);
    EXPECT_FALSE(reader.coversKType("day"));
    EXPECT_FALSE(reader.tryGetCount("SH1", "day", n));
}

TEST_F(KDataShmReaderTest, LookupsAndCopies) {
    KDataShmBuilder builder(m_prefix);
    const std::string name = buildFive(builder);
    KDataShmReader reader;
    ASSERT_TRUE(reader.open(name));
    EXPECT_EQ(reader.name(), name);
    EXPECT_EQ(reader.epoch(), 1u);
    EXPECT_EQ(reader.coveredCount(), 2u);
    for (const char* k : {"day", "DAY", "Day"}) {
        EXPECT_TRUE(reader.coversKType(k)) << k;
    }
    EXPECT_FALSE(reader.coversKType("min"));

    uint64_t n = 0;
    EXPECT_TRUE(reader.tryGetCount("SH1", "Day", n));
    EXPECT_EQ(n, 5u);
    EXPECT_FALSE(reader.tryGetCount("SH", "day", n));
    EXPECT_FALSE(reader.tryGetCount("sh1", "day", n));

    auto days = [](const std::vector<KRecord>& l) {
        std::vector<long> d;
        for (const auto& r : l) d.push_back(r.datetime.day());
        return d;
    };
    std::vector<KRecord> list;
    struct Q {
        KQuery q;
        bool hit;
        std::vector<long> days;
    };
    const std::vector<Q> queries = {
        {KQuery(1, 3), true, {2, 3}},
        {KQuery(3, 100), true, {4, 5}},
        {KQuery(7, 9), true, {}},
        {KQuery(-1, 3), false, {}},
        {KQuery(0), true, {1, 2, 3, 4, 5}},
        {KQuery(Datetime(2020, 1, 2), Datetime(2020, 1, 4)), true, {2, 3}},
        {KQuery(Datetime(2020, 2, 1)), true, {}},
        {KQuery(0, 2, KQuery::MIN), false, {}},
    };
    for (size_t k = 0; k < queries.size(); ++k) {
        const auto& q = queries[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(reader.tryGetKRecordList("SH1", q.q, list), q.hit);
        EXPECT_EQ(days(list), q.days);
    }

    uint64_t s = 9, e = 9;
    EXPECT_TRUE(reader.tryGetIndexRangeByDate("SH1", KQuery(Datetime(2020, 1, 2), Datetime(2020, 1, 4)), s, e));
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(e, 3u);
    EXPECT_FALSE(reader.tryGetIndexRangeByDate("SH1", KQuery(Datetime(2020, 2, 1)), s, e));
    EXPECT_FALSE(reader.tryGetIndexRangeByDate("SH1", KQuery(0, 3), s, e));  // not a date query

    const KRecord* view = nullptr;
    uint64_t len = 0;
    EXPECT_FALSE(reader.tryGetKRecordView("SH1", "day", 2, 2, view, len));
    ASSERT_TRUE(reader.tryGetKRecordView("SH1", "day", 3, 10, view, len));
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(view->datetime.day(), 4);
    EXPECT_FALSE(reader.tryGetKRecordView("SH1", "day", 5, 10, view, len));
    EXPECT_EQ(view, nullptr);

    // A 16-character code misses even where its 15-character prefix is stored.
    KDataShmBuilder longer(m_prefix + "x");
    const std::string ln = longer.build(1, {{"day", {entry("ABCDEFGHIJKLMNOP", 0, 1)}}});
    m_cleanup.push_back(ln);
    KDataShmReader r2;
    ASSERT_TRUE(r2.open(ln));
    EXPECT_FALSE(r2.tryGetCount("ABCDEFGHIJKLMNOP", "day", n));
    EXPECT_TRUE(r2.tryGetCount("ABCDEFGHIJKLMNO", "day", n));

    // A real-time change shows through an open reader.
    ShmStockEntry* te = nullptr;
    KRecord* tr = nullptr;
    ASSERT_TRUE(builder.getMirrorTarget("SH1", "day", te, tr));
    KRecord added = record(0, 5, 1);
    added.datetime = Datetime(2020, 1, 6);
    const uint32_t seq = shmseq::beginWrite(te);
    shmseq::storeRecord(tr + 5, added);
    shmseq::storeCount(te, 6);
    shmseq::endWrite(te, seq);
    EXPECT_TRUE(reader.tryGetKRecordList("SH1", KQuery(0), list));
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(list.back(), added);

    // A writer that keeps the counter odd makes the guarded reads miss, not wait.
    const uint32_t busy = shmseq::beginWrite(te);
    EXPECT_FALSE(reader.tryGetKRecordList("SH1", KQuery(0), list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(reader.tryGetKRecordView("SH1", "day", 0, 1, view, len));
    EXPECT_TRUE(reader.tryGetCount("SH1", "day", n));  // unguarded
    shmseq::endWrite(te, busy);
    EXPECT_TRUE(reader.tryGetKRecordList("SH1", KQuery(0), list));

    // An entry with count 0.
    KDataShmBuilder zero(m_prefix + "z");
    const std::string zn = zero.build(1, {{"day", {entry("SH0", 0, 0, 3), entry("SH1", 0, 1)}}});
    m_cleanup.push_back(zn);
    ASSERT_TRUE(r2.open(zn));
    EXPECT_FALSE(r2.tryGetCount("SH0", "day", n));
    EXPECT_FALSE(r2.tryGetKRecordList("SH0", KQuery(0), list));
    EXPECT_FALSE(r2.tryGetKRecordView("SH0", "day", 0, 1, view, len));
    EXPECT_FALSE(r2.tryGetIndexRangeByDate("SH0", KQuery(Datetime(2020, 1, 1)), s, e));

    r2.close();
    EXPECT_EQ(r2.name(), "");
}

}  // namespace
}  // namespace zel::ipc
