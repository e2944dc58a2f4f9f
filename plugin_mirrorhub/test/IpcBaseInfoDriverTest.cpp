/*
 * Tests IpcBaseInfoDriver against a scripted server and a local driver that counts its calls,
 * checking which of three sources answers each query. The fixture's answer script encodes a fixed
 * reply per command and records request bodies. It can also cut the last byte off a reply or
 * refuse with an error code. publishBaseInfo builds a shared segment whose name the server then
 * reports for getShmCacheInfo, and connect maps that segment before resetting the server's
 * counters. The tests expect weights and finance to come from the segment and the other queries
 * from the server. A local answer, with exact log lines, is expected on a decode failure, an error
 * reply or a missing connector.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin_mirrorhub/src/ipc/IpcBaseInfoDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "plugin_mirrorhub/test/ClientTestSupport.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::clienttest {
namespace {

using ipc::Cmd;
using ipc::IpcBaseInfoDriver;
using ipc::IpcConnector;
using ipc::RetCode;
using spdlog::level::err;
using spdlog::level::warn;
using standin::LogCapture;

// Market is always SH and type and valid are always 1, so two of these compare equal exactly when
// code and name match.
StockInfo stockInfo(const std::string& code, const std::string& name) {
    StockInfo info;
    info.market = "SH";
    info.code = code;
    info.name = name;
    info.type = 1;
    info.valid = 1;
    return info;
}

// Everything except the market code and name is fixed, so the tests tell markets apart by those
// two fields alone.
MarketInfo market(const std::string& m, const std::string& name) {
    return MarketInfo(m, name, "desc", "000001", Datetime(2024, 1, 2), TimeDelta(0, 9, 30), TimeDelta(0, 11, 30),
                      TimeDelta(0, 13), TimeDelta(0, 15));
}

// Only the day in January 2020 and the bonus argument vary; weight(9, 9.0) is reserved for the
// local driver's answers.
StockWeight weight(int day, double bonus) {
    return StockWeight(Datetime(2020, 1, day), 0, 0, 0, bonus, 0, 100, 80, 0);
}

// Two dates in the given month of 2020 and three values counting up from value; for example
// finance(3, 1.0f) holds 1, 2 and 3.
HistoryFinanceInfo finance(int month, float value) {
    return HistoryFinanceInfo{Datetime(2020, month, 20), Datetime(2020, month, 1), {value, value + 1, value + 2}};
}

// The process's own driver: answers marked "local", and a count of calls.
class FakeLocalBaseInfo : public BaseInfoDriver {
public:
    FakeLocalBaseInfo() : BaseInfoDriver("fake") {}

    // Each override bumps calls before answering, and every answer uses code LOCAL, day 9, value
    // 9, type 99 or 1999 dates, so a test can tell a local answer from a server or segment one and
    // count how often the fallback ran.
    std::vector<StockInfo> getAllStockInfo() override {
        ++calls;
        return {stockInfo("LOCAL", "local")};
    }
    StockInfo getStockInfo(std::string, const std::string&) override {
        ++calls;
        return stockInfo("LOCAL", "local");
    }
    StockWeightList getStockWeightList(const std::string&, const std::string&, Datetime, Datetime) override {
        ++calls;
        return {weight(9, 9.0)};
    }
    std::unordered_map<std::string, StockWeightList> getAllStockWeightList() override {
        ++calls;
        return {{"LOCAL", {weight(9, 9.0)}}};
    }
    std::vector<HistoryFinanceInfo> getHistoryFinance(const std::string&, const std::string&, Datetime,
                                                      Datetime) override {
        ++calls;
        return {finance(9, 9.0f)};
    }
    std::vector<std::pair<size_t, std::string>> getHistoryFinanceField() override {
        ++calls;
        return {{0, "local"}};
    }
    Parameter getFinanceInfo(const std::string&, const std::string&) override {
        ++calls;
        Parameter p;
        p.set<std::string>("source", "local");
        return p;
    }
    MarketInfo getMarketInfo(const std::string&) override {
        ++calls;
        return market("LOCAL", "local");
    }
    std::vector<MarketInfo> getAllMarketInfo() override {
        ++calls;
        return {market("LOCAL", "local")};
    }
    std::vector<StockTypeInfo> getAllStockTypeInfo() override {
        ++calls;
        // Type 99 is what getStockTypeInfo(99) must find in the no-connector and error passes when
        // this driver is present.
        return {StockTypeInfo(99, "local", 0.01, 0.01, 2, 100, 1000)};
    }
    std::unordered_set<Datetime> getAllHolidays() override {
        ++calls;
        return {Datetime(1999, 1, 1)};
    }
    std::vector<ZhBond10> getAllZhBond10() override {
        ++calls;
        return {ZhBond10(Datetime(1999, 1, 1), 9.0)};
    }
    // The stop flag is ignored; the map is returned whole.
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> getAllHistoryFinance(
        const std::atomic<bool>&) override {
        ++calls;
        return {{"LOCAL", {finance(9, 9.0f)}}};
    }

    // Atomic so the count stays exact if the driver calls the local one from another thread.
    std::atomic<int> calls{0};
};

// How the scripted server answers.
enum class Mode { good, cut, error };

// The fields below m_server are shared between the server's script and the test body, so every
// read or write of them takes m_mutex.
class IpcBaseInfoDriverTest : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        m_local = std::make_shared<FakeLocalBaseInfo>();
        m_server.setAddr(m_addr);
        // The script forwards each request to answer; ret is left alone unless the reply is an
        // error.
        m_server.setScript([this](Cmd cmd, Bytes&& body, RetCode& ret) { return answer(cmd, std::move(body), ret); });
        m_server.start();
    }

    Bytes answer(Cmd cmd, Bytes&& body, RetCode& ret) {
        std::lock_guard lock(m_mutex);
        // Answered before the mode checks, so the segment announcement works even in error or cut
        // mode; the third argument is 1 only once publishBaseInfo has set a name.
        if (cmd == Cmd::getShmCacheInfo) {
            return shmInfoBody(0, "", m_baseName.empty() ? 0 : 1, m_baseName);
        }
        // The body is not recorded in this mode; the driver is expected to log "Ipc server error:
        // server says no" for each such reply.
        if (m_mode == Mode::error) {
            ret = RetCode::error;
            return errorBody("server says no");
        }
        // Bodies are kept in arrival order, so RequestsToTheServer can index them by the order of
        // its calls.
        m_bodies.push_back(body);
        ipc::Encoder en;
        switch (cmd) {
            case Cmd::getAllStockInfo:
                ipc::encodeStockInfoList(en, {stockInfo("600000", "one"), stockInfo("600001", "two")});
                break;
            case Cmd::getStockInfo:
                ipc::encodeStockInfo(en, stockInfo("600000", "one"));
                break;
            case Cmd::getAllMarketInfo:
                ipc::encodeMarketInfoListReply(en, {market("SH", "sh"), market("SZ", "sz")});
                break;
            case Cmd::getAllStockTypeInfo:
                ipc::encodeStockTypeInfoListReply(en, {StockTypeInfo(1, "A", 0.01, 0.01, 2, 100, 1000),
                                                       StockTypeInfo(4, "fund", 0.001, 0.001, 3, 100, 1000)});
                break;
            case Cmd::getAllHolidays:
                ipc::encodeHolidaySet(en, {Datetime(2024, 1, 1)});
                break;
            case Cmd::getAllZhBond10:
                ipc::encodeZhBond10List(en, {ZhBond10(Datetime(2024, 1, 2), 2.5)});
                break;
            case Cmd::getStockWeightList:
                ipc::encodeStockWeightList(en, {weight(3, 0.3)});
                break;
            case Cmd::getAllStockWeightList:
                // The same market_code twice: the later list stands.
                ipc::encodeAllStockWeightReply(
                    en,
                    {{"SH600000", {weight(1, 0.1)}}, {"SH600001", {}}, {"SH600000", {weight(2, 0.2), weight(3, 0.3)}}});
                break;
            case Cmd::getHistoryFinanceField:
                ipc::encodeFinanceField(en, {{0, "eps"}, {1, "roe"}});
                break;
            case Cmd::getHistoryFinance:
                ipc::encodeHistoryFinanceList(en, {finance(3, 1.0f)});
                break;
            case Cmd::getFinanceInfo:
                ipc::encodeParamMap(en, {{"eps", 0.5}, {"roe", 0.25}});
                break;
            // Commands without a case get an empty body; GetMarketInfo relies on this for its
            // "NOPE" request.
            default:
                break;
        }
        Bytes out = en.release();
        // Dropping one byte leaves the last record of a list incomplete while the earlier records
        // still decode; the empty check keeps resize from underflowing.
        if (m_mode == Mode::cut && !out.empty()) {
            out.resize(out.size() - 1);
        }
        return out;
    }

    // The counters are reset after mapping, so requests made while mapping do not show in later
    // count or total checks.
    std::shared_ptr<IpcConnector> connect() {
        auto connector = std::make_shared<IpcConnector>(m_addr);
        connector->mapSessionShm();
        m_server.resetCounts();
        return connector;
    }
    void setMode(Mode mode) {
        std::lock_guard lock(m_mutex);
        m_mode = mode;
    }

    // A segment with WEIGHT and, when asked, FINANCE, holding SH600000.
    void publishBaseInfo(bool withFinance) {
        // Weight entries for SH600000 on days 1 and 5; the finance table's width 3 matches the
        // three values each finance record carries.
        ipc::BaseInfoShmBuildTable weights;
        weights.name = "WEIGHT";
        weights.weight_entries = {{"SH600000", {weight(1, 0.1), weight(5, 0.5)}}};
        std::vector<ipc::BaseInfoShmBuildTable> tables{weights};
        if (withFinance) {
            ipc::BaseInfoShmBuildTable fin;
            fin.name = "FINANCE";
            fin.width = 3;
            fin.finance_entries = {{"SH600000", {finance(3, 1.0f), finance(6, 2.0f)}}};
            tables.push_back(fin);
        }
        // The name is stored under the lock so the next getShmCacheInfo answer announces it.
        const std::string name = buildBaseInfo(static_cast<uint64_t>(m_cleanup.size() + 1), tables);
        std::lock_guard lock(m_mutex);
        m_baseName = name;
    }

    ScriptedServer m_server;
    std::mutex m_mutex;
    Mode m_mode = Mode::good;
    std::string m_baseName;
    // Request bodies of commands answered in good or cut mode.
    std::vector<Bytes> m_bodies;
    std::shared_ptr<FakeLocalBaseInfo> m_local;
};

TEST_F(IpcBaseInfoDriverTest, InitWarnsWithoutAConnectedSession) {
    LogCapture logs;
    // A null connector warns but still initialises successfully.
    EXPECT_TRUE(IpcBaseInfoDriver(nullptr, m_local)._init());
    m_server.stop();
    // A connector whose server is stopped warns the same way, giving the count of 2 below.
    EXPECT_TRUE(IpcBaseInfoDriver(std::make_shared<IpcConnector>(m_addr), m_local)._init());
    EXPECT_EQ(logs.count(warn, "Ipc connection is unavailable, IpcBaseInfoDriver will fallback to local!"), 2u);
    m_server.start();
    logs.clear();
    // With a live, mapped session and no local driver, init is silent and sends nothing.
    EXPECT_TRUE(IpcBaseInfoDriver(connect(), nullptr)._init());
    EXPECT_EQ(logs.records().size(), 0u);
    EXPECT_EQ(m_server.total(), 0u);  // no I/O
}

TEST_F(IpcBaseInfoDriverTest, WeightsAndFinanceFromTheSegmentAreFinal) {
    publishBaseInfo(true);
    IpcBaseInfoDriver driver(connect(), m_local);
    // From here on logs are captured; the first query asks for Jan 1 to Jan 5 and gets only day 1
    // of the segment's days 1 and 5, so the end date is not included.
    LogCapture logs;
    EXPECT_EQ(driver.getStockWeightList("SH", "600000", Datetime(2020, 1, 1), Datetime(2020, 1, 5)),
              StockWeightList{weight(1, 0.1)});
    // From Datetime::min() to Datetime() both finance records come back, in publication order.
    EXPECT_EQ(driver.getHistoryFinance("SH", "600000", Datetime::min(), Datetime()),
              (std::vector<HistoryFinanceInfo>{finance(3, 1.0f), finance(6, 2.0f)}));
    // A stock the segment does not hold: empty, nobody asked.
    EXPECT_TRUE(driver.getStockWeightList("SZ", "000001", Datetime(), Datetime()).empty());
    EXPECT_TRUE(driver.getHistoryFinance("SZ", "000001", Datetime(), Datetime()).empty());
    // The whole-map calls are also served by the segment, which holds one stock.
    const auto all = driver.getAllStockWeightList();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at("SH600000").size(), 2u);
    std::atomic<bool> stop{false};
    EXPECT_EQ(driver.getAllHistoryFinance(stop).at("SH600000").size(), 2u);
    // No server request, no local call and no log line: what the segment holds, or lacks, is the
    // final answer.
    EXPECT_EQ(m_server.total(), 0u);
    EXPECT_EQ(m_local->calls, 0);
    EXPECT_EQ(logs.records().size(), 0u);
}

TEST_F(IpcBaseInfoDriverTest, ASegmentWithoutFinance) {
    publishBaseInfo(false);
    auto connector = connect();
    std::atomic<bool> stop{false};
    {
        // The segment has no FINANCE table, so finance goes straight to the local driver without
        // any log line, for 2 calls.
        IpcBaseInfoDriver driver(connector, m_local);  // the local driver answers directly
        LogCapture logs;
        EXPECT_EQ(driver.getHistoryFinance("SH", "600000", Datetime(), Datetime()),
                  std::vector<HistoryFinanceInfo>{finance(9, 9.0f)});
        EXPECT_EQ(driver.getAllHistoryFinance(stop).count("LOCAL"), 1u);
        EXPECT_EQ(logs.records().size(), 0u);
        EXPECT_EQ(m_local->calls, 2);
    }
    {
        IpcBaseInfoDriver driver(connector, nullptr);  // nothing to ask: the segment's miss
        LogCapture logs;
        EXPECT_TRUE(driver.getHistoryFinance("SH", "600000", Datetime(), Datetime()).empty());
        EXPECT_TRUE(driver.getAllHistoryFinance(stop).empty());
        // Only the whole-map call is counted here: it logs the fallback warning and then the error
        // because no local driver exists.
        EXPECT_EQ(logs.count(warn, "Fallback to local driver: getAllHistoryFinance"), 1u);
        EXPECT_EQ(logs.count(err, "Failed getAllHistoryFinance: neither shm cache nor local driver is available!"), 1u);
    }
    // Neither driver asked the server for finance.
    EXPECT_EQ(m_server.total(), 0u);
}

TEST_F(IpcBaseInfoDriverTest, RequestsToTheServer) {
    // No segment name was published, so every query goes to the server and the local driver is
    // never called.
    auto connector = connect();  // no segment announced
    IpcBaseInfoDriver driver(connector, m_local);
    LogCapture logs;
    EXPECT_EQ(driver.getAllStockInfo().size(), 2u);
    EXPECT_EQ(driver.getStockInfo("SH", "600000"), stockInfo("600000", "one"));
    EXPECT_EQ(driver.getAllHolidays(), std::unordered_set<Datetime>{Datetime(2024, 1, 1)});
    EXPECT_EQ(driver.getAllZhBond10(), std::vector<ZhBond10>{ZhBond10(Datetime(2024, 1, 2), 2.5)});
    EXPECT_EQ(driver.getHistoryFinanceField().size(), 2u);
    const Parameter param = driver.getFinanceInfo("SH", "600000");
    EXPECT_EQ(param.get<double>("eps"), 0.5);
    EXPECT_EQ(param.get<double>("roe"), 0.25);
    EXPECT_EQ(driver.getStockWeightList("SH", "600000", Datetime(2020, 1, 1), Datetime()),
              StockWeightList{weight(3, 0.3)});
    EXPECT_EQ(driver.getHistoryFinance("SH", "600000", Datetime(), Datetime()),
              std::vector<HistoryFinanceInfo>{finance(3, 1.0f)});
    EXPECT_EQ(driver.getAllMarketInfo().size(), 2u);
    EXPECT_EQ(driver.getMarketInfo("SZ").name(), "sz");
    EXPECT_EQ(driver.getAllStockTypeInfo().size(), 2u);
    // Types are found by fetching the whole list; type 7 is absent and yields a default
    // StockTypeInfo.
    EXPECT_EQ(driver.getStockTypeInfo(4).description(), "fund");  // through getAllStockTypeInfo
    EXPECT_EQ(driver.getStockTypeInfo(7), StockTypeInfo());
    const auto all = driver.getAllStockWeightList();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at("SH600000"), (StockWeightList{weight(2, 0.2), weight(3, 0.3)}));  // the later list
    EXPECT_EQ(m_local->calls, 0);
    EXPECT_EQ(logs.records().size(), 0u);
    // One request from getAllStockTypeInfo plus one each from getStockTypeInfo(4) and
    // getStockTypeInfo(7) gives 3.
    EXPECT_EQ(m_server.count(Cmd::getAllStockTypeInfo), 3u);  // getStockTypeInfo asks for the whole list

    // Bodies as the commands define them.
    std::lock_guard lock(m_mutex);
    // Body 1 is getStockInfo's (after getAllStockInfo at 0) and starts with market and code joined
    // into one string.
    ipc::Reader stock(m_bodies[1].data(), m_bodies[1].size());
    EXPECT_EQ(stock.getString(), "SH600000");
    // Body 6 is getStockWeightList's, after holidays, bonds, finance fields and finance info at 2
    // to 5; it holds the market, code and both dates.
    ipc::Reader range(m_bodies[6].data(), m_bodies[6].size());
    const auto req = ipc::decodeStockRangeRequest(range);
    EXPECT_EQ(req.market + req.code, "SH600000");
    EXPECT_EQ(req.start, Datetime(2020, 1, 1));
    EXPECT_EQ(req.end, Datetime());
}

TEST_F(IpcBaseInfoDriverTest, GetMarketInfo) {
    IpcBaseInfoDriver driver(connect(), m_local);
    LogCapture logs;
    // The request body carries the name, but the reply holds only the market list, so an unlisted
    // market is a plain miss, not a failure.
    EXPECT_EQ(driver.getMarketInfo("NOPE"), MarketInfo());  // not listed: no fallback, no line
    EXPECT_EQ(logs.records().size(), 0u);
    EXPECT_EQ(m_local->calls, 0);
    {
        std::lock_guard lock(m_mutex);
        ipc::Reader rd(m_bodies.back().data(), m_bodies.back().size());
        EXPECT_EQ(rd.getString(), "NOPE");  // sent, and ignored by the server
    }
    // A reply cut inside the last record still answers for the first.
    setMode(Mode::cut);
    // In cut mode SH, the first record, still decodes and answers without a log line.
    EXPECT_EQ(driver.getMarketInfo("SH").name(), "sh");
    EXPECT_EQ(logs.records().size(), 0u);
    // SZ is the cut last record: decoding fails, one error and one fallback warning are logged,
    // and the local driver answers.
    EXPECT_EQ(driver.getMarketInfo("SZ").market(), "LOCAL");
    EXPECT_EQ(logs.count(err, "Failed decode market info from ipc server!"), 1u);
    EXPECT_EQ(logs.count(warn, "Fallback to local driver: getMarketInfo"), 1u);
}

// Each operation answered by one whole reply, against a reply cut by a byte:
// the decode error, the fallback warning, then the local answer.
TEST_F(IpcBaseInfoDriverTest, CutRepliesFallBack) {
    auto connector = connect();
    setMode(Mode::cut);
    IpcBaseInfoDriver driver(connector, m_local);
    LogCapture logs;
    // Each call below hits a reply missing its last byte and returns the local driver's marked
    // answer.
    EXPECT_EQ(driver.getAllStockInfo(), std::vector<StockInfo>{stockInfo("LOCAL", "local")});
    EXPECT_EQ(driver.getStockInfo("SH", "600000").code, "LOCAL");
    EXPECT_EQ(driver.getAllHolidays().count(Datetime(1999, 1, 1)), 1u);
    EXPECT_EQ(driver.getAllZhBond10().at(0).value, 9.0);
    EXPECT_EQ(driver.getHistoryFinanceField().at(0).second, "local");
    EXPECT_EQ(driver.getFinanceInfo("SH", "600000").get<std::string>("source"), "local");
    EXPECT_EQ(driver.getStockWeightList("SH", "600000", Datetime(), Datetime()).at(0), weight(9, 9.0));
    EXPECT_EQ(driver.getHistoryFinance("SH", "600000", Datetime(), Datetime()).at(0), finance(9, 9.0f));
    const std::pair<const char*, const char*> lines[] = {
        {"Failed decode stock info list from ipc server!", "Fallback to local driver: getAllStockInfo"},
        {"Failed decode stock info from ipc server!", "Fallback to local driver: getStockInfo"},
        {"Failed decode holidays from ipc server!", "Fallback to local driver: getAllHolidays"},
        {"Failed decode zhbond10 list from ipc server!", "Fallback to local driver: getAllZhBond10"},
        {"Failed decode history finance field from ipc server!", "Fallback to local driver: getHistoryFinanceField"},
        {"Failed decode finance info from ipc server!", "Fallback to local driver: getFinanceInfo"},
        {"Failed decode stock weight list from ipc server!", "Fallback to local driver: getStockWeightList"},
        {"Failed decode history finance from ipc server!", "Fallback to local driver: getHistoryFinance"},
    };
    // Warnings are compared exactly because count matches a prefix: "…getHistoryFinance" would
    // also match the "…getHistoryFinanceField" warning and count 2.
    for (const auto& [error, fallback] : lines) {
        EXPECT_EQ(logs.count(err, error), 1u) << error;
        size_t exact = 0;
        for (const auto& r : logs.records()) {
            exact += r.level == warn && r.message == fallback;
        }
        EXPECT_EQ(exact, 1u) << fallback;
    }
    // One local call for each of the eight operations.
    EXPECT_EQ(m_local->calls, 8);
}

// The three whole-list replies decoded record by record: with a local driver
// its answer, silently; without one an error line and an empty result, never
// the half-read list.
TEST_F(IpcBaseInfoDriverTest, CutListRepliesAreNeverHandedOutAsComplete) {
    auto connector = connect();
    setMode(Mode::cut);
    {
        IpcBaseInfoDriver driver(connector, m_local);
        LogCapture logs;
        // With a local driver these three list calls take its answer after a failed decode and log
        // nothing at all.
        EXPECT_EQ(driver.getAllMarketInfo().at(0).market(), "LOCAL");
        EXPECT_EQ(driver.getAllStockTypeInfo().at(0).type(), 99u);
        EXPECT_EQ(driver.getAllStockWeightList().count("LOCAL"), 1u);
        EXPECT_EQ(logs.records().size(), 0u);
    }
    {
        IpcBaseInfoDriver driver(connector, nullptr);
        LogCapture logs;
        EXPECT_TRUE(driver.getAllMarketInfo().empty());
        EXPECT_TRUE(driver.getAllStockTypeInfo().empty());
        EXPECT_TRUE(driver.getAllStockWeightList().empty());
        EXPECT_EQ(driver.getStockTypeInfo(1), StockTypeInfo());
        EXPECT_EQ(logs.count(err, "Failed decode market info list from ipc server!"), 1u);
        // Counted twice because getStockTypeInfo(1) fetches and decodes the whole list again.
        EXPECT_EQ(logs.count(err, "Failed decode stock type info list from ipc server!"), 2u);
        EXPECT_EQ(logs.count(err, "Failed decode all stock weight list from ipc server!"), 1u);
        // An empty prefix matches every warning, so no warning at all was logged.
        EXPECT_EQ(logs.count(warn, ""), 0u);
    }
}

TEST_F(IpcBaseInfoDriverTest, NoConnectorOrAnErrorAnswerFallsBackWithAWarning) {
    for (bool errorAnswer : {false, true}) {
        SCOPED_TRACE(errorAnswer ? "RetCode -1" : "no connector");
        // In the first pass the connector stays null; in the second it is connected but every
        // non-shm request is refused.
        std::shared_ptr<IpcConnector> connector;
        if (errorAnswer) {
            connector = connect();
            setMode(Mode::error);
        }
        // Each pass runs once with the counting local driver and once with none.
        for (auto local : {std::shared_ptr<BaseInfoDriver>(m_local), std::shared_ptr<BaseInfoDriver>()}) {
            IpcBaseInfoDriver driver(connector, local);
            LogCapture logs;
            const bool withLocal = local != nullptr;
            EXPECT_EQ(driver.getAllStockInfo().size(), withLocal ? 1u : 0u);
            EXPECT_EQ(driver.getStockInfo("SH", "600000").code, withLocal ? "LOCAL" : "");
            EXPECT_EQ(driver.getMarketInfo("SH").market(), withLocal ? "LOCAL" : "");
            EXPECT_EQ(driver.getAllMarketInfo().size(), withLocal ? 1u : 0u);
            // Without a local driver the default StockTypeInfo's type is expected.
            EXPECT_EQ(driver.getStockTypeInfo(99).type(), withLocal ? 99u : StockTypeInfo().type());
            EXPECT_EQ(driver.getAllHolidays().size(), withLocal ? 1u : 0u);
            EXPECT_EQ(driver.getAllZhBond10().size(), withLocal ? 1u : 0u);
            EXPECT_EQ(driver.getStockWeightList("SH", "600000", Datetime(), Datetime()).size(), withLocal ? 1u : 0u);
            EXPECT_EQ(driver.getAllStockWeightList().size(), withLocal ? 1u : 0u);
            EXPECT_EQ(driver.getHistoryFinanceField().size(), withLocal ? 1u : 0u);
            EXPECT_EQ(driver.getHistoryFinance("SH", "600000", Datetime(), Datetime()).size(), withLocal ? 1u : 0u);
            EXPECT_EQ(driver.getFinanceInfo("SH", "600000").size(), withLocal ? 1u : 0u);
            // The prefix counts all twelve fallback warnings, one per call above.
            EXPECT_EQ(logs.count(warn, "Fallback to local driver: "), 12u);
            // getStockTypeInfo's fallback warning names getAllStockTypeInfo, the call it goes
            // through.
            EXPECT_EQ(logs.count(warn, "Fallback to local driver: getAllStockTypeInfo"), 1u);  // via getStockTypeInfo
            // Only the error pass logs the server's message, once per request.
            EXPECT_EQ(logs.count(err, "Ipc server error: server says no"), errorAnswer ? 12u : 0u);
            EXPECT_EQ(logs.count(err, "Failed decode"), 0u);
        }
        // Restores good replies at the end of each pass.
        setMode(Mode::good);
    }
}

}  // namespace
}  // namespace zel::clienttest
