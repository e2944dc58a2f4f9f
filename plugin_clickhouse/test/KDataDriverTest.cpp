// The K-data driver against the local server: K-line records by index and by date, time lines
// and transactions, and the load of every stock at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>

#include <boost/lexical_cast.hpp>

#include "common_clickhouse/ClickHouseConstants.h"
#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"
#include "plugin_clickhouse/test/CuttingRelay.h"
#include "testing/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

constexpr uint32_t kDay0 = 1577836800;  // 2020-01-01 00:00:00 UTC

Datetime at(uint32_t seconds) {
    return Datetime::fromTimestampUTC(int64_t(seconds) * 1000000);
}

class KDataDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ms_db = uniqueDatabase("zel_data_kd");
        ms_conn = std::make_unique<ClickHouseConnect>(serverParam("default"));
        createKDataSchema(*ms_conn, ms_db);
        // SH600000: 15 bars with known stored values; SZ000001: 100 bars for both scan forms.
        std::vector<BarRow> bars;
        for (uint32_t i = 0; i < 15; i++) {
            bars.push_back({"SH", "600000", kDay0 + i * 86400, 12345 + i, 13000 + i, 12000 + i, 12500 + i,
                            123456789 + i, 5000 + i});
        }
        insertBars(*ms_conn, ms_db + ".day_k", bars);
        insertBars(*ms_conn, ms_db + ".day_k", dayBars("SZ", "000001", 100));
        std::vector<TickRow> ticks;
        for (uint32_t i = 0; i < 100; i++) {
            ticks.push_back({"SH", "600000", kDay0 + i * 60, 10500 + i, 300 + i, uint8_t(i % 3)});
        }
        insertTimeLine(*ms_conn, ms_db + ".timeline", ticks);
        insertTrans(*ms_conn, ms_db + ".transdata", ticks);
    }
    static void TearDownTestSuite() {
        dropDatabase(*ms_conn, ms_db);
        ms_conn.reset();
    }

    void SetUp() override {
        m_driver = std::make_shared<ClickHouseKDataDriver>();
        ASSERT_TRUE(m_driver->init(driverParam(ms_db)));
    }

    static std::string ms_db;
    static std::unique_ptr<ClickHouseConnect> ms_conn;
    std::shared_ptr<ClickHouseKDataDriver> m_driver;
};

std::string KDataDriverTest::ms_db;
std::unique_ptr<ClickHouseConnect> KDataDriverTest::ms_conn;

TEST_F(KDataDriverTest, CountsAndConversions) {
    EXPECT_EQ(m_driver->getCount("SH", "600000", KQuery::DAY), 15u);
    EXPECT_EQ(m_driver->getCount("SZ", "000001", KQuery::DAY), 100u);
    EXPECT_EQ(m_driver->getCount("SH", "999999", KQuery::DAY), 0u);
    EXPECT_EQ(m_driver->getCount("SH", "600000", KQuery::WEEK), 0u);
    EXPECT_EQ(m_driver->getCount("SH", "600000", KQuery::TIMELINE), 100u);
    // A K type that is not a plain identifier never reaches the SQL.
    EXPECT_EQ(m_driver->getCount("SH", "600000", "DAY;drop"), 0u);

    auto list = m_driver->getKRecordList("SH", "600000", KQuery(0, 1));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], KRecord(at(kDay0), 12.345, 13.0, 12.0, 12.5, 12345.6789, 5.0));
}

TEST_F(KDataDriverTest, IndexReadsFromBothEnds) {
    auto expectRange = [&](const std::string& code, int64_t s, int64_t e, size_t first, size_t n) {
        SCOPED_TRACE(code + " " + std::to_string(s) + ".." + std::to_string(e));
        auto list = m_driver->getKRecordList(code == "600000" ? "SH" : "SZ", code, KQuery(s, e));
        ASSERT_EQ(list.size(), n);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(list[i].datetime, at(kDay0 + uint32_t(first + i) * 86400));
        }
    };
    expectRange("600000", 0, Null<int64_t>(), 0, 15);
    expectRange("600000", 10, 20, 10, 5);  // end beyond the count
    expectRange("600000", 10, 1000, 10, 5);
    expectRange("600000", 5, 5, 0, 0);
    expectRange("600000", 15, 20, 0, 0);
    expectRange("000001", 10, 20, 10, 10);
    expectRange("000001", 49, 52, 49, 3);  // ascending form, offset 49
    expectRange("000001", 50, 53, 50, 3);  // descending form from the newest end
    expectRange("000001", 95, Null<int64_t>(), 95, 5);
    expectRange("000001", 60, 61, 60, 1);
}

TEST_F(KDataDriverTest, DateReads) {
    struct Case {
        const char* what;
        Datetime start, end;
        size_t first, n;
    } cases[] = {
        {"open end", at(kDay0 + 5 * 86400), Datetime(), 5, 10},
        {"bounded", at(kDay0 + 2 * 86400), at(kDay0 + 4 * 86400), 2, 2},
        {"before 1970, open", Datetime(19600101), Datetime(), 0, 15},
        {"before 1970 to a bound", Datetime(19600101), at(kDay0 + 3 * 86400), 0, 3},
        {"end after the DateTime range", Datetime(20200101), Datetime(22000101), 0, 15},
        {"end before 1970", Datetime(19500101), Datetime(19600101), 0, 0},
        {"end on the minimum", Datetime(19500101), ClickHouseConstants::CLICKHOUSE_MIN_DATE, 0, 0},
        {"start after end", at(kDay0 + 4 * 86400), at(kDay0 + 2 * 86400), 0, 0},
        {"null start", Datetime(), Datetime(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = m_driver->_getKRecordList("SH", "600000", KQuery::DAY, c.start, c.end);
        ASSERT_EQ(list.size(), c.n);
        if (c.n) {
            EXPECT_EQ(list.front().datetime, at(kDay0 + uint32_t(c.first) * 86400));
        }
    }
    auto viaQuery = m_driver->getKRecordList("SH", "600000", KQuery(Datetime(20200103), Datetime(20200105)));
    EXPECT_EQ(viaQuery.size(), 2u);
}

TEST_F(KDataDriverTest, IndexRangeByDate) {
    size_t s = 99, e = 99;
    EXPECT_TRUE(m_driver->getIndexRangeByDate("SH", "600000", KQuery(Datetime(20200103), Datetime(20200106)), s, e));
    EXPECT_EQ(s, 2u);
    EXPECT_EQ(e, 5u);
    // Dates outside what DateTime holds are clamped: the whole history.
    EXPECT_TRUE(m_driver->getIndexRangeByDate("SH", "600000", KQuery(Datetime(19600101), Datetime(22000101)), s, e));
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 15u);
    EXPECT_TRUE(m_driver->getIndexRangeByDate("SH", "600000", KQuery(Datetime(20200110)), s, e));
    EXPECT_EQ(s, 9u);
    EXPECT_EQ(e, 15u);
    EXPECT_TRUE(m_driver->getIndexRangeByDate("SH", "600000", KQuery(Datetime(19500101), Datetime(19600101)), s, e));
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);

    standin::LogCapture log;
    s = e = 7;
    EXPECT_FALSE(m_driver->getIndexRangeByDate("SH", "600000", KQuery(0, 10), s, e));
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(log.count(spdlog::level::err, "queryType must be  KQuery::DATE "), 1u);
    EXPECT_FALSE(m_driver->getIndexRangeByDate("SH", "600000", KQuery(Datetime(20200106), Datetime(20200103)), s, e));
}

TEST_F(KDataDriverTest, InvalidKeysThrowEvenWithoutServer) {
    ClickHouseKDataDriver uninitialised;
    for (KDataDriver* d : {static_cast<KDataDriver*>(m_driver.get()), static_cast<KDataDriver*>(&uninitialised)}) {
        size_t s, e;
        EXPECT_THROW(d->getCount("SHANG", "600000", KQuery::DAY), zel::exception);
        EXPECT_THROW(d->getCount("SH", "60'0000", KQuery::DAY), zel::exception);
        EXPECT_THROW(d->getIndexRangeByDate("", "600000", KQuery(Datetime(20200101)), s, e), zel::exception);
        EXPECT_THROW(d->getKRecordList("SH", "x or 1=1", KQuery()), zel::exception);
        EXPECT_THROW(d->getTimeLineList("S'H", "600000", KQuery()), zel::exception);
        EXPECT_THROW(d->getTransList("SH", "", KQuery()), zel::exception);
    }
}

TEST_F(KDataDriverTest, InitAndClone) {
    EXPECT_THROW(m_driver->_init(), zel::exception);
    EXPECT_EQ(m_driver->getCount("SH", "600000", KQuery::DAY), 15u);  // first connection kept

    auto clone = m_driver->_clone();
    EXPECT_TRUE(clone->getParameter().empty());
    EXPECT_EQ(clone->getCount("SH", "600000", KQuery::DAY), 0u);  // no connection yet
    auto initialised = m_driver->clone();
    EXPECT_EQ(initialised->getCount("SH", "600000", KQuery::DAY), 15u);

    ClickHouseKDataDriver defaults;
    Parameter none;
    none.set<std::string>("port", "1");  // nothing listens there: _init fails, keys are set
    EXPECT_THROW(defaults.init(none), std::exception);
    for (const char* key : {"host", "usr", "pwd", "db", "port"}) {
        EXPECT_TRUE(defaults.getParameter().have(key)) << key;
    }
    EXPECT_EQ(defaults.getParameter().get<std::string>("db"), "zel_data");

    Parameter p = driverParam(ms_db);
    p.set<std::string>("port", "90x1");
    EXPECT_THROW(ClickHouseKDataDriver().init(p), boost::bad_lexical_cast);
    Parameter q = driverParam(ms_db);
    q.m_params["port"] = boost::any(9000);
    EXPECT_THROW(ClickHouseKDataDriver().init(q), std::runtime_error);
}

TEST_F(KDataDriverTest, TimeLinesAndTransactions) {
    auto tl = m_driver->getTimeLineList("SH", "600000", KQuery(-10));
    ASSERT_EQ(tl.size(), 10u);
    EXPECT_EQ(tl[0], TimeLineRecord(at(kDay0 + 90 * 60), 10.59, 390));
    EXPECT_EQ(m_driver->getTimeLineList("SH", "600000", KQuery(0, Null<int64_t>())).size(), 100u);
    EXPECT_EQ(m_driver->getTimeLineList("SH", "600000", KQuery(600, 1000)).size(), 0u);
    EXPECT_EQ(m_driver->getTimeLineList("SH", "600000", KQuery(0, -200)).size(), 0u);
    EXPECT_EQ(m_driver->getTimeLineList("SH", "600000", KQuery(49, 51)).front().datetime, at(kDay0 + 49 * 60));
    EXPECT_EQ(m_driver->getTimeLineList("SH", "600000", KQuery(50, 52)).front().datetime, at(kDay0 + 50 * 60));

    auto tr = m_driver->getTransList("SH", "600000", KQuery(at(kDay0), at(kDay0 + 3 * 60)));
    ASSERT_EQ(tr.size(), 3u);
    EXPECT_EQ(tr[1], TransRecord(at(kDay0 + 60), 10.501, 301, 1));
    EXPECT_EQ(m_driver->getTransList("SH", "600000", KQuery(Datetime(19600101))).size(), 100u);
    EXPECT_EQ(m_driver->getTimeLineList("SH", "600000", KQuery(Datetime(19600101), Datetime(22000101))).size(), 100u);
    EXPECT_EQ(m_driver->getTimeLineList("SH", "600000", KQuery(Datetime(19500101), Datetime(19600101))).size(), 0u);

    // As K-line records: close the price, volume unscaled, open the direction for trades.
    auto tlBars = m_driver->getKRecordList("SH", "600000", KQuery(0, 2, KQuery::TIMELINE));
    ASSERT_EQ(tlBars.size(), 2u);
    EXPECT_EQ(tlBars[1], KRecord(at(kDay0 + 60), 0, 0, 0, 10.501, 0, 301));
    auto trBars = m_driver->getKRecordList("SH", "600000", KQuery(-1, Null<int64_t>(), KQuery::TRANS));
    ASSERT_EQ(trBars.size(), 1u);
    EXPECT_EQ(trBars[0], KRecord(at(kDay0 + 99 * 60), 0, 0, 0, 10.599, 0, 399));
    auto trDate = m_driver->getKRecordList("SH", "600000", KQuery(at(kDay0 + 60), at(kDay0 + 120), KQuery::TRANS));
    ASSERT_EQ(trDate.size(), 1u);
    EXPECT_EQ(trDate[0], KRecord(at(kDay0 + 60), 1, 0, 0, 10.501, 0, 301));

    standin::LogCapture log;
    EXPECT_TRUE(m_driver->getTimeLineList("SH", "600000", KQuery(KQuery::INVALID)).empty());
    EXPECT_EQ(log.count(spdlog::level::err, "Invalid queryType! SH600000"), 1u);
}

TEST_F(KDataDriverTest, ReaderFailuresAreLoggedWithTheReaderName) {
    // A second database whose timeline has a price column of another type.
    const std::string db = ms_db + "_bad";
    ms_conn->execute(clickhouse::Query("DROP DATABASE IF EXISTS " + db));
    ms_conn->execute(clickhouse::Query("CREATE DATABASE " + db));
    ms_conn->execute(clickhouse::Query("CREATE TABLE " + db +
                                       ".timeline (market String, code String, date DateTime, price Float64, vol "
                                       "UInt32) ENGINE = MergeTree ORDER BY (market, code, date)"));
    ms_conn->execute(clickhouse::Query("INSERT INTO " + db + ".timeline VALUES ('SH', '600000', 1577836800, 1.5, 2)"));
    ClickHouseKDataDriver bad;
    ASSERT_TRUE(bad.init(driverParam(db)));
    standin::LogCapture log;
    EXPECT_TRUE(bad.getTimeLineList("SH", "600000", KQuery(0)).empty());
    EXPECT_EQ(log.count(spdlog::level::err, "Failed _getTimeLineListByIndex SH600000"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "ZEL_ASSERT(price)"), 1u);
    EXPECT_TRUE(bad.getTransList("SH", "600000", KQuery(Datetime(20200101))).empty());
    EXPECT_EQ(log.count(spdlog::level::err, "Failed _getTransListByDate SH600000"), 1u);
    ms_conn->execute(clickhouse::Query("DROP DATABASE " + db));
}

// Load of every stock: many stocks, rows of one stock across blocks, and the stop flag.
class LoadAllTest : public KDataDriverTest {
protected:
    static constexpr size_t kStocks = 400;
    static constexpr size_t kBars = 1250;
    static constexpr size_t kLongRun = 45000;  // day bars that still fit a DateTime
    static constexpr uint32_t kMinutes = 200000;

    static void SetUpTestSuite() {
        KDataDriverTest::SetUpTestSuite();
        std::vector<BarRow> rows;
        for (size_t s = 0; s < kStocks; s++) {
            auto bars = dayBars("SZ", fmt::format("{:06}", 300000 + s), kBars);
            rows.insert(rows.end(), bars.begin(), bars.end());
        }
        // One stock longer than a server block, so its rows arrive in several blocks.
        auto longRun = dayBars("SH", "688000", kLongRun, 100000000);
        rows.insert(rows.end(), longRun.begin(), longRun.end());
        insertBars(*ms_conn, ms_db + ".week_k", rows);
        // A stock whose minute bars fill several server blocks.
        std::vector<BarRow> minutes;
        for (uint32_t i = 0; i < kMinutes; i++) {
            minutes.push_back({"SH", "688001", kDay0 + i * 60, 10000 + i, 11000, 9000, 10500, 1000000, 5000});
        }
        insertBars(*ms_conn, ms_db + ".min_k", minutes);
    }

    // The first stored day of a stock at or after start.
    static uint32_t firstDayFrom(const std::string& key, const Datetime& start) {
        const uint32_t first = key == "SH688000" ? 100000000 : kDay0;
        const int64_t from = start.timestampUTC() / 1000000;
        return from <= first ? first : first + uint32_t((from - first + 86399) / 86400) * 86400;
    }

    static size_t rowsFrom(const std::string& key, const Datetime& start) {
        const uint32_t first = key == "SH688000" ? 100000000 : kDay0;
        return (key == "SH688000" ? kLongRun : kBars) - (firstDayFrom(key, start) - first) / 86400;
    }

    // Every entry holds the stock's first rows from start, consecutive and in date order.
    static void expectInOrderPrefixes(const std::unordered_map<std::string, KRecordList>& map, const Datetime& start) {
        for (const auto& [key, list] : map) {
            const uint32_t first = firstDayFrom(key, start);
            for (size_t i = 0; i < list.size(); i++) {
                ASSERT_EQ(list[i].datetime, at(first + uint32_t(i) * 86400)) << key << " row " << i;
            }
        }
    }

    // A driver whose connection goes through the relay.
    static std::unique_ptr<ClickHouseKDataDriver> relayedDriver(const CuttingRelay& relay) {
        Parameter p = driverParam(ms_db);
        p.set<std::string>("port", std::to_string(relay.port()));
        auto driver = std::make_unique<ClickHouseKDataDriver>();
        EXPECT_TRUE(driver->init(p));
        return driver;
    }

    // Starts the load of every stock's week bars from start through the relay, which holds the
    // server's answer back once its first megabytes have passed: more than the first block of
    // rows (65536 rows, some 3 MB), far less than the whole answer (some 25 MB). Returns once
    // the relay holds, the server blocked in the middle of its answer, or once the load is over.
    static std::future<std::unordered_map<std::string, KRecordList>> heldLoad(CuttingRelay& relay,
                                                                              ClickHouseKDataDriver& driver,
                                                                              const Datetime& start,
                                                                              const std::atomic<bool>& stop) {
        relay.holdAfter(4 << 20);
        auto load = std::async(std::launch::async,
                               [&driver, start, &stop] { return driver.getAllKRecordList(KQuery::WEEK, start, stop); });
        while (!relay.holding() && load.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        return load;
    }

    // Lets a held answer go on however the test ends, before the load is waited for.
    struct LetGo {
        CuttingRelay& relay;
        ~LetGo() { relay.pass(); }
    };

    // The server's id of the running load from start; each test loads from a start of its own,
    // so parallel test processes do not see each other's load.
    static std::string runningLoad(const Datetime& start) {
        std::string id;
        ClickHouseConnect(serverParam("default"))
            .select(fmt::format("select query_id from system.processes where query like 'select toString(market)% "
                                "from week_k where date>={} %'",
                                start.timestampUTC() / 1000000),
                    [&](const clickhouse::Block& b) {
                        if (b.GetRowCount())
                            id = std::string(b[0]->As<clickhouse::ColumnString>()->At(0));
                    });
        return id;
    }
};

TEST_F(LoadAllTest, EveryStockInOrder) {
    std::atomic<bool> stop{false};
    auto all = m_driver->getAllKRecordList(KQuery::WEEK, Datetime(19000101), stop);
    ASSERT_EQ(all.size(), kStocks + 1);
    EXPECT_EQ(all.at("SH688000").size(), kLongRun);
    EXPECT_EQ(all.at("SZ300007").size(), kBars);
    EXPECT_EQ(all.at("SZ300007")[3], KRecord(at(kDay0 + 3 * 86400), 10.003, 10.503, 9.503, 10.103, 100.0003, 5.003));
    expectInOrderPrefixes(all, Datetime(19000101));

    auto later = m_driver->getAllKRecordList(KQuery::DAY, at(kDay0 + 10 * 86400), stop);
    EXPECT_EQ(later.at("SH600000").size(), 5u);
    EXPECT_EQ(later.at("SZ000001").size(), 90u);

    auto tl = m_driver->getAllKRecordList(KQuery::TIMELINE, Datetime(20200101), stop);
    ASSERT_EQ(tl.at("SH600000").size(), 100u);
    EXPECT_EQ(tl.at("SH600000")[1], KRecord(at(kDay0 + 60), 0, 0, 0, 10.501, 0, 301));
    auto tr = m_driver->getAllKRecordList(KQuery::TRANS, Datetime(20200101), stop);
    EXPECT_EQ(tr.at("SH600000")[1], KRecord(at(kDay0 + 60), 1, 0, 0, 10.501, 0, 301));

    standin::LogCapture log;
    EXPECT_TRUE(m_driver->getAllKRecordList("BAD-TYPE", Datetime(20200101), stop).empty());
    EXPECT_EQ(log.count(spdlog::level::err, "fetch data error! "), 1u);
    EXPECT_TRUE(m_driver->getAllKRecordList(KQuery::DAY, Datetime(), stop).empty());
}

TEST_F(LoadAllTest, StopFlagBeforeAndDuring) {
    std::atomic<bool> stop{true};
    EXPECT_TRUE(m_driver->getAllKRecordList(KQuery::WEEK, Datetime(20000101), stop).empty());

    // The flag is set while the answer is held half way: the rest arrives but is not converted.
    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    auto driver = relayedDriver(relay);
    stop = false;
    const uint64_t connections = relay.accepted();
    auto load = heldLoad(relay, *driver, Datetime(20000101), stop);
    const bool held = relay.holding();
    stop = true;
    relay.pass();
    auto part = load.get();
    ASSERT_TRUE(held) << "the whole answer passed the relay";
    size_t rows = 0;
    for (const auto& [key, list] : part)
        rows += list.size();
    EXPECT_LT(rows, kStocks * kBars + kLongRun);
    expectInOrderPrefixes(part, Datetime(20000101));
    // The statement ran to its end, and the connection is still good for the next one.
    EXPECT_EQ(driver->getCount("SH", "600000", KQuery::DAY), 15u);
    EXPECT_EQ(relay.accepted(), connections);
}

TEST_F(LoadAllTest, RetriedLoadHoldsEveryRowOnce) {
    // The statement is killed on the server while it streams; the connection reconnects and
    // runs it again, and the rows of the first attempt must not stay in the map. The relay holds
    // the answer half way so that the kill lands inside it: a statement that this server kills
    // before its first block ends as an empty answer, as if the table were empty, not as an error.
    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    auto driver = relayedDriver(relay);
    std::atomic<bool> stop{false};
    const Datetime start(20000102);
    const uint64_t connections = relay.accepted();
    auto load = heldLoad(relay, *driver, start, stop);
    std::string killed;
    {
        LetGo letGo{relay};
        ASSERT_TRUE(relay.holding()) << "the whole answer passed the relay";
        killed = runningLoad(start);
        ASSERT_FALSE(killed.empty());
        ClickHouseConnect(serverParam("default"))
            .execute(clickhouse::Query("KILL QUERY WHERE query_id = '" + killed + "' ASYNC"));
    }
    auto all = load.get();
    EXPECT_EQ(relay.accepted(), connections + 1) << "the load was not run again";
    ASSERT_EQ(all.size(), kStocks + 1);
    for (const auto& [key, list] : all) {
        ASSERT_EQ(list.size(), rowsFrom(key, start)) << key;
    }
    expectInOrderPrefixes(all, start);
}

TEST_F(LoadAllTest, AReadCutShortAfterItsRetryAnswersNothing) {
    // The server goes away mid-read and is still away at the reconnect: a part of the rows
    // must not pass for the whole answer.
    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    Parameter p = driverParam(ms_db);
    p.set<std::string>("port", std::to_string(relay.port()));
    std::atomic<bool> stop{false};
    struct Case {
        const char* name;
        std::function<size_t(ClickHouseKDataDriver&)> read;
        size_t whole;
        const char* logged;
    };
    const Case cases[] = {
        {"index form",
         [](ClickHouseKDataDriver& d) {
             return d.getKRecordList("SH", "688001", KQuery(0, Null<int64_t>(), KQuery::MIN)).size();
         },
         kMinutes, "Failed _getKRecordList SH688001 MIN"},
        {"date form",
         [](ClickHouseKDataDriver& d) {
             return d.getKRecordList("SH", "688001", KQuery(Datetime(19000101), Datetime(), KQuery::MIN)).size();
         },
         kMinutes, "Failed _getKRecordList SH688001 MIN"},
        {"load of every stock",
         [&](ClickHouseKDataDriver& d) {
             size_t rows = 0;
             for (const auto& [key, list] : d.getAllKRecordList(KQuery::WEEK, Datetime(19000101), stop)) {
                 rows += list.size();
             }
             return rows;
         },
         kStocks * kBars + kLongRun, "fetch data error! "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay.pass();
        ClickHouseKDataDriver driver;
        ASSERT_TRUE(driver.init(p));
        relay.cutAfter(UINT64_MAX);
        ASSERT_EQ(c.read(driver), c.whole);
        const uint64_t bytes = relay.served();
        relay.cutAfter(bytes / 2);
        standin::LogCapture log;
        EXPECT_EQ(c.read(driver), 0u);
        EXPECT_EQ(log.count(spdlog::level::err, c.logged), 1u);
    }
}

TEST_F(KDataDriverTest, AHungServerEndsAReadAtTheReceiveTimeOut) {
    // The server stops answering (as under SIGSTOP) but keeps its connections open. With
    // "recv_timeout" set, a read must not wait for it.
    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    Parameter p = driverParam(ms_db);
    p.set<std::string>("port", std::to_string(relay.port()));
    p.set<int>("recv_timeout", 1500);

    ClickHouseKDataDriver driver;
    ASSERT_TRUE(driver.init(p));
    relay.hold();
    standin::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] {
        return driver.getKRecordList("SH", "600000", KQuery(0, Null<int64_t>(), KQuery::DAY)).size();
    });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        relay.pass();  // let a read that waits for ever end, so that the test fails instead
    }
    const size_t rows = read.get();
    const auto readTook = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(rows, 0u);
    // The time-out, then the reconnect (the path _init takes) times out on the server's hello,
    // waits the client's retry pause and times out once more.
    EXPECT_LT(readTook, std::chrono::seconds(15));
    EXPECT_EQ(log.count(spdlog::level::err, "Failed _getKRecordList SH600000 DAY"), 1u);
}

}  // namespace
