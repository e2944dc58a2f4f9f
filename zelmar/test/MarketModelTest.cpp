/*
 * Tests the in-memory market model held by StockManager: stocks looked up by market code, record
 * lists per K type, and the position and date ranges that a KQuery selects from them. The fixture
 * adds the standard markets and one stock, SH600000. Its DAY list holds five bars from 2 to 8 Jan
 * 2024, built by dailyRecords with opens 10 to 14. Further tests follow a realtime bar through
 * merge, append and the mirror sink, and derive K data of one K type from another. Others read
 * calendars, blocks, parameters and the preload hook. The last test checks that lookups and
 * positions stay consistent while a writer thread appends bars.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelmar/Exception.h"
#include "zelmar/KData.h"
#include "zelmar/Null.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"
#include "zelmar/ipc/ShmHooks.h"
#include "zelmar/standin/Fixtures.h"

using namespace zel;

namespace {

// Builds one bar per given day, in the given order. The open starts at 10 and rises by 1 per bar,
// with high open+1, low open-1, close open+0.5, amount 1000 and volume 100. For the fixture's five
// days the opens are 10, 11, 12, 13 and 14, so the 8 Jan bar is open 14, high 15, low 13, close
// 14.5.
KRecordList dailyRecords(std::initializer_list<uint64_t> days) {
    KRecordList records;
    double price = 10;
    for (uint64_t day : days) {
        records.emplace_back(Datetime(day), price, price + 1, price - 1, price + 0.5, 1000, 100);
        price += 1;
    }
    return records;
}

class MarketModelTest : public ::testing::Test {
protected:
    // Runs before each test. The markets come first, then the DAY list is set on the handle that
    // addStock returns, and getStock later finds that same stock again.
    void SetUp() override {
        standin::addStandardMarkets();
        stock = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "pf"));
        // Tue 2 Jan .. Mon 8 Jan 2024 (weekend skipped)
        stock.setKRecordList(KQuery::DAY, dailyRecords({20240102, 20240103, 20240104, 20240105, 20240108}));
    }

    // Declared before stock, so it is constructed first and destroyed last, after the stock handle
    // is gone.
    standin::ScopedMarketReset reset;
    Stock stock;
};

}  // namespace

// A default Stock is null and compares unequal to a registered one; its accessors return empty
// values rather than throwing.
TEST_F(MarketModelTest, NullStockAndLookup) {
    Stock none;
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(none.market_code(), "");
    EXPECT_TRUE(getStock("").isNull());
    EXPECT_EQ(none, Stock());
    EXPECT_NE(none, stock);
    EXPECT_EQ(none.getCount(KQuery::DAY), 0u);
    EXPECT_TRUE(none.getKRecordList(KQuery()).empty());

    EXPECT_EQ(getStock("sh600000"), stock);  // the key is upper-cased
    EXPECT_EQ(getStock("SH600000").name(), "pf");
    // A code with no registered stock gives a null Stock.
    EXPECT_TRUE(getStock("SH600001").isNull());
}

TEST_F(MarketModelTest, StockInformationDates) {
    // The fourth makeStockInfo argument comes back as type(). startDate comes back as a Datetime,
    // while an endDate of 99999999 gives a null lastDatetime. With precision 2 the test expects a
    // tick of 0.01.
    StockInfo info = standin::makeStockInfo("SZ", "000002", "dated", 2);
    info.startDate = 19910129;
    info.endDate = 99999999;
    Stock s = StockManager::instance().addStock(info);
    EXPECT_EQ(s.startDatetime(), Datetime(19910129));
    EXPECT_TRUE(s.lastDatetime().isNull());
    EXPECT_EQ(s.type(), 2u);
    EXPECT_TRUE(s.valid());
    EXPECT_EQ(s.precision(), 2);
    EXPECT_DOUBLE_EQ(s.tick(), 0.01);
    EXPECT_TRUE(stock.startDatetime().isNull());  // 0 gives null
}

// Each case gives a query, whether getIndexRange finds records, the half-open range [start, end)
// of positions it reports over the five bars, and a label for SCOPED_TRACE. Index queries read
// negative values as counts from the end: KQuery(-2) gives 5-2=3 to 5, and KQuery(0,-1) gives 0 to
// 4. Date queries map to positions with the end excluded, so 3 Jan to 5 Jan covers positions 1 and
// 2 and end is 3. Every case that finds nothing expects 0 and 0.
TEST_F(MarketModelTest, IndexAndDateSelection) {
    struct Case {
        KQuery query;
        bool found;
        size_t start, end;
        const char* what;
    };
    const Case cases[] = {
        {KQuery(), true, 0, 5, "all"},
        {KQuery(1, 3), true, 1, 3, "plain range"},
        {KQuery(-2), true, 3, 5, "negative start counts from the end"},
        {KQuery(0, -1), true, 0, 4, "negative end counts from the end"},
        {KQuery(-10, 2), true, 0, 2, "start clamped at 0"},
        {KQuery(2, 50), true, 2, 5, "end clipped to the count"},
        {KQuery(3, 1), false, 0, 0, "reversed"},
        {KQuery(7), false, 0, 0, "past the end"},
        {KQuery(0, Null<int64_t>(), "day"), true, 0, 5, "K type upper-cased"},
        {KQuery(0, Null<int64_t>(), KQuery::MIN), false, 0, 0, "K type without records"},
        {KQuery(Datetime(20240103), Datetime(20240105)), true, 1, 3, "date range, end exclusive"},
        {KQuery(Datetime(20240104)), true, 2, 5, "null end is open"},
        {KQuery(Datetime(20240106), Datetime(20240108)), false, 0, 0, "no record in the dates"},
        {KQuery(Datetime(20231201), Datetime(20240103)), true, 0, 1, "starts before the first record"},
        {KQuery(KQuery::INVALID), false, 0, 0, "other query type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both outputs start at 99 to show that getIndexRange writes them on every call, including
        // 0 and 0 when it returns false.
        size_t start = 99;
        size_t end = 99;
        EXPECT_EQ(stock.getIndexRange(c.query, start, end), c.found);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
        KRecordList records = stock.getKRecordList(c.query);
        // ASSERT stops the case on a size mismatch, before the next line indexes the full list at
        // start.
        ASSERT_EQ(records.size(), c.end - c.start);
        if (!records.empty()) {
            // The first selected record must be the one at position start of the full list, so the
            // reported range and the returned records agree.
            EXPECT_EQ(records.front(), stock.getKRecordList(KQuery())[c.start]);
        }
        // getDatetimeList uses the same selection and gives one datetime per record.
        EXPECT_EQ(stock.getDatetimeList(c.query).size(), records.size());
    }
}

TEST_F(MarketModelTest, TimeLinesTransactionsWeightsAndBuffer) {
    stock.setTimeLineList({TimeLineRecord(Datetime(202401020931), 10, 5), TimeLineRecord(Datetime(202401020932), 11, 6)});
    stock.setTransList({TransRecord(Datetime(20240102093000), 10, 5, 1)});
    // A date query with no end is open, so starting at 09:32 keeps only the second of the two
    // time-line records.
    EXPECT_EQ(stock.getTimeLineList(KQuery(Datetime(202401020932))).size(), 1u);
    EXPECT_EQ(stock.getTransList(KQuery()).size(), 1u);

    StockWeightList weights{StockWeight(Datetime(20230101), 1, 0, 0, 0, 0, 0, 0, 0),
                            StockWeight(Datetime(20240101), 2, 0, 0, 0, 0, 0, 0, 0)};
    stock.setWeightList(weights);
    EXPECT_EQ(stock.getWeight().size(), 2u);
    EXPECT_EQ(stock.getWeight(Datetime(20230601)).size(), 1u);
    EXPECT_EQ(stock.getWeight(Datetime::min(), Datetime(20240101)).size(), 1u);  // end exclusive

    // setKRecordList alone leaves the buffer empty and the K type not preloaded. Only after
    // setPreload does the buffer return the five bars already set.
    EXPECT_FALSE(stock.isPreload(KQuery::DAY));
    EXPECT_TRUE(stock.getKRecordListFromBuffer(KQuery::DAY).empty());
    stock.setPreload(KQuery::DAY, true);
    // isPreload accepts the K type in lower case.
    EXPECT_TRUE(stock.isPreload("day"));
    EXPECT_TRUE(stock.isBuffer(KQuery::DAY));
    EXPECT_EQ(stock.getKRecordListFromBuffer(KQuery::DAY).size(), 5u);
}

namespace {

// Reads the stock back from inside the call: a sink called under the stock's lock would
// deadlock here.
class RecordingSink : public ipc::ShmMirrorSink {
public:
    // Records each call together with the stock's count as seen from inside the call. This shows
    // whether the new bar is already in the list when the sink runs.
    void onRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) override {
        calls.push_back({market_code, ktype, record, getStock(market_code).getCount(ktype)});
    }
    struct Call {
        std::string market_code, ktype;
        KRecord record;
        size_t countSeen;
    };
    std::vector<Call> calls;
};

}  // namespace

// Traces the last bar (8 Jan: open 14, high 15, low 13) through realtimeUpdate. A bar with the
// same datetime is merged: open is kept, high takes the larger and low the smaller of the two, and
// close, amount and volume are replaced. The first merge gives high 20, low 8 and close 1.25. The
// second merge, all 1, keeps high 20 and lowers low to 1. A later datetime is appended and an
// earlier one is ignored.
TEST_F(MarketModelTest, RealtimeUpdateMergesAppendsIgnoresOlderAndTellsTheSink) {
    RecordingSink sink;
    ipc::registerShmMirrorSink(&sink);
    // No update has been applied yet, so there is no last update time.
    EXPECT_TRUE(stock.getLastUpdateTime(KQuery::DAY).isNull());

    const KRecord last = stock.getKRecordList(KQuery()).back();
    // K data share the stock's records, yet keep the ones they were made with.
    const KData before = stock.getKData(KQuery());
    stock.realtimeUpdate(KRecord(last.datetime, 99, last.high + 5, last.low - 5, 1.25, 7, 8));
    const KData merged_once = stock.getKData(KQuery());
    KRecord merged = stock.getKRecordList(KQuery()).back();
    EXPECT_EQ(before.back(), last);
    EXPECT_EQ(merged_once.back(), merged);
    EXPECT_EQ(stock.getCount(), 5u);
    EXPECT_EQ(merged.open, last.open);  // open stays
    EXPECT_EQ(merged.high, last.high + 5);
    EXPECT_EQ(merged.low, last.low - 5);
    EXPECT_EQ(merged.close, 1.25);
    EXPECT_EQ(merged.amount, 7);
    EXPECT_EQ(merged.volume, 8);

    // A narrower bar at the same time keeps the wider high and low.
    stock.realtimeUpdate(KRecord(last.datetime, 1, 1, 1, 1, 1, 1));
    merged = stock.getKRecordList(KQuery()).back();
    EXPECT_EQ(merged.high, last.high + 5);
    EXPECT_EQ(merged.low, 1);

    const KRecord next(Datetime(20240109), 1, 2, 0.5, 1.5, 10, 100);
    // A datetime after the last bar appends a sixth bar and sets the DAY last update time; the
    // lower-case K type is accepted.
    stock.realtimeUpdate(next, "day");
    EXPECT_EQ(stock.getCount(), 6u);
    // K data taken earlier still hold their own records. before keeps the original 8 Jan bar and
    // merged_once keeps the first merge, while the stock has moved on.
    EXPECT_EQ(before.size(), 5u);
    EXPECT_EQ(before.back(), last);
    EXPECT_EQ(merged_once.size(), 5u);
    EXPECT_EQ(merged_once.back().close, 1.25);  // not the narrower bar merged after it
    EXPECT_EQ(stock.getKData(KQuery()).back(), next);
    EXPECT_EQ(stock.getLastUpdateTime(KQuery::DAY), Datetime(20240109));

    stock.realtimeUpdate(KRecord(Datetime(20240103), 1, 1, 1, 1, 1, 1));  // older: ignored
    EXPECT_EQ(stock.getCount(), 6u);
    // Position 1 is still the 3 Jan bar from dailyRecords, with open 11.
    EXPECT_EQ(stock.getKRecordList(KQuery(1, 2)).front().open, 11);

    // Two merges and one append reach the sink; the ignored older bar does not. The K type arrives
    // upper-cased although "day" was passed, and countSeen 6 shows the bar was appended before the
    // sink was called.
    ASSERT_EQ(sink.calls.size(), 3u);
    EXPECT_EQ(sink.calls[2].market_code, "SH600000");
    EXPECT_EQ(sink.calls[2].ktype, "DAY");
    EXPECT_EQ(sink.calls[2].record, next);
    EXPECT_EQ(sink.calls[2].countSeen, 6u);

    // Registering nullptr clears the sink, so the next append calls nothing.
    ipc::registerShmMirrorSink(nullptr);
    stock.realtimeUpdate(KRecord(Datetime(20240110), 1, 1, 1, 1, 1, 1));
    EXPECT_EQ(sink.calls.size(), 3u);
}

// KData() is void, and K data for a null stock equal it. K data for a real stock are empty but not
// void when their K type has no records. Equality compares stock and query, so two getKData calls
// with one query are equal.
TEST_F(MarketModelTest, KDataEqualityAndPositions) {
    EXPECT_EQ(KData(), KData());
    EXPECT_EQ(KData(Stock(), KQuery()), KData());  // a null stock gives void K data
    EXPECT_TRUE(KData().empty());
    // An empty KData reports lastPos 0.
    EXPECT_EQ(KData().lastPos(), 0u);

    KData all = stock.getKData(KQuery());
    KData none = stock.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN));
    EXPECT_NE(none, KData());  // empty but not void
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(all, stock.getKData(KQuery()));
    EXPECT_NE(all, stock.getKData(KQuery(1)));

    // KQuery(-2) selects positions 3 and 4, the 5 and 8 Jan bars. startPos and lastPos are
    // positions in the stock's full list.
    KData tail = stock.getKData(KQuery(-2));
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail.startPos(), 3u);
    EXPECT_EQ(tail.lastPos(), 4u);
    EXPECT_EQ(tail.front().datetime, Datetime(20240105));
    EXPECT_EQ(tail.back().datetime, Datetime(20240108));
    EXPECT_EQ(tail.getDatetimeList(), (DatetimeList{Datetime(20240105), Datetime(20240108)}));
    // Indexing at or past size(), and front() on empty K data, both throw zel::exception.
    EXPECT_THROW(tail[2], zel::exception);
    EXPECT_THROW(KData().front(), zel::exception);

    // Given records start at position 0; equality still looks at stock and query only.
    KData made(std::make_shared<KDataPrivatedBufferImp>(stock, KQuery(-2), dailyRecords({20200101})));
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(made.startPos(), 0u);
    EXPECT_EQ(made, tail);
}

// Converting K data to another K type keeps their date span in the new type, widened to whole
// periods of a coarser type.
TEST_F(MarketModelTest, KDataOfAnotherKTypeCoversTheSpan) {
    // Minute bars on 3 and 4 Jan, plus one at 00:00 on 5 Jan that a 4 Jan context must not take.
    KRecordList minutes;
    for (uint64_t t : {202401030931ULL, 202401031500ULL, 202401040931ULL, 202401041500ULL, 202401050000ULL}) {
        minutes.emplace_back(Datetime(t), 1, 1, 1, 1, 1, 1);
    }
    stock.setKRecordList(KQuery::MIN5, minutes);
    KRecordList weeks{KRecord(Datetime(20240107), 1, 1, 1, 1, 1, 1), KRecord(Datetime(20240114), 1, 1, 1, 1, 1, 1)};
    stock.setKRecordList(KQuery::WEEK, weeks);

    // The daily context covers 3 and 4 Jan; its end date, 5 Jan, is excluded.
    KData days = stock.getKData(KQuery(Datetime(20240103), Datetime(20240105)));
    ASSERT_EQ(days.size(), 2u);

    // Same start and end dates, now with MIN5. The 00:00 bar on 5 Jan falls on the excluded end,
    // so four bars remain.
    KData min5 = days.getKData("min5");
    EXPECT_EQ(min5.getQuery(), KQuery(Datetime(20240103), Datetime(20240105), KQuery::MIN5));
    EXPECT_EQ(min5.size(), 4u);

    KData week = days.getKData(KQuery::WEEK);  // the week of 3-4 Jan ends Sunday 7 Jan
    ASSERT_EQ(week.size(), 1u);
    EXPECT_EQ(week.front().datetime, Datetime(20240107));

    // A WEEK context reaches every day of its weeks.
    KData dayOfWeeks = stock.getKData(KQuery(0, Null<int64_t>(), KQuery::WEEK)).getKData(KQuery::DAY);
    EXPECT_EQ(dayOfWeeks.getQuery(), KQuery(Datetime(20240101), Datetime(20240115), KQuery::DAY));
    EXPECT_EQ(dayOfWeeks.size(), 5u);

    // Void K data, and K data whose query found nothing, both convert to void K data.
    EXPECT_EQ(KData().getKData(KQuery::DAY), KData());
    EXPECT_EQ(stock.getKData(KQuery(7)).getKData(KQuery::DAY), KData());
    // The single day 2 Jan widened to MONTH becomes the whole month, from 1 Jan up to but
    // excluding 1 Feb.
    EXPECT_EQ(days.getOtherQueryByDate(Datetime(20240102), Datetime(20240102), KQuery::MONTH),
              KQuery(Datetime(20240101), Datetime(20240201), KQuery::MONTH));
}

// Market codes are matched case-insensitively, and an unknown market gives a default MarketInfo.
// The market stock stays null until a stock whose code matches the market's code 000001 is added
// to SH.
TEST_F(MarketModelTest, MarketsCalendarsAndMarketStock) {
    auto& sm = StockManager::instance();
    EXPECT_EQ(sm.getAllMarket(), (std::vector<std::string>{"SH", "SZ"}));
    EXPECT_EQ(sm.getMarketInfo("sh").code(), "000001");
    EXPECT_EQ(sm.getMarketInfo("XX"), MarketInfo());
    EXPECT_EQ(sm.getMarketInfo("SH").openTime1(), TimeDelta(0, 9, 30));
    EXPECT_TRUE(sm.getMarketStock("SH").isNull());
    Stock index = sm.addStock(standin::makeStockInfo("SH", "000001", "index", 0));
    EXPECT_EQ(sm.getMarketStock("SH"), index);
    EXPECT_TRUE(sm.getMarketStock("XX").isNull());

    // The calendar is given out of order and comes back sorted. Calls without a market name read
    // SH, and date ranges exclude their end.
    sm.setTradingCalendar("SH", {Datetime(20240104), Datetime(20240102), Datetime(20240103), Datetime(20240105)});
    EXPECT_EQ(sm.getTradingCalendar(KQuery(Datetime(202401031030), Datetime(20240105))),
              (DatetimeList{Datetime(20240103), Datetime(20240104)}));  // start's day counts
    // An open end from 4 Jan keeps 4 and 5 Jan.
    EXPECT_EQ(sm.getTradingCalendar(KQuery(Datetime(20240104))).size(), 2u);
    EXPECT_EQ(sm.getTradingCalendar(KQuery(-1)), (DatetimeList{Datetime(20240105)}));
    // SZ has no calendar set and XX is no market; both give an empty list.
    EXPECT_TRUE(sm.getTradingCalendar(KQuery(), "SZ").empty());
    EXPECT_TRUE(sm.getTradingCalendar(KQuery(), "XX").empty());

    // The predicate keeps the SH stocks, expected in the order the fixture stock and then index.
    StockList shStocks = sm.getStockList([](const Stock& s) { return s.market() == "SH"; });
    EXPECT_EQ(shStocks, (StockList{stock, index}));
}

// Blocks are keyed by category and name. addBlock and saveBlock both store a new block, and saving
// under an existing key replaces that block instead of adding another. With the store failure
// switched on, save and remove throw and the list keeps its three blocks.
TEST_F(MarketModelTest, BlocksSaveRemoveAndFailureSwitch) {
    auto& sm = StockManager::instance();
    EXPECT_EQ(sm.getBlock("a", "x"), Block());
    Block x("a", "x");
    x.add(stock);
    sm.addBlock(x);
    sm.addBlock(Block("b", "y"));
    sm.saveBlock(Block("a", "z"));
    EXPECT_EQ(sm.getBlockList().size(), 3u);
    EXPECT_EQ(sm.getBlockList("a").size(), 2u);
    EXPECT_EQ(sm.getBlockList("a")[1].name(), "z");

    Block replaced("a", "x");
    sm.saveBlock(replaced);
    EXPECT_EQ(sm.getBlockList().size(), 3u);
    // The replacement has no stocks, so the stored block is now empty.
    EXPECT_TRUE(sm.getBlock("a", "x").empty());

    sm.setBlockStoreFailure(true);
    EXPECT_THROW(sm.saveBlock(x), zel::exception);
    EXPECT_THROW(sm.removeBlock("a", "x"), zel::exception);
    EXPECT_EQ(sm.getBlockList().size(), 3u);
    sm.setBlockStoreFailure(false);
    sm.removeBlock("a", "x");
    // Removing an unknown name does nothing; only x went, leaving two.
    sm.removeBlock("a", "unknown");
    EXPECT_EQ(sm.getBlockList().size(), 2u);
}

// The preload hook runs on the first joinPreloadThread and is then cleared, so a second join does
// nothing. Inside the hook the model can be read, and load events reach callbacks registered
// earlier. reset clears the mirror-hub release counter, client mode, stocks, markets and
// load-event callbacks.
TEST_F(MarketModelTest, ParametersFlagsAndPreloadHook) {
    auto& sm = StockManager::instance();
    Parameter main;
    main.set<std::string>("shm_ipc_dir", "/dev/shm/x");
    sm.setMainParameter(main);
    EXPECT_EQ(sm.getMainParameter().get<std::string>("shm_ipc_dir"), "/dev/shm/x");
    // Nothing has set a preload parameter, so "day" is absent.
    EXPECT_FALSE(sm.getPreloadParameter().have("day"));
    EXPECT_FALSE(sm.isIpcClientMode());
    sm.setIpcClientMode(true);
    EXPECT_TRUE(sm.isIpcClientMode());
    EXPECT_EQ(sm.getBaseInfoDriver(), nullptr);

    std::vector<LoadEvent> seen;
    registerLoadEventCallback([&](LoadEvent e) { seen.push_back(e); });
    int runs = 0;
    sm.setPreloadHook([&] {
        ++runs;
        EXPECT_EQ(getStock("SH600000"), stock);  // the hook may read the model
        standin::fireLoadEvent(LoadEvent::kdataLoaded);
    });
    sm.joinPreloadThread();
    sm.joinPreloadThread();  // the hook ran once and was cleared
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, (std::vector<LoadEvent>{LoadEvent::kdataLoaded}));

    sm.releaseMirrorHubBaseInfoCache();
    EXPECT_EQ(sm.releaseMirrorHubBaseInfoCacheCount(), 1u);
    sm.reset();
    EXPECT_EQ(sm.releaseMirrorHubBaseInfoCacheCount(), 0u);
    EXPECT_FALSE(sm.isIpcClientMode());
    EXPECT_TRUE(sm.getStockList().empty());
    EXPECT_TRUE(sm.getAllMarket().empty());
    EXPECT_EQ(standin::loadEventCallbackCount(), 0u);
}

// Pool tasks and server threads read the model while live bars arrive.
TEST_F(MarketModelTest, ConcurrentReadsWhileRealtimeUpdatesArrive) {
    auto& sm = StockManager::instance();
    std::vector<Stock> stocks;
    // Eight SZ stocks with the same five bars. Together with the fixture's stock the manager holds
    // nine, which the readers check.
    for (int i = 0; i < 8; ++i) {
        Stock s = sm.addStock(standin::makeStockInfo("SZ", fmt::format("{:06d}", i), "s"));
        s.setKRecordList(KQuery::DAY, dailyRecords({20240102, 20240103, 20240104, 20240105, 20240108}));
        stocks.push_back(s);
    }
    // A block over the eight stocks, whose size the readers also check while the writer runs.
    Block block(StockList(stocks.begin(), stocks.end()));

    constexpr int kUpdates = 300;
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    // Appends one bar to each stock per day from 9 Jan, for 300 rounds. TimeDelta(1) advances one
    // day, so each bar is later than the last and is appended, never merged, ending at 5+300 = 305
    // bars.
    std::thread writer([&] {
        Datetime day(20240109);
        for (int i = 0; i < kUpdates; ++i) {
            for (auto& s : stocks) {
                s.realtimeUpdate(KRecord(day, 1, 2, 0.5, 1, 1, 1));
            }
            day = day + TimeDelta(1);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 16; ++t) {
        // Sixteen readers, two per stock through t % 8, loop until the writer finishes and count
        // every inconsistency in faults.
        readers.emplace_back([&, t] {
            while (!done) {
                const Stock& s = stocks[static_cast<size_t>(t) % stocks.size()];
                Stock found = getStock(s.market_code());
                KData k = found.getKData(KQuery(-5));
                KRecordList all = found.getKRecordList(KQuery(-50));
                // The last bars, up to 50, must be strictly increasing in datetime whatever the
                // writer is doing.
                for (size_t i = 1; i < all.size(); ++i) {
                    if (!(all[i - 1].datetime < all[i].datetime)) {
                        ++faults;
                    }
                }
                if (found != s || k.size() != 5 || sm.getStockList().size() != 9 || block.size() != 8) {
                    ++faults;
                    // The position check is skipped when the lookup or sizes are already wrong.
                    continue;
                }
                // Records and start position come from one range: positions never move.
                KRecordList at = found.getKRecordList(KQuery(static_cast<int64_t>(k.startPos()),
                                                             static_cast<int64_t>(k.startPos()) + 1));
                // Compares, by datetime, the live list's single bar at k.startPos() with k's first
                // bar.
                if (at.size() != 1 || at[0].datetime != k.front().datetime) {
                    ++faults;
                }
            }
        });
    }
    writer.join();
    for (auto& r : readers) {
        r.join();
    }
    // No reader counted a fault, and every stock ends with its 5 bars plus 300 appends.
    EXPECT_EQ(faults.load(), 0);
    for (auto& s : stocks) {
        EXPECT_EQ(s.getCount(), static_cast<size_t>(5 + kUpdates));
    }
}
