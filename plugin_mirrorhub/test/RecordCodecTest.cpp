/*
 * Tests the encode and decode functions that carry market records, queries, blocks and lists over
 * the IPC wire. Most tests go through roundTrip, which also feeds the decoder every strict prefix
 * of the encoding and requires a failed reader for each one. This means no decoder can treat
 * truncated input as complete. Other tests pin the wire layout by reading bytes at computed
 * offsets, and compare the encoded size of default records with the kXxxWireMin constants. Further
 * tests check that every list count is refused when the bytes left cannot hold that many
 * minimum-size elements. Block tests resolve codes through StockManager, so they run in a fixture
 * that adds three stocks.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::ipc {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixed date-times shared as record timestamps across the tests below.
const Datetime kDay1(202401020000ull);
const Datetime kDay2(202401031500ull);
const Datetime kDay3(199912311159ull);

// Runs one encode function into a fresh Encoder and takes its bytes with release().
template <typename T>
Bytes encoded(void (*encode)(Encoder&, const T&), const T& value) {
    Encoder en;
    encode(en, value);
    return en.release();
}

// Decodes the whole encoding (the reader must end ok, exactly at the end) and
// every strict prefix of it (the reader must end failed, whatever the decoder
// made of the short input). Returns the value decoded from the whole.
template <typename T, typename Decode>
T decodeWholeAndPrefixes(const Bytes& bytes, Decode decode) {
    // n runs from 0, the empty input, up to size minus one, so every strict prefix is tried. The
    // value decoded from a prefix is discarded; only the reader state matters.
    for (size_t n = 0; n < bytes.size(); ++n) {
        Reader cut(bytes.data(), n);
        decode(cut);
        EXPECT_FALSE(cut.ok()) << "prefix of " << n << " of " << bytes.size() << " bytes decoded as complete";
    }
    // The full decode must end ok with the position at the end, proving the decoder consumes
    // exactly what the encoder wrote.
    Reader rd(bytes.data(), bytes.size());
    T value = decode(rd);
    EXPECT_TRUE(rd.ok());
    EXPECT_EQ(rd.position(), bytes.size());
    return value;
}

// Taking both functions as plain function pointers lets the compiler deduce T from the encoder and
// decoder pair.
template <typename T>
T roundTrip(void (*encode)(Encoder&, const T&), T (*decode)(Reader&), const T& value) {
    return decodeWholeAndPrefixes<T>(encoded(encode, value), decode);
}

TEST(RecordCodecTest, KRecordIsDateNumberThenSixDoubles) {
    KRecord r(kDay2, 1.0, 2.0, 0.5, 1.5, 1000.0, 10.0);
    Bytes b = encoded(encodeKRecord, r);
    // Eight bytes of date number plus six 8-byte doubles make 56, which must equal
    // kKRecordWireMin.
    ASSERT_EQ(b.size(), kKRecordWireMin);
    uint64_t number = 0;
    std::memcpy(&number, b.data(), 8);  // the test host is little-endian too
    EXPECT_EQ(number, 202401031500ull);
    const double expected[] = {1.0, 2.0, 0.5, 1.5, 1000.0, 10.0};
    for (size_t i = 0; i < 6; ++i) {
        double v = 0;
        // Field i sits at offset 8 + 8*i, in constructor order: 1.0, 2.0, 0.5, 1.5, 1000.0, 10.0.
        std::memcpy(&v, b.data() + 8 + 8 * i, 8);
        EXPECT_EQ(v, expected[i]) << "field " << i;
    }
}

// Default records carry empty strings, so their encoding is the smallest possible and must equal
// the minimum used by the count guards.
TEST(RecordCodecTest, MinimumSizesMatchRecordsWithEmptyStrings) {
    struct Case {
        const char* what;
        size_t size;
        size_t min;
    };
    const std::vector<Case> cases = {
        {"K record", encoded(encodeKRecord, KRecord()).size(), kKRecordWireMin},
        {"time line", encoded(encodeTimeLineRecord, TimeLineRecord()).size(), kTimeLineRecordWireMin},
        {"transaction", encoded(encodeTransRecord, TransRecord()).size(), kTransRecordWireMin},
        {"stock weight", encoded(encodeStockWeight, StockWeight()).size(), kStockWeightWireMin},
        {"stock info", encoded(encodeStockInfo, StockInfo()).size(), kStockInfoWireMin},
        {"market info", encoded(encodeMarketInfo, MarketInfo()).size(), kMarketInfoWireMin},
        {"stock type", encoded(encodeStockTypeInfo, StockTypeInfo()).size(), kStockTypeInfoWireMin},
        {"bond rate", encoded(encodeZhBond10, ZhBond10()).size(), kZhBond10WireMin},
        {"history finance", encoded(encodeHistoryFinanceInfo, HistoryFinanceInfo()).size(), kHistoryFinanceWireMin},
        {"query by index with empty K type", encoded(encodeKQuery, KQuery(0, 1, "")).size(), kKQueryWireMin},
        {"block", encoded(encodeBlock, Block()).size(), kBlockWireMin},
        {"finance field", encoded(encodeFinanceField, FinanceFieldList{{0, ""}}).size() - 8, kFinanceFieldWireMin},
        {"parameter", encoded(encodeParamMap, ParamMap{{"", 0.0}}).size() - 8, kParamWireMin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.size, c.min) << c.what;
    }
}

TEST(RecordCodecTest, PlainRecordsRoundTrip) {
    KRecord k(kDay1, 10.5, 11.25, 9.75, 10.0, 123456.5, 789.0);
    EXPECT_EQ(roundTrip(encodeKRecord, decodeKRecord, k), k);

    TimeLineRecord t(kDay2, 12.5, 300.0);
    EXPECT_EQ(roundTrip(encodeTimeLineRecord, decodeTimeLineRecord, t), t);

    // TransRecord is tried with several directions, including -1, so a negative direction survives
    // the trip.
    for (int direction : {0, 1, 2, -1}) {
        TransRecord tr(kDay3, 8.5, 42.0, direction);
        EXPECT_EQ(roundTrip(encodeTransRecord, decodeTransRecord, tr), tr) << direction;
    }

    ZhBond10 bond(kDay1, 2.875);
    EXPECT_EQ(roundTrip(encodeZhBond10, decodeZhBond10, bond), bond);

    StockWeight w(kDay2, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0);
    EXPECT_EQ(roundTrip(encodeStockWeight, decodeStockWeight, w), w);
}

TEST(RecordCodecTest, StockInfoRoundTrips) {
    StockInfo info;
    info.market = "SH";
    info.code = "600000";
    info.name = "\xe6\xb5\xa6\xe5\x8f\x91";  // multi-byte name travels as raw bytes
    info.type = 1;
    info.valid = 1;
    info.startDate = 19991110;
    info.endDate = 99999999;
    info.precision = 2;
    info.tick = 0.01;
    info.tickValue = 0.01;
    info.minTradeNumber = 100;
    info.maxTradeNumber = 1000000;
    // Both a filled record and a default one with all-empty strings must round-trip.
    EXPECT_EQ(roundTrip(encodeStockInfo, decodeStockInfo, info), info);
    EXPECT_EQ(roundTrip(encodeStockInfo, decodeStockInfo, StockInfo()), StockInfo());
}

TEST(RecordCodecTest, MarketInfoRoundTripsWithTimesAsTicks) {
    MarketInfo m("SH", "Shanghai", "main board", "000001", kDay1, TimeDelta(0, 9, 30), TimeDelta(0, 11, 30),
                 TimeDelta(0, 13, 0), TimeDelta(0, 15, 0));
    MarketInfo got = roundTrip(encodeMarketInfo, decodeMarketInfo, m);
    EXPECT_EQ(got.market(), "SH");
    EXPECT_EQ(got.name(), "Shanghai");
    EXPECT_EQ(got.description(), "main board");
    EXPECT_EQ(got.code(), "000001");
    EXPECT_EQ(got.lastDate(), kDay1);
    EXPECT_EQ(got.openTime1().ticks(), TimeDelta(0, 9, 30).ticks());
    EXPECT_EQ(got.closeTime1().ticks(), TimeDelta(0, 11, 30).ticks());
    EXPECT_EQ(got.openTime2().ticks(), TimeDelta(0, 13, 0).ticks());
    EXPECT_EQ(got.closeTime2().ticks(), TimeDelta(0, 15, 0).ticks());

    // After the four Strings and the date comes the first opening time as ticks.
    Bytes b = encoded(encodeMarketInfo, m);
    // Each string is a 2-byte length plus its bytes: "SH" 2+2, "Shanghai" 2+8, "main board" 2+10,
    // "000001" 2+6. With the 8-byte date after them, 42 bytes precede the first opening time.
    size_t off = 2 + 2 + 2 + 8 + 2 + 10 + 2 + 6 + 8;
    int64_t ticks = 0;
    std::memcpy(&ticks, b.data() + off, 8);
    // 9:30 is 34200 seconds; the test requires 34200 * 1000000 ticks, so one tick is a
    // microsecond.
    EXPECT_EQ(ticks, int64_t(9 * 3600 + 30 * 60) * 1000000);
}

TEST(RecordCodecTest, StockTypeInfoTakesTheThirdNumberFromTheConstructor) {
    StockTypeInfo info(1, "A shares", 0.01, 0.01, 2, 100, 1000000);
    StockTypeInfo got = roundTrip(encodeStockTypeInfo, decodeStockTypeInfo, info);
    EXPECT_EQ(got, info);

    // A sender whose third number disagrees: the wire value is skipped.
    Bytes b = encoded(encodeStockTypeInfo, info);
    // 4 + 2 + 8 + 8 + 8 = 30: a U32 type, the 2-byte length and 8 bytes of "A shares", then tick
    // and tickValue.
    size_t thirdOffset = 4 + 2 + 8 + 8 + 8;  // type, description "A shares", tick, tickValue
    double bogus = 12345.0;
    std::memcpy(b.data() + thirdOffset, &bogus, 8);
    Reader rd(b.data(), b.size());
    got = decodeStockTypeInfo(rd);
    EXPECT_TRUE(rd.ok());
    // unit() still matches the sender's after the wire value was overwritten with 12345. The
    // numbers after it are still read at their usual places.
    EXPECT_EQ(got.unit(), info.unit());
    EXPECT_EQ(got.precision(), 2);
    EXPECT_EQ(got.maxTradeNumber(), 1000000);
}

TEST(RecordCodecTest, HostRecordsFromAShortBodyAreDefaults) {
    StockWeight w(kDay2, 1, 2, 3, 4, 5, 6, 7, 8);
    Bytes b = encoded(encodeStockWeight, w);
    // Cutting one byte off the end makes each decoder return the default record rather than a
    // partly filled one; for MarketInfo, the empty market shows the default.
    Reader rd(b.data(), b.size() - 1);
    EXPECT_EQ(decodeStockWeight(rd), StockWeight());

    StockTypeInfo t(7, "x", 0.5, 1.0, 3, 1, 2);
    b = encoded(encodeStockTypeInfo, t);
    Reader rd2(b.data(), b.size() - 1);
    EXPECT_EQ(decodeStockTypeInfo(rd2), StockTypeInfo());

    MarketInfo m("SZ", "n", "d", "399001", kDay1, TimeDelta(), TimeDelta(), TimeDelta(), TimeDelta());
    b = encoded(encodeMarketInfo, m);
    Reader rd3(b.data(), b.size() - 1);
    EXPECT_EQ(decodeMarketInfo(rd3).market(), "");
}

TEST(RecordCodecTest, HistoryFinanceRoundTripsAndGuardsItsValueCount) {
    HistoryFinanceInfo info;
    info.fileDate = kDay1;
    info.reportDate = kDay2;
    info.values = {1.5f, -2.25f, std::numeric_limits<float>::max()};
    EXPECT_EQ(roundTrip(encodeHistoryFinanceInfo, decodeHistoryFinanceInfo, info), info);

    // A value count of 2^32-1 over 8 bytes of values must not reserve 16 GiB.
    Encoder en;
    en.putDatetime(kDay1);
    en.putDatetime(kDay2);
    // The value count here is a U32, unlike the U64 counts ahead of lists.
    en.putU32(0xFFFFFFFFu);
    en.putFloat(1.0f);
    en.putFloat(2.0f);
    Reader rd(en.bytes().data(), en.size());
    HistoryFinanceInfo got = decodeHistoryFinanceInfo(rd);
    EXPECT_FALSE(rd.ok());
    EXPECT_TRUE(got.values.empty());
}

struct QueryCase {
    const char* what;
    KQuery query;
};

// Index queries and date queries round-trip, including open ends (a null int64 or a null Datetime)
// and negative indexes. The recover type is not on the wire, so a FORWARD query decodes as
// NO_RECOVER.
TEST(RecordCodecTest, QueriesRoundTripWithoutRecoverType) {
    const std::vector<QueryCase> cases = {
        {"by index", KQuery(10, 20, KQuery::DAY)},
        {"open index query", KQuery(0, Null<int64_t>(), KQuery::MIN5)},
        {"negative index", KQuery(-100, -1, KQuery::WEEK)},
        {"by date", KQuery(kDay1, kDay2, KQuery::MIN)},
        {"open date query", KQuery(kDay3, Datetime(), KQuery::MONTH)},
    };
    for (const auto& c : cases) {
        KQuery got = roundTrip(encodeKQuery, decodeKQuery, c.query);
        EXPECT_EQ(got, c.query) << c.what;
    }
    KQuery recovered(kDay1, kDay2, KQuery::DAY, KQuery::FORWARD);
    EXPECT_EQ(roundTrip(encodeKQuery, decodeKQuery, recovered).recoverType(), KQuery::NO_RECOVER);
}

// A query is a U8 kind, the K type as a string, then start and end: I64 values for kind 0,
// date-times otherwise. The lower-case "day" on the wire decodes as "DAY".
TEST(RecordCodecTest, QueryWireFormAndItsFallback) {
    Encoder en;
    en.putU8(0);
    en.putString("day");
    en.putI64(10);
    en.putI64(20);
    Bytes b = en.release();
    Reader rd(b.data(), b.size());
    KQuery got = decodeKQuery(rd);
    EXPECT_TRUE(rd.ok());
    EXPECT_EQ(got.queryType(), KQuery::INDEX);
    EXPECT_EQ(got.kType(), "DAY");
    EXPECT_EQ(got.start(), 10);
    EXPECT_EQ(got.end(), 20);

    // Cut inside the end field: the default DAY query over everything.
    Reader cut(b.data(), b.size() - 3);
    got = decodeKQuery(cut);
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(got, KQuery(0, Null<int64_t>(), KQuery::DAY, KQuery::NO_RECOVER));

    // Any kind other than 0 is a query by date.
    Encoder en2;
    en2.putU8(7);
    en2.putString("min5");
    en2.putDatetime(kDay1);
    en2.putDatetime(kDay2);
    Reader rd2(en2.bytes().data(), en2.size());
    got = decodeKQuery(rd2);
    EXPECT_TRUE(rd2.ok());
    EXPECT_EQ(got, KQuery(kDay1, kDay2, KQuery::MIN5));
}

// A full date-time is a flag byte, 1 meaning null, then an 8-byte tick count from Datetime::min(),
// low byte first. One second after min is 1,000,000 ticks.
TEST(RecordCodecTest, FullDatetimeFlagsNullAndCountsTicksFromMin) {
    struct Case {
        const char* what;
        Datetime dt;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"null", Datetime(), {0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"min is ticks 0", Datetime::min(), {0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"one second after min", Datetime::min() + TimeDelta(0, 0, 0, 1),
         {0x00, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(encodeDatetimeFull, c.dt), c.bytes) << c.what;
        EXPECT_EQ(roundTrip(encodeDatetimeFull, decodeDatetimeFull, c.dt), c.dt) << c.what;
    }
    // Seconds and microseconds survive, unlike the primitive date-time.
    Datetime precise = kDay2 + TimeDelta(0, 0, 0, 59, 123, 456);
    EXPECT_EQ(roundTrip(encodeDatetimeFull, decodeDatetimeFull, precise), precise);

    // A flag of 2 also decodes as null, ignoring the tick bytes, and leaves the reader ok.
    const Bytes flag2 = {0x02, 0x05, 0, 0, 0, 0, 0, 0, 0};
    Reader rd(flag2.data(), flag2.size());
    EXPECT_TRUE(decodeDatetimeFull(rd).isNull());
    EXPECT_TRUE(rd.ok());
}

// Blocks hold stocks that are looked up by market code in the StockManager instance, so the stocks
// must be added before decoding. m_reset is declared first, so it is constructed before the Stock
// members and destroyed after them.
class BlockCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& sm = StockManager::instance();
        m_a = sm.addStock(standin::makeStockInfo("SH", "600000", "a"));
        m_b = sm.addStock(standin::makeStockInfo("SZ", "000001", "b"));
        m_index = sm.addStock(standin::makeStockInfo("SH", "000001", "index", 2));
    }

    standin::ScopedMarketReset m_reset;
    Stock m_a, m_b, m_index;
};

// Members keep their insertion order, b before a, rather than being sorted by code. The index
// stock travels as its market code.
TEST_F(BlockCodecTest, BlockRoundTripsMembersInOrderAndItsIndexStock) {
    Block block("industry", "banks");
    block.add(m_b);
    block.add(m_a);
    block.setIndexStock(m_index);

    Block got = roundTrip(encodeBlock, decodeBlock, block);
    EXPECT_EQ(got, block);
    EXPECT_EQ(got.category(), "industry");
    EXPECT_EQ(got.name(), "banks");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.getStockList()[0].market_code(), "SZ000001");
    EXPECT_EQ(got.getStockList()[1].market_code(), "SH600000");
    EXPECT_EQ(got.getIndexStock().market_code(), "SH000001");
}

TEST_F(BlockCodecTest, CodesThisProcessDoesNotKnowAreLeftOut) {
    // A block's wire form is category, name, index stock code, a U64 member count, then member
    // codes. Unknown codes are dropped without failing the reader, so three codes give two members
    // and a null index stock.
    Encoder en;
    en.putString("c");
    en.putString("n");
    en.putString("SH999999");  // unknown index stock
    en.putU64(3);
    en.putString("SH600000");
    en.putString("XX123");
    en.putString("SZ000001");
    Reader rd(en.bytes().data(), en.size());
    Block got = decodeBlock(rd);
    EXPECT_TRUE(rd.ok());
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got.getIndexStock().isNull());
}

TEST_F(BlockCodecTest, BlockWithoutDataTravelsAsEmptyStrings) {
    // Two empty strings, an empty index code and a zero count come to 2 + 2 + 2 + 8 = 14 zero
    // bytes, which is kBlockWireMin.
    Bytes b = encoded(encodeBlock, Block());
    EXPECT_EQ(b, Bytes(kBlockWireMin, 0));
}

TEST_F(BlockCodecTest, BlockListRoundTripsAndRefusesAnImpossibleCount) {
    Block x("c1", "x");
    x.add(m_a);
    Block y("c2", "y");
    BlockList list = {x, y};
    BlockList got = roundTrip(encodeBlockList, decodeBlockList, list);
    EXPECT_EQ(got, list);

    Encoder en;
    // 1000 blocks of at least 14 bytes cannot fit in 20 bytes, so the list fails after reading
    // only its 8-byte count.
    en.putU64(1000);
    Bytes rest(20, 0);
    en.putBytes(rest.data(), rest.size());
    Reader rd(en.bytes().data(), en.size());
    EXPECT_TRUE(decodeBlockList(rd).empty());
    EXPECT_FALSE(rd.ok());
    EXPECT_EQ(rd.position(), 8u);  // no block was read
}

TEST(RecordCodecTest, ListsRoundTrip) {
    KRecordList k = {KRecord(kDay1, 1, 2, 0.5, 1.5, 10, 100), KRecord(kDay2, 2, 3, 1, 2, 20, 200)};
    EXPECT_EQ(roundTrip(encodeKRecordList, decodeKRecordList, k), k);
    // An empty list must round-trip too, as just its zero count.
    EXPECT_EQ(roundTrip(encodeKRecordList, decodeKRecordList, KRecordList()), KRecordList());

    TimeLineList t = {TimeLineRecord(kDay1, 1, 2), TimeLineRecord(kDay2, 3, 4)};
    EXPECT_EQ(roundTrip(encodeTimeLineList, decodeTimeLineList, t), t);

    TransList tr = {TransRecord(kDay1, 1, 2, 0), TransRecord(kDay2, 3, 4, 1)};
    EXPECT_EQ(roundTrip(encodeTransList, decodeTransList, tr), tr);

    StockWeightList w = {StockWeight(kDay1, 1, 2, 3, 4, 5, 6, 7, 8), StockWeight(kDay2, 0, 0, 0, 0.1, 0, 9, 9, 0)};
    EXPECT_EQ(roundTrip(encodeStockWeightList, decodeStockWeightList, w), w);

    StockInfo s1;
    s1.market = "SH";
    s1.code = "600000";
    StockInfo s2;
    s2.market = "SZ";
    s2.code = "000002";
    s2.name = "n";
    std::vector<StockInfo> s = {s1, s2};
    EXPECT_EQ(roundTrip(encodeStockInfoList, decodeStockInfoList, s), s);

    std::vector<ZhBond10> bonds = {ZhBond10(kDay1, 2.5), ZhBond10(kDay2, 2.6)};
    EXPECT_EQ(roundTrip(encodeZhBond10List, decodeZhBond10List, bonds), bonds);

    HistoryFinanceInfo h1{kDay1, kDay2, {1.0f, 2.0f}};
    HistoryFinanceInfo h2{kDay2, kDay3, {}};
    std::vector<HistoryFinanceInfo> h = {h1, h2};
    EXPECT_EQ(roundTrip(encodeHistoryFinanceList, decodeHistoryFinanceList, h), h);

    HolidaySet holidays = {kDay1, Datetime(20240101ull), Datetime(20241001ull)};
    EXPECT_EQ(roundTrip(encodeHolidaySet, decodeHolidaySet, holidays), holidays);

    FinanceFieldList fields = {{0, "eps"}, {17, "roe"}, {3, ""}};
    EXPECT_EQ(roundTrip(encodeFinanceField, decodeFinanceField, fields), fields);

    ParamMap params = {{"total", 1e9}, {"eps", -0.25}, {"", 0.0}};
    EXPECT_EQ(roundTrip(encodeParamMap, decodeParamMap, params), params);
}

// Set and map decoders insert entries as they are read, so a repeated key keeps its first value.
// Both entries are still consumed and the reader stays ok.
TEST(RecordCodecTest, RepeatedSetAndMapEntriesKeepTheirFirstValue) {
    Encoder en;
    en.putU64(2);
    en.putDatetime(kDay1);
    en.putDatetime(kDay1);
    Reader rd(en.bytes().data(), en.size());
    HolidaySet set = decodeHolidaySet(rd);
    EXPECT_TRUE(rd.ok());
    EXPECT_EQ(set, HolidaySet{kDay1});

    Encoder en2;
    en2.putU64(2);
    en2.putString("eps");
    en2.putDouble(1.0);
    en2.putString("eps");
    en2.putDouble(2.0);
    Reader rd2(en2.bytes().data(), en2.size());
    ParamMap map = decodeParamMap(rd2);
    EXPECT_TRUE(rd2.ok());
    EXPECT_EQ(map, (ParamMap{{"eps", 1.0}}));
}

struct GuardCase {
    const char* what;
    size_t minElement;
    std::function<size_t(Reader&)> decode;  // returns the decoded element count
};

// For each list decoder, the bytes after the count are one short of a single minimum element, so
// even a count of 1 must fail. With 2^60 and UINT64_MAX, count times size overflows 64 bits, and
// the guard must still refuse them.
TEST(RecordCodecTest, EveryListCountIsGuardedByItsMinimumElementSize) {
    const std::vector<GuardCase> cases = {
        {"K records", 56, [](Reader& r) { return decodeKRecordList(r).size(); }},
        {"time lines", 24, [](Reader& r) { return decodeTimeLineList(r).size(); }},
        {"transactions", 28, [](Reader& r) { return decodeTransList(r).size(); }},
        {"stock weights", 72, [](Reader& r) { return decodeStockWeightList(r).size(); }},
        {"stock information", 66, [](Reader& r) { return decodeStockInfoList(r).size(); }},
        {"bond rates", 16, [](Reader& r) { return decodeZhBond10List(r).size(); }},
        {"history finance", 20, [](Reader& r) { return decodeHistoryFinanceList(r).size(); }},
        {"holidays", 8, [](Reader& r) { return decodeHolidaySet(r).size(); }},
        {"finance fields", 10, [](Reader& r) { return decodeFinanceField(r).size(); }},
        {"parameter map", 10, [](Reader& r) { return decodeParamMap(r).size(); }},
        {"blocks", 14, [](Reader& r) { return decodeBlockList(r).size(); }},
    };
    for (const auto& c : cases) {
        // One element fewer byte than its minimum: refused before any element.
        for (uint64_t count : {uint64_t(1), uint64_t(1) << 60, std::numeric_limits<uint64_t>::max()}) {
            Encoder en;
            en.putU64(count);
            Bytes rest(c.minElement - 1, 0);
            en.putBytes(rest.data(), rest.size());
            Reader rd(en.bytes().data(), en.size());
            EXPECT_EQ(c.decode(rd), 0u) << c.what << " count " << count;
            EXPECT_FALSE(rd.ok()) << c.what << " count " << count;
            // Position 8 shows only the count was consumed.
            EXPECT_EQ(rd.position(), 8u) << c.what;
        }
    }
}

}  // namespace
}  // namespace zel::ipc
