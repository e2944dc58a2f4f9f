/*
 * Checks the base-info shared-memory segment from both ends. BaseInfoShmBuilder writes weight and
 * finance tables into a named segment, and the ShmFixture helpers read its bytes back to pin the
 * layout offset by offset. Damaged copies then show BaseInfoShmReader refusing them, and its
 * lookups are run on a valid segment for date ranges, missing codes, lower-case table names and
 * over-long codes. weight() fills a StockWeight's eight values with base to base + 7, and
 * finance() dates a record 30 days after its report, so every value in the checks can be traced
 * back to its input.
 */
#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/BaseInfoShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/BaseInfoShmReader.h"
#include "plugin_mirrorhub/test/ShmTestSupport.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::ipc {
namespace {

using namespace zel::shmtest;
using standin::LogCapture;
using Bytes = std::vector<uint8_t>;

StockWeight weight(const Datetime& d, double base) {
    return StockWeight(d, base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7);
}

HistoryFinanceInfo finance(const Datetime& report, std::vector<float> values) {
    return HistoryFinanceInfo{report + TimeDelta(30), report, std::move(values)};
}

BaseInfoShmBuildTable weights(std::vector<BaseInfoShmBuildWeightEntry> entries) {
    BaseInfoShmBuildTable t;
    t.name = "WEIGHT";
    t.weight_entries = std::move(entries);
    return t;
}

BaseInfoShmBuildTable finances(uint32_t width, std::vector<BaseInfoShmBuildFinanceEntry> entries) {
    BaseInfoShmBuildTable t;
    t.name = "FINANCE";
    t.width = width;
    t.finance_entries = std::move(entries);
    return t;
}

class BaseInfoShmTest : public ShmFixture {};

// Weights and finance records with cut, padded and unsorted values: the bytes
// of this build are fixed once and for all.
TEST_F(BaseInfoShmTest, FixedInputGivesTheSameBytes) {
    BaseInfoShmBuilder builder(m_prefix);
    const Datetime d(2021, 3, 31);
    const std::vector<BaseInfoShmBuildTable> in = {
        weights({{"SH600000", {weight(d, 1), weight(d + TimeDelta(1), 2)}}, {"SZ000001", {weight(d, 3)}}}),
        finances(3, {{"SH600000", {finance(d + TimeDelta(90), {1, 2, 3, 4}), finance(d, {5})}},
                     {"SZ000001", {finance(d, {6, 7, 8})}}})};
    // The digest covers the whole image, so any change to layout, padding, sorting or cutting of
    // values alters it; a deliberate format change must update both the size and the digest.
    const std::string name = builder.build(0xbeef, in);
    ASSERT_EQ(name, segName(0xbeef));
    const Bytes b = segmentBytes(name);
    EXPECT_EQ(b.size(), 568u);
    EXPECT_EQ(digest(b), 0x99d32abf83ffc85dull);
}

TEST_F(BaseInfoShmTest, LayoutByteByByte) {
    LogCapture logs;
    BaseInfoShmBuilder builder(m_prefix);
    // With no tables nothing is built, and the name comes back empty.
    EXPECT_EQ(builder.build(1, {}), "");

    // One weight table without entries: 64 bytes, entry offset equal to the size.
    std::string name = builder.build(1, {weights({})});
    ASSERT_EQ(name, segName(1));
    Bytes b = segmentBytes(name);
    ASSERT_EQ(b.size(), 64u);
    // Header: magic at 0, version at 4, total size at 16 and table count at 24. The 32-byte table
    // directory entry follows, with its key at 32, entry offset at 48 and entry count at 56.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ZBIS");
    EXPECT_EQ(at<uint32_t>(b, 4), 1u);
    EXPECT_EQ(at<uint64_t>(b, 16), 64u);
    EXPECT_EQ(key(b, 32), "WEIGHT");
    EXPECT_EQ(at<uint64_t>(b, 48), 64u);
    EXPECT_EQ(at<uint32_t>(b, 56), 0u);

    // Weights of 2 stocks, finance of width 3 for 1 stock with 2 records given
    // out of report order, one with 5 values and one with 1.
    const Datetime d1(2020, 1, 1), d2(2020, 6, 1);
    name = builder.build(2, {weights({{"SH1", {weight(d1, 1), weight(d2, 10)}}, {"SH2", {weight(d1, 20)}}}),
                             finances(3, {{"SH1", {finance(Datetime(2021, 6, 30), {1, 2, 3, 4, 5}),
                                                   finance(Datetime(2020, 12, 31), {9})}}})});
    ASSERT_EQ(name, segName(2));
    // Building epoch 2 removes the epoch-1 segment this builder made earlier.
    EXPECT_FALSE(segmentExists(segName(1)));
    b = segmentBytes(name);
    // 32 header bytes, two 32-byte table directory entries, three 40-byte stock entries, three
    // 72-byte weight records (a date plus eight doubles), and two finance records of 32 bytes (two
    // dates plus 3 floats, padded).
    ASSERT_EQ(b.size(), 32u + 64 + 120 + 3 * 72 + 2 * 32);
    EXPECT_EQ(at<uint32_t>(b, 24), 2u);
    EXPECT_EQ(key(b, 64), "FINANCE");
    // The finance table's entries come after the two weight entries at 96 and 136, so they start
    // at 176; at 92 the table carries its width, 3.
    EXPECT_EQ(at<uint64_t>(b, 80), 176u);
    EXPECT_EQ(at<uint32_t>(b, 88), 1u);
    EXPECT_EQ(at<uint32_t>(b, 92), 3u);
    // Entries at 96, 136, 176; records from 216.
    EXPECT_EQ(key(b, 96), "SH1");
    EXPECT_EQ(at<uint64_t>(b, 96 + 16), 216u);
    EXPECT_EQ(at<uint64_t>(b, 96 + 24), 2u);
    EXPECT_EQ(key(b, 136), "SH2");
    // SH1's two weight records take 144 bytes, so SH2's record starts at 360, and the finance
    // records start after it at 432.
    EXPECT_EQ(at<uint64_t>(b, 136 + 16), 216u + 144);
    EXPECT_EQ(at<uint64_t>(b, 176 + 16), 216u + 216);
    EXPECT_EQ(at<uint32_t>(b, 176 + 32), 3u);
    EXPECT_EQ(at<uint64_t>(b, 216), 202001010000u);
    // This is SH1's second record, at 288: its first double is base 10 and its last is base + 7,
    // which is 17.
    EXPECT_EQ(at<double>(b, 216 + 72 + 8), 10.0);
    EXPECT_EQ(at<double>(b, 216 + 72 + 64), 17.0);
    const size_t f = 432;
    EXPECT_EQ(at<uint64_t>(b, f), 202012310000u);  // sorted by report date
    EXPECT_EQ(at<uint64_t>(b, f + 8), Datetime(2020, 12, 31).operator+(TimeDelta(30)).number());
    EXPECT_EQ(at<float>(b, f + 16), 9.0f);
    EXPECT_EQ(at<float>(b, f + 20), 0.0f);
    // Values start at 16: the one-value record is zero-filled to width 3, and its last 4 bytes
    // stay zero.
    EXPECT_EQ(at<uint32_t>(b, f + 28), 0u);  // padding
    EXPECT_EQ(at<uint64_t>(b, f + 32), 202106300000u);
    // The five-value record is cut to three values: its third float, 3, sits 24 bytes into the
    // record.
    EXPECT_EQ(at<float>(b, f + 32 + 24), 3.0f);
    // Both mismatched records are counted in a single warning.
    EXPECT_EQ(logs.count(spdlog::level::warn,
                         "History finance snapshot: 2 records' value count mismatches table width (3), "
                         "truncated/zero-filled!"),
              1u);
    EXPECT_EQ(logs.count(spdlog::level::info, "Built base info shm segment: " + name +
                                                  " (stock weight: 2 entries, history finance: 1 entries)"),
              1u);
    // The state file names the segment just built.
    EXPECT_EQ(readFile(stateFile()), name);

    // Width 0: 16-byte records of the two dates.
    name = builder.build(3, {finances(0, {{"SH1", {finance(d1, {})}}})});
    b = segmentBytes(name);
    // 32 header bytes, one table directory entry, one stock entry and one 16-byte record.
    EXPECT_EQ(b.size(), 32u + 32 + 40 + 16);
    segName(3);
}

TEST_F(BaseInfoShmTest, ReaderRefusalsAndLookups) {
    BaseInfoShmBuilder builder(m_prefix);
    const Datetime d1(2020, 1, 1), d2(2020, 6, 1), d3(2021, 1, 1);
    const std::string name = builder.build(
        5, {weights({{"SH1", {weight(d1, 1), weight(d2, 2), weight(d3, 3)}}, {"SH2", {weight(d1, 4)}}, {"SZ3", {}}}),
            finances(2, {{"SH1", {finance(Datetime(2020, 3, 31), {1, 2}), finance(Datetime(2020, 6, 30), {3, 4})}},
                         {"SZ3", {finance(d1, {5, 6})}}})});
    ASSERT_EQ(name, segName(5));
    const Bytes valid = segmentBytes(name);
    // The damaged copies are written under an epoch that no build uses.
    const std::string bad = segName(99);

    LogCapture logs;
    BaseInfoShmReader reader;
    // Each damage alone must make open() refuse the segment. The cases cover a header that is too
    // short and a wrong magic or version. They also cover a total of 0 or beyond the bytes, an
    // entry offset of 24 or 36 inside the header or directory, and a total that ends one byte
    // before the fifth 40-byte entry from 96 ends. The last case writes SH1 over SH2's code, so a
    // code repeats.
    const std::vector<std::pair<std::string, std::function<void(Bytes&)>>> damaged = {
        {"short", [](Bytes& b) { b.resize(31); }},
        {"zero magic", [](Bytes& b) { put<uint32_t>(b, 0, 0); }},
        {"version 2", [](Bytes& b) { put<uint32_t>(b, 4, 2); }},
        {"total 0", [](Bytes& b) { put<uint64_t>(b, 16, 0); }},
        {"total too large", [](Bytes& b) { put<uint64_t>(b, 16, b.size() + 1); }},
        {"offset 24", [](Bytes& b) { put<uint64_t>(b, 48, 24); }},
        {"offset 36", [](Bytes& b) { put<uint64_t>(b, 48, 36); }},
        {"entries 1 byte late", [](Bytes& b) { put<uint64_t>(b, 16, 96 + 5 * 40 - 1); }},
        {"repeated code", [](Bytes& b) { std::memcpy(b.data() + 136, "SH1\0", 4); }},
    };
    for (const auto& [what, damage] : damaged) {
        SCOPED_TRACE(what);
        Bytes b = valid;
        damage(b);
        writeSegment(bad, b);
        // The good segment is opened first, which shows that a refused open also drops what the
        // reader held: it covers nothing afterwards.
        ASSERT_TRUE(reader.open(name));
        EXPECT_FALSE(reader.open(bad));
        EXPECT_EQ(reader.coveredCount(), 0u);
    }
    // Refusing a damaged segment logs nothing; only a segment that cannot be opened logs a
    // warning, as shown below.
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);
    // The builder's empty-weight-table segment: entry offset equals the size.
    BaseInfoShmBuilder empty(m_prefix + "e");
    const std::string en = empty.build(1, {weights({})});
    m_cleanup.push_back(en);
    // An entry offset equal to the size leaves no room for entries, so the reader refuses the
    // segment.
    EXPECT_FALSE(reader.open(en));
    EXPECT_FALSE(reader.open(segName(98)));
    EXPECT_EQ(logs.count(spdlog::level::warn, "Failed open base info shm cache " + segName(98) + ": "), 1u);

    ASSERT_TRUE(reader.open(name));
    EXPECT_EQ(reader.epoch(), 5u);
    // Five stock entries are covered: three from the weight table and two from the finance table.
    EXPECT_EQ(reader.coveredCount(), 5u);
    EXPECT_TRUE(reader.coversTable("weight"));
    EXPECT_EQ(reader.financeValueCount(), 2u);

    std::vector<StockWeight> w;
    // The range includes its start and excludes its end, so d2 to d3 returns only the d2 record.
    // Null dates select all three records, and an empty range still succeeds with nothing.
    ASSERT_TRUE(reader.tryGetWeightList("SH1", d2, d3, w));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].datetime(), d2);
    EXPECT_EQ(w[0].suogu(), 9.0);
    EXPECT_TRUE(reader.tryGetWeightList("SH1", Datetime(), Datetime(), w));
    EXPECT_EQ(w.size(), 3u);
    EXPECT_TRUE(reader.tryGetWeightList("SH1", d2, d2, w));
    EXPECT_TRUE(w.empty());
    EXPECT_FALSE(reader.tryGetWeightList("SZ3", Datetime(), Datetime(), w));  // no records
    EXPECT_FALSE(reader.tryGetWeightList("SH9", Datetime(), Datetime(), w));

    std::vector<HistoryFinanceInfo> h;
    // The 2020-03-31 report matches although the start is 15:00 that day. The range is therefore
    // tested against the date finance() sets 30 days after the report, not against the report
    // date.
    ASSERT_TRUE(reader.tryGetHistoryFinance("SH1", Datetime(2020, 3, 31, 15), Datetime(2020, 6, 30), h));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].reportDate, Datetime(2020, 3, 31));
    EXPECT_EQ(h[0].values, (std::vector<float>{1, 2}));
    // Start after end, start equal to end, and a null start with a set end all succeed and return
    // nothing.
    for (const auto& [s, e] : std::vector<std::pair<Datetime, Datetime>>{
             {d3, d1}, {d1, d1}, {Datetime(), d3}}) {
        EXPECT_TRUE(reader.tryGetHistoryFinance("SH1", s, e, h));
        EXPECT_TRUE(h.empty());
    }
    // A null end leaves the range open above.
    EXPECT_TRUE(reader.tryGetHistoryFinance("SH1", d1, Datetime(), h));
    EXPECT_EQ(h.size(), 2u);

    std::unordered_map<std::string, std::vector<StockWeight>> all;
    EXPECT_FALSE(reader.tryGetAllWeightList(all));  // SZ3 holds no record: malformed for a full read
    EXPECT_EQ(all.size(), 2u);                      // what was read before stays
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> allF;
    ASSERT_TRUE(reader.tryGetAllHistoryFinance(allF));
    EXPECT_EQ(allF.size(), 2u);
    EXPECT_EQ(allF["SZ3"][0].values, (std::vector<float>{5, 6}));

    // 584 is the first finance record (32 + 64 + 5 * 40 + 4 * 72); read with width 0, it yields no
    // values.
    auto rec = BaseInfoShmReader::Impl::readFinanceRecord(
        reinterpret_cast<const ShmFinanceRecord*>(valid.data() + 584), 0);
    EXPECT_TRUE(rec.values.empty());

    // A table named in lower case is found upper-cased; a 16-character code misses.
    BaseInfoShmBuilder lower(m_prefix + "l");
    // A 16-character code is found by its first 15 characters, while the full code misses.
    BaseInfoShmBuildTable t = weights({{"ABCDEFGHIJKLMNOP", {weight(d1, 1)}}});
    t.name = "weight";
    const std::string ln = lower.build(1, {t});
    m_cleanup.push_back(ln);
    ASSERT_TRUE(reader.open(ln));
    EXPECT_TRUE(reader.tryGetWeightList("ABCDEFGHIJKLMNO", Datetime(), Datetime(), w));
    EXPECT_FALSE(reader.tryGetWeightList("ABCDEFGHIJKLMNOP", Datetime(), Datetime(), w));
    // The segment has no finance table, so the value count is 0.
    EXPECT_EQ(reader.financeValueCount(), 0u);
    reader.close();
    // After close(), every lookup fails.
    EXPECT_FALSE(reader.tryGetWeightList("ABCDEFGHIJKLMNO", Datetime(), Datetime(), w));
}

}  // namespace
}  // namespace zel::ipc
