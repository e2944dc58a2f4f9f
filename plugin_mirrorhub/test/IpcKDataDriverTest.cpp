/*
 * Tests IpcKDataDriver. It answers K-data queries from the session's mapped segment first, then
 * from the server or from a local driver taken from a KDataDriverConnectPool, in an order that
 * depends on the call. FakeLocalDriver plays the local driver and counts its calls. The segment,
 * server and local bars are built from different base values, so each answer shows where it came
 * from. The fixture's ScriptedServer answers every K-data command from a fixed script and
 * announces the segment the test sets. `connect()` returns a connector whose session maps that
 * segment, with server counts cleared so only the driver's traffic is counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/IpcKDataDriver.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "plugin_mirrorhub/test/ClientTestSupport.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::clienttest {
namespace {

using ipc::Cmd;
using ipc::IpcConnector;
using ipc::IpcKDataDriver;
using ipc::RetCode;
using spdlog::level::err;
using spdlog::level::warn;
using standin::LogCapture;

// Compares bit patterns rather than using ==, so it also tells 0.0 from -0.0. Tests use it where a
// price must come from one exact arithmetic path.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Atomic call counters, one per local-driver method. They are shared by the fake and every clone
// the pool makes, so calls through any connection add up in one place.
struct LocalCalls {
    std::atomic<int> count{0}, range{0}, list{0}, timeline{0}, trans{0};
    int total() const { return count + range + list + timeline + trans; }
};

// The process's own driver: fixed answers that differ from the segment's and
// the server's, and a count of every call.
class FakeLocalDriver : public KDataDriver {
public:
    FakeLocalDriver(std::shared_ptr<LocalCalls> calls, KRecordList bars, TimeLineList timeline)
        : KDataDriver("fake"), m_calls(std::move(calls)), m_bars(std::move(bars)), m_timeline(std::move(timeline)) {}

    std::shared_ptr<KDataDriver> _clone() override {
        // Passes the same counters on, so a pool clone reports into the test's LocalCalls.
        return std::make_shared<FakeLocalDriver>(m_calls, m_bars, m_timeline);
    }
    size_t getCount(const std::string&, const std::string&, const KQuery::KType&) override {
        ++m_calls->count;
        // With the three local bars this gives 1003, a number neither the segment nor the server
        // can give.
        return 1000 + m_bars.size();
    }
    bool getIndexRangeByDate(const std::string&, const std::string&, const KQuery&, size_t& start,
                             size_t& end) override {
        ++m_calls->range;
        // A fixed range of 100..101, so a test can see the local driver answered.
        start = 100;
        end = 101;
        return true;
    }
    KRecordList getKRecordList(const std::string&, const std::string&, const KQuery&) override {
        ++m_calls->list;
        return m_bars;
    }
    TimeLineList getTimeLineList(const std::string&, const std::string&, const KQuery&) override {
        ++m_calls->timeline;
        return m_timeline;
    }
    TransList getTransList(const std::string&, const std::string&, const KQuery&) override {
        ++m_calls->trans;
        return {};
    }

private:
    std::shared_ptr<LocalCalls> m_calls;
    KRecordList m_bars;
    TimeLineList m_timeline;
};

// A prototype whose clone is null. A pool built on it must act as if there were no local driver.
class NoCloneDriver : public KDataDriver {
public:
    NoCloneDriver() : KDataDriver("none") {}
    std::shared_ptr<KDataDriver> _clone() override { return nullptr; }
};

// 0 answers, 1 cut bodies, 2 a record whose date-time number the host rejects.
enum class Replies { good, cut, badDate };

class IpcKDataDriverTest : public ClientFixture {
protected:
    // The bar sets start from 10, 20 and 30, which marks the segment, server and local answers
    // apart. SH600000 is added as type 1, a type whose prices are never scaled.
    void SetUp() override {
        ClientFixture::SetUp();
        m_segmentBars = makeBars(5, 10.0);
        m_serverBars = makeBars(4, 20.0);
        m_localBars = makeBars(3, 30.0);
        m_calls = std::make_shared<LocalCalls>();
        m_pool = std::make_shared<KDataDriverConnectPool>(std::make_shared<FakeLocalDriver>(
            m_calls, m_localBars, TimeLineList{TimeLineRecord(Datetime(2020, 1, 2, 9, 31), 0.01, 5)}));
        StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "plain", 1));
        m_server.setAddr(m_addr);
        // Every command goes to `answer()`, so changes to the fixture's data reach the running
        // server.
        m_server.setScript([this](Cmd cmd, Bytes&& body, RetCode&) { return answer(cmd, std::move(body)); });
        m_server.start();
    }

    // The server's threads read what the test thread sets: under a lock, as
    // the transport's own synchronisation is not visible to the sanitizer.
    void setServerBars(KRecordList bars) {
        std::lock_guard lock(m_dataMutex);
        m_serverBars = std::move(bars);
    }
    void announceSegment(const std::string& name) {
        std::lock_guard lock(m_dataMutex);
        m_announced = name;
    }
    Bytes shmInfo() {
        std::lock_guard lock(m_dataMutex);
        // Epoch 1 for a named segment, 0 when no name is set. No base information is ever
        // announced.
        return shmInfoBody(m_announced.empty() ? 0 : 1, m_announced, 0, "");
    }

    Bytes answer(Cmd cmd, Bytes&& body) {
        if (cmd == Cmd::getShmCacheInfo) {
            // Answered before taking the lock, because `shmInfo()` locks the same non-recursive
            // mutex itself. Its body is also no KDataRequest.
            return shmInfo();
        }
        std::lock_guard lock(m_dataMutex);
        ipc::Reader rd(body.data(), body.size());
        const ipc::KDataRequest req = ipc::decodeKDataRequest(rd);
        ipc::Encoder en;
        switch (cmd) {
            case Cmd::getCount:
                // The count is 2000 plus the length of the K type string: 2003 for "DAY" and 2004
                // for "MIN5".
                ipc::encodeCountReply(en, 2000 + req.query.kType().size());
                break;
            case Cmd::getIndexRangeByDate:
                // Found is false but the range is filled in, so the driver must return false and
                // still set start 3 and end 4.
                ipc::encodeIndexRangeReply(en, ipc::IndexRangeReply{false, 3, 4});
                break;
            case Cmd::getKRecordList:
                ipc::encodeKRecordList(en, m_serverBars);
                break;
            case Cmd::getTimeLineList:
                ipc::encodeTimeLineList(en, {TimeLineRecord(Datetime(2020, 1, 2, 9, 31), 0.01, 7)});
                break;
            case Cmd::getTransList:
                ipc::encodeTransList(en, {TransRecord(Datetime(2020, 1, 2, 9, 31), 0.01, 7, 1)});
                break;
            // Other commands get an empty body.
            default:
                break;
        }
        Bytes out = en.release();
        if (m_replies == Replies::cut && !out.empty()) {
            // Drops the last byte of any non-empty reply, so every decoder runs out of input.
            out.resize(out.size() - 1);
        } else if (m_replies == Replies::badDate &&
                   (cmd == Cmd::getKRecordList || cmd == Cmd::getTimeLineList || cmd == Cmd::getTransList)) {
            // The first record's date-time number (after the u64 count) names month 13.
            const uint64_t bad = 202013450000ULL;
            // Overwrites the first record's date-time number with the value from the comment
            // above; the first 8 bytes are the u64 count.
            std::memcpy(out.data() + 8, &bad, sizeof bad);
        }
        return out;
    }

    // A connector to the scripted server whose session maps the segment that
    // the server announces (none for an empty name).
    std::shared_ptr<IpcConnector> connect(const std::string& kdataName) {
        announceSegment(kdataName);
        auto connector = std::make_shared<IpcConnector>(m_addr);
        connector->mapSessionShm();
        // Clears the getShmCacheInfo query the mapping made, so totals count only the driver's
        // requests.
        m_server.resetCounts();
        return connector;
    }

    std::string dayAndTimelineSegment(double timelineClose = 0.01) {
        KRecordList timeline{KRecord(Datetime(2020, 1, 2, 9, 31), 1, 1, 1, timelineClose, 1, 1)};
        // DAY holds SH600000 with the five segment bars and SH600001 with none. TIMELINE holds
        // SH600000 and SH600003 to SH600005, each with one record whose open is 1 and whose close
        // is the given value. TRANS holds SH600003 only.
        return buildKData(1, {{"DAY", {{"SH600000", m_segmentBars, 0}, {"SH600001", {}, 4}}},
                              {"TIMELINE",
                               {{"SH600000", timeline, 0},
                                {"SH600003", timeline, 0},
                                {"SH600004", timeline, 0},
                                {"SH600005", timeline, 0}}},
                              {"TRANS", {{"SH600003", timeline, 0}}}});
    }

    ScriptedServer m_server;
    // Atomic because the server threads read it while the tests switch modes.
    std::atomic<Replies> m_replies{Replies::good};
    std::mutex m_dataMutex;
    std::string m_announced;
    KRecordList m_segmentBars, m_serverBars, m_localBars;
    std::shared_ptr<LocalCalls> m_calls;
    std::shared_ptr<KDataDriverConnectPool> m_pool;
};

const KQuery kAll(0, Null<int64_t>(), KQuery::DAY);
const KQuery kByDate(Datetime(2020, 1, 3), Datetime(2020, 1, 5), KQuery::DAY);
// A date range in which no bar falls, according to the tests that use it.
const KQuery kNoDates(Datetime(2021, 1, 1), Datetime(2021, 2, 1), KQuery::DAY);

TEST_F(IpcKDataDriverTest, ASegmentHitAsksNobody) {
    auto connector = connect(dayAndTimelineSegment());
    IpcKDataDriver driver(connector, m_pool);
    LogCapture logs;
    // All five answers come from the segment: count 5, range 1..3 for the dates, and the full or
    // sliced list.
    EXPECT_EQ(driver.getCount("SH", "600000", KQuery::DAY), 5u);
    size_t start = 99, end = 99;
    EXPECT_TRUE(driver.getIndexRangeByDate("SH", "600000", kByDate, start, end));
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(end, 3u);
    EXPECT_EQ(driver.getKRecordList("SH", "600000", kAll), m_segmentBars);
    EXPECT_EQ(driver.getKRecordList("SH", "600000", KQuery(1, 3)),
              KRecordList(m_segmentBars.begin() + 1, m_segmentBars.begin() + 3));
    KRecordView view;
    // Asked for 10 records from index 2 of five, the view holds 3, clipped to what the segment
    // has.
    ASSERT_TRUE(driver.tryGetKRecordView("SH", "600000", KQuery::DAY, 2, 10, view));
    EXPECT_EQ(view.count, 3u);
    EXPECT_EQ(view.data[0], m_segmentBars[2]);
    EXPECT_EQ(m_server.total(), 0u);
    EXPECT_EQ(m_calls->total(), 0);
    EXPECT_EQ(logs.records().size(), 0u);
}

TEST_F(IpcKDataDriverTest, AStockHeldWithNoRecordInTheDatesIsAFinalMiss) {
    auto connector = connect(dayAndTimelineSegment());
    IpcKDataDriver driver(connector, m_pool);
    size_t start = 99, end = 99;
    // The segment holds the stock but no bar in these dates. That is a final miss, with false and
    // 0..0, and neither the server nor the local driver is asked.
    EXPECT_FALSE(driver.getIndexRangeByDate("SH", "600000", kNoDates, start, end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0u);
    // The segment answers index-range questions for date queries only; an index
    // query of a held stock takes the same branch.
    start = end = 99;
    EXPECT_FALSE(driver.getIndexRangeByDate("SH", "600000", KQuery(0, 2), start, end));
    EXPECT_EQ(start + end, 0u);
    EXPECT_TRUE(driver.getKRecordList("SH", "600000", kNoDates).empty());
    EXPECT_EQ(m_server.total(), 0u);
    EXPECT_EQ(m_calls->total(), 0);
}

TEST_F(IpcKDataDriverTest, ASegmentWithoutTheKTypeGoesToTheLocalDriverOrTheServer) {
    auto connector = connect(dayAndTimelineSegment());
    const KQuery min5(0, Null<int64_t>(), KQuery::MIN5);
    {
        IpcKDataDriver driver(connector, m_pool);
        LogCapture logs;
        // The segment has no MIN5, so the local driver answers first: 1003, start 100 and the
        // local bars, three local calls in all.
        EXPECT_EQ(driver.getCount("SH", "600000", KQuery::MIN5), 1003u);
        size_t start = 0, end = 0;
        EXPECT_TRUE(
            driver.getIndexRangeByDate("SH", "600000", KQuery(Datetime(2020, 1, 1), Datetime(), "MIN5"), start, end));
        EXPECT_EQ(start, 100u);
        EXPECT_EQ(driver.getKRecordList("SH", "600000", min5), m_localBars);
        EXPECT_EQ(m_server.total(), 0u);
        EXPECT_EQ(m_calls->total(), 3);
        EXPECT_EQ(logs.count(warn, ""), 0u);
    }
    {
        IpcKDataDriver driver(connector, nullptr);
        // Without a pool the server answers: 2004 is 2000 plus the four letters of "MIN5".
        EXPECT_EQ(driver.getCount("SH", "600000", KQuery::MIN5), 2004u);
        EXPECT_EQ(driver.getKRecordList("SH", "600000", min5), m_serverBars);
        EXPECT_EQ(m_server.count(Cmd::getCount), 1u);
        EXPECT_EQ(m_server.count(Cmd::getKRecordList), 1u);
    }
}

TEST_F(IpcKDataDriverTest, WithoutASegmentTheServerComesBeforeTheLocalDriver) {
    auto connector = connect("");
    ASSERT_NE(connector->session(), nullptr);
    IpcKDataDriver driver(connector, m_pool);
    LogCapture logs;
    // getCount sends an index query over the whole upper-cased K type.
    EXPECT_EQ(driver.getCount("SH", "600000", "day"), 2003u);
    size_t start = 0, end = 0;
    EXPECT_FALSE(driver.getIndexRangeByDate("SH", "600000", kByDate, start, end));  // found 0, range assigned
    EXPECT_EQ(start, 3u);
    EXPECT_EQ(end, 4u);
    EXPECT_EQ(driver.getKRecordList("SH", "600000", kAll), m_serverBars);
    EXPECT_EQ(m_calls->total(), 0);
    EXPECT_EQ(logs.records().size(), 0u);
    KRecordView view;
    // Views come only from a mapped segment, so only the three earlier calls reached the server.
    EXPECT_FALSE(driver.tryGetKRecordView("SH", "600000", KQuery::DAY, 0, 5, view));  // never the server
    EXPECT_EQ(m_server.total(), 3u);
}

TEST_F(IpcKDataDriverTest, AServerThatIsGoneFallsBackToTheLocalDriver) {
    // The server stops before the connector is built, so the connector never connects and every
    // request fails.
    m_server.stop();
    auto connector = std::make_shared<IpcConnector>(m_addr);
    for (auto pool : {m_pool, std::shared_ptr<KDataDriverConnectPool>()}) {
        SCOPED_TRACE(pool ? "local pool" : "no local pool");
        IpcKDataDriver driver(connector, pool);
        LogCapture logs;
        size_t start = 0, end = 0;
        // Without a pool the fallback gives 0, false and an empty list, after the same warning as
        // with a pool.
        EXPECT_EQ(driver.getCount("SH", "600000", KQuery::DAY), pool ? 1003u : 0u);
        EXPECT_EQ(driver.getIndexRangeByDate("SH", "600000", kByDate, start, end), pool != nullptr);
        EXPECT_EQ(driver.getKRecordList("SH", "600000", kAll), pool ? m_localBars : KRecordList());
        EXPECT_EQ(logs.count(warn, "Fallback to local driver: getCount"), 1u);
        EXPECT_EQ(logs.count(warn, "Fallback to local driver: getIndexRangeByDate"), 1u);
        EXPECT_EQ(logs.count(warn, "Fallback to local driver: getKRecordList"), 1u);
        // A connector that never connected fails without logging errors, so only the fallback
        // warnings appear.
        EXPECT_EQ(logs.count(err, ""), 0u);
    }
    // No connector at all counts as a failed request; a pool whose prototype
    // gives no clone as no local driver.
    IpcKDataDriver orphan(nullptr, std::make_shared<KDataDriverConnectPool>(std::make_shared<NoCloneDriver>()));
    LogCapture logs;
    EXPECT_TRUE(orphan.getKRecordList("SH", "600000", kAll).empty());
    EXPECT_EQ(orphan.getCount("SH", "600000", KQuery::DAY), 0u);
    EXPECT_EQ(logs.count(warn, "Fallback to local driver"), 2u);
}

TEST_F(IpcKDataDriverTest, UndecodableRepliesLogTheDecodeErrorThenFallBack) {
    auto connector = connect("");
    // Cut replies break every decoder, and bad dates break only the list decoders, so count and
    // range are checked for cut replies alone.
    for (Replies mode : {Replies::cut, Replies::badDate}) {
        m_replies = mode;
        IpcKDataDriver withPool(connector, m_pool);
        LogCapture logs;
        size_t start = 0, end = 0;
        if (mode == Replies::cut) {
            // After the count decode error the local driver's 1003 is returned.
            EXPECT_EQ(withPool.getCount("SH", "600000", KQuery::DAY), 1003u);
            EXPECT_TRUE(withPool.getIndexRangeByDate("SH", "600000", kByDate, start, end));
            EXPECT_EQ(logs.count(err, "Failed decode kdata count from ipc server!"), 1u);
            EXPECT_EQ(logs.count(err, "Failed decode kdata index range from ipc server!"), 1u);
        }
        EXPECT_EQ(withPool.getKRecordList("SH", "600000", kAll), m_localBars);
        EXPECT_EQ(logs.count(err, "Failed decode krecord list from ipc server!"), 1u);
        EXPECT_EQ(logs.count(warn, "Fallback to local driver: getKRecordList"), 1u);

        // Time lines and transactions without a local pool: the decode error,
        // then the warning and an empty list.
        IpcKDataDriver noPool(connector, nullptr);
        EXPECT_TRUE(noPool.getTimeLineList("SH", "600000", kAll).empty());
        EXPECT_TRUE(noPool.getTransList("SH", "600000", kAll).empty());
        EXPECT_EQ(logs.count(err, "Failed decode timeline list from ipc server!"), 1u);
        EXPECT_EQ(logs.count(warn, "Failed get timeline list from local driver and ipc server!"), 1u);
        EXPECT_EQ(logs.count(err, "Failed decode trans list from ipc server!"), 1u);
        EXPECT_EQ(logs.count(warn, "Failed get trans list from local driver and ipc server!"), 1u);
    }
}

TEST_F(IpcKDataDriverTest, AViewKeepsTheMappingAfterDriverAndConnectorAreGone) {
    KRecordView view;
    {
        auto connector = connect(dayAndTimelineSegment());
        IpcKDataDriver driver(connector, m_pool);
        // The view's owner is the session's K-data reader, which keeps the mapping alive for as
        // long as the view holds it.
        ASSERT_TRUE(driver.tryGetKRecordView("SH", "600000", KQuery::DAY, 0, 5, view));
        EXPECT_EQ(view.owner.get(), connector->session()->kdata.get());
        // A failed call leaves the view untouched, which the checks after this block rely on.
        EXPECT_FALSE(driver.tryGetKRecordView("SH", "600001", KQuery::DAY, 0, 5, view));  // no records: left as is
        EXPECT_FALSE(driver.tryGetKRecordView("SH", "699999", KQuery::DAY, 0, 5, view));
    }
    // The builder unlinks the segment too: the view's reader keeps it mapped.
    m_kdataBuilders.clear();
    ASSERT_EQ(view.count, 5u);
    EXPECT_EQ(KRecordList(view.data, view.data + view.count), m_segmentBars);
}

TEST_F(IpcKDataDriverTest, TimeLineAndTransPricesOfTypesThreeToFiveAreDividedByATenth) {
    auto& sm = StockManager::instance();
    // Adds stocks SH600002 to SH600006 with types 2 to 6, the same as their last digit.
    for (uint32_t type : {2u, 3u, 4u, 5u, 6u}) {
        sm.addStock(standin::makeStockInfo("SH", fmt::format("60000{}", type), "t", type));
    }
    // Scaling divides the close by 0.1, and 0.01 / 0.1 gives 0.09999999999999999.
    const double scaled = 0.01 / 0.1;
    ASSERT_TRUE(sameBits(scaled, 0.09999999999999999));  // not 0.01 * 10
    const KQuery timeline(0, Null<int64_t>(), KQuery::TIMELINE);

    // From the segment.
    auto connector = connect(dayAndTimelineSegment(0.01));
    IpcKDataDriver driver(connector, nullptr);
    for (const char* code : {"600000", "600003", "600004", "600005"}) {
        SCOPED_TRACE(code);
        const KRecordList list = driver.getKRecordList("SH", code, timeline);
        ASSERT_EQ(list.size(), 1u);
        // SH600000 is type 1 and stays unscaled, while types 3 to 5 are scaled.
        const bool scale = std::string(code) != "600000";
        EXPECT_TRUE(sameBits(list[0].close, scale ? scaled : 0.01));
        EXPECT_EQ(list[0].open, 1.0);  // only the close
    }
    // No view where scaling applies, even for records the segment holds.
    KRecordView view;
    // A view hands out the mapped records unchanged, so it is refused for a type-3 stock.
    EXPECT_FALSE(driver.tryGetKRecordView("SH", "600003", KQuery::TRANS, 0, 1, view));
    EXPECT_EQ(m_server.total(), 0u);

    // From the server: K records of a TIMELINE query, time lines and transactions.
    auto plain = connect("");
    IpcKDataDriver viaServer(plain, nullptr);
    // Every field of the server's bar is 0.01, so the checks below show that only the close is
    // scaled.
    setServerBars({KRecord(Datetime(2020, 1, 2, 9, 31), 0.01, 0.01, 0.01, 0.01, 0.01, 0.01)});
    for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(type);
        const std::string code = type == 1 ? "600000" : fmt::format("60000{}", type);
        // Only types 3 to 5 are scaled. Types 1, 2 and 6 keep 0.01.
        const bool scale = type >= 3 && type <= 5;
        const KRecordList bars = viaServer.getKRecordList("SH", code, timeline);
        ASSERT_EQ(bars.size(), 1u);
        EXPECT_TRUE(sameBits(bars[0].close, scale ? scaled : 0.01));
        EXPECT_EQ(bars[0].amount, 0.01);
        // A DAY query of the same stock is never scaled.
        EXPECT_TRUE(sameBits(viaServer.getKRecordList("SH", code, kAll)[0].close, 0.01));  // DAY never
        EXPECT_TRUE(sameBits(viaServer.getTimeLineList("SH", code, timeline)[0].price, scale ? scaled : 0.01));
        EXPECT_TRUE(sameBits(viaServer.getTransList("SH", code, timeline)[0].price, scale ? scaled : 0.01));
    }
    // Records of the process's own drivers are never scaled.
    IpcKDataDriver local(plain, m_pool);
    EXPECT_TRUE(sameBits(local.getTimeLineList("SH", "600003", timeline)[0].price, 0.01));
}

TEST_F(IpcKDataDriverTest, TimeLinesAndTransactionsComeFromTheLocalDriverFirst) {
    auto connector = connect("");
    IpcKDataDriver driver(connector, m_pool);
    LogCapture logs;
    EXPECT_EQ(driver.getTimeLineList("SH", "600000", kAll).size(), 1u);
    // The local driver's empty transaction list is taken as the answer, and the server is not
    // asked.
    EXPECT_TRUE(driver.getTransList("SH", "600000", kAll).empty());  // empty, and still final
    EXPECT_EQ(m_calls->timeline, 1);
    EXPECT_EQ(m_calls->trans, 1);
    EXPECT_EQ(m_server.total(), 0u);
    EXPECT_EQ(logs.records().size(), 0u);

    m_server.stop();
    IpcKDataDriver nobody(std::make_shared<IpcConnector>(m_addr), nullptr);
    // With no pool and no server the result is an empty list and a single warning.
    EXPECT_TRUE(nobody.getTransList("SH", "600000", kAll).empty());
    EXPECT_EQ(logs.count(warn, "Failed get trans list from local driver and ipc server!"), 1u);
}

TEST_F(IpcKDataDriverTest, CloneSharesConnectorAndPool) {
    auto connector = connect("");
    auto driver = std::make_shared<IpcKDataDriver>(connector, m_pool);
    // `clone()` returns a new driver object that shares the original's connector and pool.
    auto clone = std::dynamic_pointer_cast<IpcKDataDriver>(driver->clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, driver);
    EXPECT_EQ(clone->connector(), connector);
    EXPECT_EQ(clone->localPool(), m_pool);
    EXPECT_EQ(clone->name(), "ipc");
    EXPECT_TRUE(clone->isIndexFirst());
    EXPECT_FALSE(clone->canParallelLoad());
}

TEST_F(IpcKDataDriverTest, APoolOfOneConnectionServesConsecutiveCalls) {
    // A pool limited to a single connection, built on the same prototype.
    auto one = std::make_shared<KDataDriverConnectPool>(m_pool->getPrototype(), 1, 1);
    auto connector = connect(dayAndTimelineSegment());
    IpcKDataDriver driver(connector, one);
    const KQuery min5(0, Null<int64_t>(), KQuery::MIN5);
    for (int i = 0; i < 5; ++i) {  // each call gives its connection back, or the second would wait for ever
        EXPECT_EQ(driver.getKRecordList("SH", "600000", min5), m_localBars);
        EXPECT_EQ(driver.getTimeLineList("SH", "600000", kAll).size(), 1u);
    }
    // After every call the single connection is back in the pool and idle.
    EXPECT_EQ(one->count(), 1u);
    EXPECT_EQ(one->idleCount(), 1u);
}

// Threads read through one driver while the session is mapped under them, the
// server publishes a new segment (the old one is unlinked) and another
// connector is made and dropped: every answer is one the segment or the server
// gave, and no read touches an unmapped segment (the sanitizer build checks the
// publication of the session).
TEST_F(IpcKDataDriverTest, ReadersDuringMappingRepublishingAndReconnecting) {
    const std::string first = buildKData(1, {{"DAY", {{"SH600000", m_segmentBars, 0}}}});
    announceSegment(first);
    auto connector = std::make_shared<IpcConnector>(m_addr);
    // The session is not mapped yet, so the readers' first answers come from the server.
    auto driver = std::make_shared<IpcKDataDriver>(connector, nullptr);
    const KRecordList republished = makeBars(6, 40.0);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, fromSegment{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const KRecordList list = driver->getKRecordList("SH", "600000", kAll);
                // A list is counted wrong unless it equals the segment's bars or the server's
                // bars.
                if (list == m_segmentBars) {
                    ++fromSegment;
                } else if (list != m_serverBars) {
                    ++wrong;
                }
                KRecordView view;
                if (driver->tryGetKRecordView("SH", "600000", KQuery::DAY, 0, 5, view) &&
                    KRecordList(view.data, view.data + view.count) != m_segmentBars) {
                    ++wrong;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Maps the first segment while the readers are running.
    connector->mapSessionShm();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Republish: a new segment replaces the first, which is unlinked.
    announceSegment(buildKData(2, {{"DAY", {{"SH600000", republished, 0}}}}));
    // Drops the first builder, which unlinks the first segment while this connector still maps it.
    m_kdataBuilders.front().reset();
    for (int i = 0; i < 3; ++i) {
        auto other = std::make_shared<IpcConnector>(m_addr);
        other->mapSessionShm();
        IpcKDataDriver fresh(other, nullptr);
        // Each new connector maps the republished segment and sees its six bars.
        EXPECT_EQ(fresh.getKRecordList("SH", "600000", kAll), republished);
    }
    // The readers stop once one of them has had the mapped segment's answer, however slowly
    // they were scheduled.
    while (fromSegment.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(fromSegment.load(), 0);
    // The first connector keeps its own session.
    EXPECT_EQ(driver->getKRecordList("SH", "600000", kAll), m_segmentBars);
}

}  // namespace
}  // namespace zel::clienttest
