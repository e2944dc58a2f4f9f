/*
 * Tests IpcConnector against local servers from ClientFixture. The connector's `request` is
 * checked for return codes, bad frames, timeouts and a missing server, and `waitReady` for
 * polling, progress, limits and interruption. The tests also cover `mapSessionShm`, which maps the
 * announced shared-memory segments and retries, and the free forwarder functions that go through a
 * registered connector. Each test starts a ScriptedServer or RawReplyServer on the fixture's
 * m_addr, builds a connector to that address and checks the results together with the log records
 * LogCapture collects. TearDown drops the process-wide forwarder registration and resets the shm
 * hooks, so no later test sees state from an earlier one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/IpcForwarder.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/test/ClientTestSupport.h"
#include "zelmar/ipc/ShmHooks.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::clienttest {
namespace {

using ipc::Cmd;
using ipc::IpcConnector;
using ipc::RetCode;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using standin::LogCapture;

// A server that stays not ready.
Bytes neverReady(Cmd, Bytes&&, RetCode& ret) {
    // A notReady code with a status body whose progress is 0 of 1. Tests use this where
    // `waitReady` must run until its limit or an interruption ends it.
    ret = RetCode::notReady;
    return statusBody(false, 0, 1);
}

// Shared fixture for the connector tests. TearDown undoes the process-wide state the tests change
// before the base fixture tears down the rest.
class IpcConnectorTest : public ClientFixture {
protected:
    void TearDown() override {
        standin::resetShmHooks();
        ipc::registerRealtimeForwarder(nullptr);
        ClientFixture::TearDown();
    }
};

// --- request ------------------------------------------------------------------

TEST_F(IpcConnectorTest, RequestInterpretsTheReturnCodes) {
    ScriptedServer server(m_addr);
    // Picks the reply from the String the request carries. "error" and "forge" give error bodies,
    // and "notready" gives a notReady status. Any other text is echoed back as "ok:" plus the
    // text, so the test can see that the body reached the server intact.
    server.setScript([](Cmd, Bytes&& body, RetCode& ret) {
        ipc::Reader rd(body.data(), body.size());
        const std::string what = rd.getString();
        if (what == "error") {
            ret = RetCode::error;
            return errorBody("bad stock");
        }
        if (what == "forge") {
            ret = RetCode::error;
            // The explicit length of 27 keeps the embedded NUL and the "end" after it. The
            // C-string constructor would stop at the NUL. The count is 3 for "bad", 1 for the
            // newline, 15 for "[E] forged line", 1 for ESC, 3 for "[2J", 1 for NUL and 3 for
            // "end".
            return errorBody(std::string("bad\n[E] forged line\x1b[2J\0end", 27));
        }
        if (what == "notready") {
            ret = RetCode::notReady;
            return statusBody(false, 3, 9);
        }
        return errorBody("ok:" + what);  // a String body, read back below
    });
    server.start();
    auto connector = std::make_shared<IpcConnector>(m_addr);
    // The constructor dials the address itself, so the connector is connected before any request
    // is made.
    ASSERT_TRUE(connector->connected());
    EXPECT_EQ(connector->addr(), m_addr);

    // Encodes a single String field, the shape the script reads back with `Reader::getString`.
    auto body = [](const std::string& s) {
        ipc::Encoder en;
        en.putString(s);
        return en.release();
    };
    LogCapture logs;
    Bytes reply;
    ASSERT_TRUE(connector->request(Cmd::getStockInfo, body("x"), reply));
    ipc::Reader rd(reply.data(), reply.size());
    EXPECT_EQ(rd.getString(), "ok:x");
    // A successful request adds no log record.
    EXPECT_EQ(logs.records().size(), 0u);

    EXPECT_FALSE(connector->request(Cmd::getStockInfo, body("error"), reply));
    // An error code makes `request` return false and log the server's own message at error level
    // after a fixed prefix.
    EXPECT_EQ(logs.count(err, "Ipc server error: bad stock"), 1u);

    // The server's text is outside input: its control bytes cannot start a line of their own.
    logs.clear();
    EXPECT_FALSE(connector->request(Cmd::getStockInfo, body("forge"), reply));
    ASSERT_EQ(logs.records().size(), 1u);
    // The newline, ESC and NUL are written as escape text, so the whole server message stays on
    // one log line.
    EXPECT_EQ(logs.count(err, "Ipc server error: bad\\n[E] forged line\\x1B[2J\\0end"), 1u);
    // The search set is built with length 3 so that it includes the NUL byte as well as newline
    // and ESC.
    EXPECT_EQ(logs.records()[0].message.find_first_of(std::string("\n\x1b\0", 3)), std::string::npos);

    logs.clear();
    EXPECT_FALSE(connector->request(Cmd::getStockInfo, body("notready"), reply));
    // A notReady answer makes `request` return false without logging. The reply still holds the
    // server's status body, so a caller can read the progress it reports.
    EXPECT_EQ(logs.records().size(), 0u);  // silent, but the body is there
    EXPECT_EQ(reply, statusBody(false, 3, 9));
}

TEST_F(IpcConnectorTest, RequestRefusesAReplyThatIsNoFrame) {
    // Four raw bytes that do not form an ipc frame. `request` must reject them and log a single
    // frame error.
    RawReplyServer raw(m_addr, Bytes{'n', 'o', 'p', 'e'});
    IpcConnector connector(m_addr);
    ASSERT_TRUE(connector.connected());
    LogCapture logs;
    Bytes reply;
    EXPECT_FALSE(connector.request(Cmd::getStatus, {}, reply));
    EXPECT_EQ(logs.count(err, "Invalid ipc response frame!"), 1u);
}

TEST_F(IpcConnectorTest, RequestTimeoutZeroMeansTheClientDefault) {
    ScriptedServer server(m_addr);
    std::promise<void> failed;
    // The future is shared because the script lambda is copied into the server, and a plain
    // std::future cannot be copied.
    std::shared_future<void> answerAfter = failed.get_future().share();
    server.setScript([answerAfter](Cmd cmd, Bytes&&, RetCode&) {
        if (cmd == Cmd::realtimeUpdate) {
            // The server holds this answer until the test has seen the request fail, so the false
            // result can only come from the 1000 ms limit.
            answerAfter.wait();  // no answer before the request has failed
        } else {
            // 1300 ms is longer than the 1000 ms limit used above. The two getStatus calls below
            // therefore pass only if 0 and the omitted argument both mean the longer client
            // default.
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the per-call limit
        }
        return Bytes{};
    });
    server.start();
    IpcConnector connector(m_addr);
    Bytes reply;
    EXPECT_FALSE(connector.request(Cmd::realtimeUpdate, {}, reply, 1000));  // per-call limit
    // Lets the server thread stuck on the realtime request finish.
    failed.set_value();
    EXPECT_TRUE(connector.request(Cmd::getStatus, {}, reply, 0));           // default 10 s
    EXPECT_TRUE(connector.request(Cmd::getStatus, {}, reply));
}

// A request that timed out leaves the connector connected: the next ones are sent at once and
// answered while the server still works on the first, whose late answer is dropped.
TEST_F(IpcConnectorTest, TheRequestsAfterOneThatTimedOutAreAnsweredAtOnce) {
    ScriptedServer server(m_addr);
    std::promise<void> release;
    std::shared_future<void> answerFirst = release.get_future().share();
    server.setScript([answerFirst](Cmd cmd, Bytes&&, RetCode&) {
        if (cmd == Cmd::realtimeUpdate) {
            answerFirst.wait();
            return errorBody("late");
        }
        return statusBody(true, 1, 1);
    });
    server.start();
    IpcConnector connector(m_addr);
    ASSERT_TRUE(connector.connected());
    Bytes reply;
    // The 200 ms limit runs out while the server is still waiting on the promise.
    EXPECT_FALSE(connector.request(Cmd::realtimeUpdate, {}, reply, 200));
    // Sends ten getStatus requests with a 5 s limit each, and each must return the ready status
    // body. The printed slowest time is for information only and nothing asserts on it.
    auto askTen = [&](const char* round) {
        double slowest = 0;
        for (int i = 0; i < 10; ++i) {
            const auto t0 = Clock::now();
            EXPECT_TRUE(connector.request(Cmd::getStatus, {}, reply, 5000)) << round << " " << i;
            slowest = std::max(slowest, secondsSince(t0));
            EXPECT_EQ(reply, statusBody(true, 1, 1));
        }
        std::printf("%s: the slowest of ten requests took %.1f ms\n", round, slowest * 1000);
    };
    askTen("unanswered");
    release.set_value();  // the first answer comes late
    askTen("late");
    // The timed-out realtime request reached the server once, so the connector did not send it
    // again.
    EXPECT_EQ(server.count(Cmd::realtimeUpdate), 1u);
    server.stop();
}

TEST_F(IpcConnectorTest, RequestWithoutAServerFailsSilently) {
    IpcConnector connector(m_addr);  // the first dial fails
    EXPECT_FALSE(connector.connected());
    LogCapture logs;
    Bytes reply;
    // A connector that never connected fails its requests without logging, unlike a server that
    // answers with an error.
    EXPECT_FALSE(connector.request(Cmd::getStatus, {}, reply));
    EXPECT_EQ(logs.records().size(), 0u);
}

// --- waitReady ----------------------------------------------------------------

TEST_F(IpcConnectorTest, WaitReadyAtTheFirstPoll) {
    ScriptedServer server(m_addr);
    server.setScript([](Cmd, Bytes&&, RetCode&) { return statusBody(true, 5, 5); });
    server.start();
    IpcConnector connector(m_addr);
    LogCapture logs;
    size_t calls = 0;
    const auto t0 = Clock::now();
    // A limit of 0 sets no time limit. When the first poll is ready, `waitReady` returns true
    // after exactly one getStatus, without sleeping, calling the progress callable or logging the
    // waiting message.
    EXPECT_TRUE(connector.waitReady(0, [&](size_t, size_t) { ++calls; }));
    EXPECT_LT(secondsSince(t0), 0.5);  // no sleep
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(logs.count(info, "Waiting for the zelmar shm server"), 0u);
    EXPECT_EQ(server.count(Cmd::getStatus), 1u);
}

TEST_F(IpcConnectorTest, WaitReadyLaterReportsProgressOfEachNotReadyAnswer) {
    ScriptedServer server(m_addr);
    std::atomic<int> polls{0};
    // The first two polls get notReady with progress n of 10, and the third is ready.
    server.setScript([&](Cmd, Bytes&&, RetCode& ret) {
        const int n = ++polls;
        if (n < 3) {
            ret = RetCode::notReady;
            return statusBody(false, static_cast<uint64_t>(n), 10);
        }
        return statusBody(true, 10, 10);
    });
    server.start();
    IpcConnector connector(m_addr);
    LogCapture logs;
    std::vector<std::pair<size_t, size_t>> progress;
    EXPECT_TRUE(connector.waitReady(0, [&](size_t c, size_t t) { progress.emplace_back(c, t); }));
    // The callable gets the current and total count of each notReady answer in order. It is not
    // called for the final ready answer.
    EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{1, 10}, {2, 10}}));
    // The waiting message is logged once, however many notReady answers come before the ready one.
    EXPECT_EQ(logs.count(info, "Waiting for the zelmar shm server to finish loading data ..."), 1u);

    // An empty progress callable is skipped.
    polls = 0;
    // The server again answers notReady twice, so the empty callable is passed on the not-ready
    // path.
    EXPECT_TRUE(connector.waitReady(0, {}));
}

TEST_F(IpcConnectorTest, WaitReadyOneSecondLimitPollsTwice) {
    ScriptedServer server(m_addr);
    server.setScript(neverReady);
    server.start();
    IpcConnector connector(m_addr);
    LogCapture logs;
    const auto t0 = Clock::now();
    // Polls are a second apart, so a 1 s limit allows a poll at 0 s and another at 1 s before the
    // limit ends the wait.
    EXPECT_FALSE(connector.waitReady(1, {}));
    // Two polls a second apart; ten times that is for two busy cores, not for a wait that
    // overruns its limit.
    const double took = secondsSince(t0);
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(server.count(Cmd::getStatus), 2u);
    // The timeout warning names the limit in seconds.
    EXPECT_EQ(logs.count(warn, "Wait zelmar shm server ready timeout (1 seconds)!"), 1u);
}

TEST_F(IpcConnectorTest, WaitReadyWithoutLimitEndsOnInterruption) {
    ScriptedServer server(m_addr);
    server.setScript(neverReady);
    server.start();
    IpcConnector connector(m_addr);
    LogCapture logs;
    // Interrupted once it has polled twice, however long the polls take.
    std::thread interrupter([&server] {
        while (server.count(Cmd::getStatus) < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        standin::setInterrupted(true);
    });
    EXPECT_FALSE(connector.waitReady(0, {}));
    interrupter.join();
    EXPECT_EQ(logs.count(warn, "Wait zelmar shm server ready interrupted!"), 1u);
    // At least two because a further poll may land between setting the flag and the loop seeing
    // it.
    EXPECT_GE(server.count(Cmd::getStatus), 2u);
}

TEST_F(IpcConnectorTest, WaitReadyGoesOnPollingAfterALostConnection) {
    // Never dialled: every poll fails at once, each with the warning.
    {
        IpcConnector connector(m_addr);
        LogCapture logs;
        EXPECT_FALSE(connector.waitReady(2, {}));
        // With a 2 s limit there are three polls, at 0, 1 and 2 s. Each one fails on the missing
        // connection, and each logs the warning while polling goes on.
        EXPECT_EQ(logs.count(warn, "Shm server connection lost while waiting ready!"), 3u);
        EXPECT_EQ(logs.count(warn, "Wait zelmar shm server ready timeout (2 seconds)!"), 1u);
    }
    // A server that goes away after its first answer.
    auto server = std::make_unique<ScriptedServer>(m_addr);
    server->setScript(neverReady);
    server->start();
    IpcConnector connector(m_addr);
    LogCapture logs;
    std::thread stopper([&] {
        // After 300 ms the first poll has been answered. The second poll, one second later, finds
        // the connection lost, which gives exactly one warning.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server->stop();
    });
    EXPECT_FALSE(connector.waitReady(1, {}));
    stopper.join();
    EXPECT_EQ(logs.count(warn, "Shm server connection lost while waiting ready!"), 1u);
    EXPECT_EQ(logs.count(warn, "Wait zelmar shm server ready timeout (1 seconds)!"), 1u);
}

// --- mapSessionShm ------------------------------------------------------------

class MapSessionTest : public IpcConnectorTest {
protected:
    // Builds a K-data segment with five DAY bars for SH600000, and a base-information segment with
    // a WEIGHT table and a three-wide FINANCE table. The scripts below announce these segments by
    // name. The asserts stop the test if either build gave no name.
    void SetUp() override {
        IpcConnectorTest::SetUp();
        m_kdataName = buildKData(7, {{"DAY", {{"SH600000", makeBars(5), 0}}}});
        ipc::BaseInfoShmBuildTable weights;
        weights.name = "WEIGHT";
        weights.weight_entries = {{"SH600000", {StockWeight(Datetime(2020, 6, 1), 1, 0, 0, 0.5, 0, 100, 80, 0)}}};
        ipc::BaseInfoShmBuildTable finance;
        finance.name = "FINANCE";
        // The width becomes the session's financeFieldCount, which the mapping log reports as
        // finance fields: 3.
        finance.width = 3;
        finance.finance_entries = {
            {"SH600000", {HistoryFinanceInfo{Datetime(2020, 4, 20), Datetime(2020, 3, 31), {1.0f, 2.0f, 3.0f}}}}};
        m_baseName = buildBaseInfo(9, {weights, finance});
        ASSERT_FALSE(m_kdataName.empty());
        ASSERT_FALSE(m_baseName.empty());
    }

    std::string m_kdataName;
    std::string m_baseName;
};

TEST_F(MapSessionTest, NotConnectedChangesNothingAndALaterCallMaps) {
    ScriptedServer server(m_addr);
    server.setScript([&](Cmd, Bytes&&, RetCode&) { return shmInfoBody(7, m_kdataName, 9, m_baseName); });
    IpcConnector connector(m_addr);
    ASSERT_FALSE(connector.connected());
    // While not connected, `mapSessionShm` leaves the session null. No session is stored, so a
    // later call can still map.
    connector.mapSessionShm();
    EXPECT_EQ(connector.session(), nullptr);

    server.start();
    // `init` dials again, now that the server listens.
    ASSERT_TRUE(connector.init(m_addr));
    LogCapture logs;
    connector.mapSessionShm();
    const auto session = connector.session();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->kdata, nullptr);
    ASSERT_NE(session->baseInfo, nullptr);
    EXPECT_EQ(session->kdataEpoch, 7u);
    EXPECT_EQ(session->baseInfoEpoch, 9u);
    EXPECT_EQ(session->financeFieldCount, 3u);
    // The reader accessors return the raw pointers held by the current session.
    EXPECT_EQ(connector.kdataReader(), session->kdata.get());
    EXPECT_EQ(connector.baseInfoReader(), session->baseInfo.get());
    // The log text uses the announced epoch and the number of stocks the segment covers, here 1
    // (SH600000).
    EXPECT_EQ(logs.count(info, fmt::format("Mapped zelmar kdata shm cache: {} (epoch: 7, covered stock entries: 1)",
                                           m_kdataName)),
              1u);
    EXPECT_EQ(logs.count(info, fmt::format("Mapped zelmar base info shm cache: {} (epoch: 9, covered stock entries: "
                                           "{}, finance fields: 3)",
                                           m_baseName, session->baseInfo->coveredCount())),
              1u);

    // A second call maps nothing again.
    connector.mapSessionShm();
    // The second call keeps the same session and sends no second getShmCacheInfo query.
    EXPECT_EQ(connector.session(), session);
    EXPECT_EQ(server.count(Cmd::getShmCacheInfo), 1u);
}

TEST_F(MapSessionTest, AnnouncedSegments) {
    struct Case {
        const char* what;
        uint64_t kdataEpoch;
        bool kdataNamed;
        uint64_t baseEpoch;
        bool baseNamed;
        bool cutBase;  // the reply ends inside the base-information part
        bool kdata;
        bool base;
    };
    // A part is mapped only when its epoch is non-zero and its name is non-empty. A cut-short
    // base-information part loses only that part, and the K data before it is still mapped.
    const Case cases[] = {
        {"neither: epochs 0", 0, true, 0, true, false, false, false},
        {"neither: names empty", 7, false, 9, false, false, false, false},
        {"K data only", 7, true, 0, false, false, true, false},
        {"base information only", 0, false, 9, true, false, false, true},
        {"both", 7, true, 9, true, false, true, true},
        {"base-information part cut short", 7, true, 9, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(m_addr);
        Bytes body =
            shmInfoBody(c.kdataEpoch, c.kdataNamed ? m_kdataName : "", c.baseEpoch, c.baseNamed ? m_baseName : "");
        if (c.cutBase) {
            // The K-data fields come first in the body, so removing the last three bytes cuts into
            // the base-information part only.
            body.resize(body.size() - 3);
        }
        // Copied into the lambda so each case's server keeps its own body.
        server.setScript([body](Cmd, Bytes&&, RetCode&) { return body; });
        server.start();
        IpcConnector connector(m_addr);
        LogCapture logs;
        connector.mapSessionShm();
        const auto session = connector.session();
        ASSERT_NE(session, nullptr);  // stored also without a reader
        EXPECT_EQ(session->kdata != nullptr, c.kdata);
        EXPECT_EQ(session->baseInfo != nullptr, c.base);
        // An epoch is recorded only for a part that got a reader. An announced epoch is stored as
        // 0 when its part was not mapped.
        EXPECT_EQ(session->kdataEpoch, c.kdata ? 7u : 0u);
        EXPECT_EQ(session->baseInfoEpoch, c.base ? 9u : 0u);
        EXPECT_EQ(server.count(Cmd::getShmCacheInfo), 1u);  // no retry
        // An empty text matches every warning, so none may be logged in any case.
        EXPECT_EQ(logs.count(warn, ""), 0u);
        server.stop();
    }
}

TEST_F(MapSessionTest, AKDataSegmentThatDoesNotOpenIsRetriedThreeTimes) {
    ScriptedServer server(m_addr);
    // The announced K-data name cannot be opened, while the base-information name can.
    server.setScript([&](Cmd, Bytes&&, RetCode&) { return shmInfoBody(7, "zt_no_such_segment", 9, m_baseName); });
    server.start();
    IpcConnector connector(m_addr);
    LogCapture logs;
    connector.mapSessionShm();
    // Each failed K-data open counts as a failed attempt. After three queries the connector stops,
    // each attempt having logged its fallback warning.
    EXPECT_EQ(server.count(Cmd::getShmCacheInfo), 3u);
    EXPECT_EQ(logs.count(warn, "Failed map zelmar kdata shm cache: zt_no_such_segment, fallback to ipc query!"), 3u);
    const auto session = connector.session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->kdata, nullptr);
    // The base information is still mapped even though the K data never opened.
    ASSERT_NE(session->baseInfo, nullptr);
    EXPECT_EQ(connector.kdataReader(), nullptr);
    EXPECT_NE(connector.baseInfoReader(), nullptr);
}

TEST_F(MapSessionTest, NoAnswerInThreeAttemptsLeavesASessionWithoutReaders) {
    ScriptedServer server(m_addr);
    // Every attempt gets an error code, so no shm information ever arrives.
    server.setScript([](Cmd, Bytes&&, RetCode& ret) {
        ret = RetCode::error;
        return errorBody("busy");
    });
    server.start();
    IpcConnector connector(m_addr);
    LogCapture logs;
    connector.mapSessionShm();
    EXPECT_EQ(server.count(Cmd::getShmCacheInfo), 3u);
    EXPECT_EQ(logs.count(warn,
                         "Failed fetch shm cache info from zelmar shm server, this session will fallback to "
                         "ipc/local query!"),
              1u);
    // A session is stored anyway, with no readers, so readers fall back to queries for the rest of
    // the session.
    ASSERT_NE(connector.session(), nullptr);
    EXPECT_EQ(connector.session()->kdata, nullptr);
    EXPECT_EQ(connector.session()->baseInfo, nullptr);
}

TEST_F(MapSessionTest, AnUndecodableAnswerCountsAsNone) {
    RawReplyServer raw(m_addr, Bytes{1, 2, 3});
    IpcConnector connector(m_addr);
    LogCapture logs;
    connector.mapSessionShm();
    // One frame error per attempt, three in all, then the single fetch warning.
    EXPECT_EQ(logs.count(err, "Invalid ipc response frame!"), 3u);
    EXPECT_EQ(logs.count(warn, "Failed fetch shm cache info"), 1u);
    ASSERT_NE(connector.session(), nullptr);
}

// --- forwarders -----------------------------------------------------------------

TEST_F(IpcConnectorTest, ForwardersWithoutAConnectorFailSilently) {
    // With no connector registered, each forwarder returns its failure value (false, or
    // `Datetime::min()`) without logging.
    ipc::registerRealtimeForwarder(nullptr);
    LogCapture logs;
    EXPECT_FALSE(ipc::ipcForwardRealtimeUpdate("SH600000", "DAY", KRecord()));
    EXPECT_EQ(ipc::ipcForwardGetLastUpdateTime("SH600000", "DAY"), Datetime::min());
    EXPECT_FALSE(ipc::ipcForwardPullFromBufferServer("tcp://127.0.0.1:1", {"SH600000"}, "DAY"));
    EXPECT_EQ(logs.records().size(), 0u);
}

TEST_F(IpcConnectorTest, ForwardersCarryTheirBodiesAndReadTheReplies) {
    ScriptedServer server(m_addr);
    std::mutex mutex;
    std::vector<std::string> seen;
    // Read on the server's threads while the test thread changes it, hence atomic.
    std::atomic<int> replyMode{0};  // 0 normal, 1 empty body, 2 date-time beyond the host's range
    server.setScript([&](Cmd cmd, Bytes&& body, RetCode&) {
        ipc::Reader rd(body.data(), body.size());
        ipc::Encoder en;
        // Server threads append to `seen`, and the test thread compares it later.
        std::lock_guard lock(mutex);
        if (cmd == Cmd::realtimeUpdate) {
            const auto req = ipc::decodeRealtimeUpdateRequest(rd);
            // Each line records the fields the server decoded and whether the decoder stayed ok,
            // so the expected list shows each body arrived whole.
            seen.push_back(fmt::format("17 {} {} {} ok={}", req.market_code, req.ktype, req.record.close, rd.ok()));
            // The flag depends on the forwarded close, so the forwarder's bool must come from the
            // reply.
            ipc::encodeFlagReply(en, req.record.close > 0);
        } else if (cmd == Cmd::getLastUpdateTime) {
            const auto req = ipc::decodeLastUpdateTimeRequest(rd);
            seen.push_back(fmt::format("18 {} {} ok={}", req.market_code, req.ktype, rd.ok()));
            if (replyMode == 2) {
                // A hand-written date-time reply with the largest u64 tick count. The forwarder
                // must reject it as out of the host's range.
                en.putU8(0);
                en.putU64(UINT64_MAX);
            } else {
                ipc::encodeDatetimeFull(en, Datetime(2024, 5, 6, 9, 31));
            }
        } else if (cmd == Cmd::pullFromBufferServer) {
            auto req = ipc::decodePullFromBufferServerHead(rd);
            ipc::decodePullFromBufferServerCodes(rd, req);
            seen.push_back(fmt::format("19 {} {} {} ok={}", req.addr, req.ktype, fmt::join(req.codes, ","), rd.ok()));
            ipc::encodeFlagReply(en, true);
        }
        // Mode 1 answers every command with an empty body, too short for any reply decoder.
        return replyMode == 1 ? Bytes{} : en.release();
    });
    server.start();
    // All forwarders below go through this one registered connector.
    ipc::registerRealtimeForwarder(std::make_shared<IpcConnector>(m_addr));

    KRecord record(Datetime(2024, 5, 6), 1, 2, 0.5, 1.5, 100, 10);
    EXPECT_TRUE(ipc::ipcForwardRealtimeUpdate("SH600000", "DAY", record));
    record.close = 0;
    EXPECT_FALSE(ipc::ipcForwardRealtimeUpdate("SH600000", "DAY", record));  // the reply's u8 is 0
    EXPECT_EQ(ipc::ipcForwardGetLastUpdateTime("SZ000001", "MIN5"), Datetime(2024, 5, 6, 9, 31));
    EXPECT_TRUE(ipc::ipcForwardPullFromBufferServer("tcp://127.0.0.1:9", {"SH600000", "SZ000001"}, "DAY"));
    EXPECT_EQ(seen, (std::vector<std::string>{"17 SH600000 DAY 1.5 ok=true", "17 SH600000 DAY 0 ok=true",
                                              "18 SZ000001 MIN5 ok=true",
                                              "19 tcp://127.0.0.1:9 DAY SH600000,SZ000001 ok=true"}));

    // Replies too short to read, and a tick count beyond the host's range.
    replyMode = 1;
    record.close = 1;
    EXPECT_FALSE(ipc::ipcForwardRealtimeUpdate("SH600000", "DAY", record));
    // An empty reply gives the same failure values as having no connector.
    EXPECT_EQ(ipc::ipcForwardGetLastUpdateTime("SH600000", "DAY"), Datetime::min());
    EXPECT_FALSE(ipc::ipcForwardPullFromBufferServer("tcp://127.0.0.1:9", {}, "DAY"));
    replyMode = 2;
    EXPECT_EQ(ipc::ipcForwardGetLastUpdateTime("SH600000", "DAY"), Datetime::min());
}

// The process-wide warn-once flag is never cleared: this is the one test of the
// binary whose real-time forwards fail.
TEST_F(IpcConnectorTest, FailedForwardsWarnOnceForRealtimeAndEveryTimeForPulls) {
    ipc::registerRealtimeForwarder(std::make_shared<IpcConnector>(m_addr));  // nobody listens
    LogCapture logs;
    std::vector<std::thread> threads;
    // Eight threads each make 20 failing realtime forwards and 20 last-update-time queries, 160 of
    // each. Exactly one realtime warning must appear across all threads.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_FALSE(ipc::ipcForwardRealtimeUpdate("SH600000", "DAY", KRecord()));
                EXPECT_EQ(ipc::ipcForwardGetLastUpdateTime("SH600000", "DAY"), Datetime::min());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(logs.count(warn, "Failed forward realtime update to shm server (SH600000 DAY)!"), 1u);
    EXPECT_FALSE(ipc::ipcForwardPullFromBufferServer("tcp://127.0.0.1:9", {"SH600000", "SZ000001"}, "DAY"));
    EXPECT_FALSE(ipc::ipcForwardPullFromBufferServer("tcp://127.0.0.1:9", {"SH600000", "SZ000001"}, "DAY"));
    // Pull forwards warn on every failure, and the warning names the K type and the number of
    // codes.
    EXPECT_EQ(logs.count(warn, "Failed forward pull-from-buffer-server to shm server (ktype DAY, 2 codes)!"), 2u);
    EXPECT_EQ(logs.count(warn, ""), 3u);  // the last-update-time question logs nothing
}

}  // namespace
}  // namespace zel::clienttest
