/*
 * Tests MirrorHub, the server that answers IPC commands from the host's market and mirrors its K
 * data and base information into shared memory segments. Most tests call the handler _handle
 * directly through the fixture's call(), which turns thrown exceptions into error replies the way
 * the reply server does. Others put the handler behind a real IpcServer and query it from
 * mirrorhub_ipc_helper in a separate process, or start mirrorhub_server_helper to contend for the
 * instance lock. The fixture fills the test market and points shm_ipc_dir at the per-test
 * directory m_dir, so sockets, lock files and segment names stay inside each test's own space.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/MirrorHub.h"
#include "plugin_mirrorhub/src/ipc/BaseInfoShmReader.h"
#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcServer.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "testing/HelperProcess.h"
#include "testing/HexBytes.h"
#include "plugin_mirrorhub/test/ServerTestMarket.h"
#include "plugin_mirrorhub/test/ShmTestPattern.h"
#include "plugin_mirrorhub/test/ShmTestSupport.h"
#include "testing/TestEnv.h"
#include "zelmar/Exception.h"
#include "zelmar/Null.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"
#include "zelmar/ipc/ShmHooks.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::ipc {
namespace {

using Bytes = std::vector<uint8_t>;
using standin::LogCapture;

// Runs f on a fresh Encoder and returns the bytes it wrote, so each case can build its request
// body inline as a lambda.
template <typename F>
Bytes body(F&& f) {
    Encoder en;
    f(en);
    return en.release();
}

// A body made of one encoded string. This is the request shape of the single-code commands, and
// also the shape call() gives the error replies it builds from exceptions.
Bytes stringBody(const std::string& s) {
    return body([&](Encoder& en) { en.putString(s); });
}

// Decodes a reply body as an error reply. Use it only on replies whose return code was error;
// other bodies have other layouts.
std::string errorText(const Bytes& reply) {
    Reader rd(reply.data(), reply.size());
    return decodeErrorReply(rd);
}

// The whole check text up to the line number: expression, message, function, file.
std::string checkText(const std::string& expr, const std::string& message) {
    // The function part is fixed to _handle, so only checks raised inside the handler match.
    // Callers compare with starts_with because the text after the colon varies.
    return fmt::format("ZEL_CHECK({}) {} [_handle] (plugin_mirrorhub/src/MirrorHub:", expr, message);
}

// Runs a shell command line; its standard output and error go to out.
int runProgram(const std::string& cmd, std::string& out) {
    // out is cleared first, so a reused buffer never carries an earlier command's output into the
    // comparison.
    out.clear();
    // The "2>&1" sends the child's standard error down the same pipe, so out holds both streams.
    // popen goes through the shell, which is why callers wrap paths and hex bodies in single
    // quotes.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    // Returns -1 when the pipe cannot be opened; every caller treats anything other than 0 as
    // failure.
    if (p == nullptr) {
        return -1;
    }
    char buf[512];
    // fgets reads at most 511 bytes per call. A longer line arrives in pieces that concatenate
    // back unchanged.
    while (::fgets(buf, sizeof buf, p)) {
        out += buf;
    }
    // pclose returns the wait status, not the exit code. Callers either compare it with 0 (exited
    // with 0), use WIFEXITED/WEXITSTATUS, or shift right by 8.
    return ::pclose(p);
}

// The market codes of a K type's entries, in the order the segment holds them.
std::vector<std::string> segmentKeys(const std::string& name, const std::string& ktype) {
    // Reads the raw segment bytes directly, so the test checks the layout itself rather than what
    // KDataShmReader makes of it.
    const Bytes b = shmtest::segmentBytes(name);
    std::vector<std::string> keys;
    // The header gives the number of K-type rows. The rows follow right after the header, one
    // ShmKTypeEntry each.
    const auto ktypes = shmtest::at<uint32_t>(b, offsetof(ShmKDataHeader, ktype_count));
    for (uint32_t k = 0; k < ktypes; ++k) {
        // Row k starts at sizeof(ShmKDataHeader) + k * sizeof(ShmKTypeEntry); for example, k = 2
        // skips the header and two whole rows.
        const size_t row = sizeof(ShmKDataHeader) + k * sizeof(ShmKTypeEntry);
        // shmtest::key reads the key stored at the given offset. Rows for other K types are
        // skipped, and if two rows matched, their keys would be concatenated in row order.
        if (shmtest::key(b, row) != ktype) {
            continue;
        }
        // entry_offset is an absolute offset into the segment. The stock entries of one K type sit
        // back to back from there, entry_count of them.
        const auto first = shmtest::at<uint64_t>(b, row + offsetof(ShmKTypeEntry, entry_offset));
        const auto n = shmtest::at<uint32_t>(b, row + offsetof(ShmKTypeEntry, entry_count));
        for (uint32_t i = 0; i < n; ++i) {
            // Each stock entry starts with its market code, so the returned vector shows the order
            // in which the publish sorted the stocks.
            keys.push_back(shmtest::key(b, first + i * sizeof(ShmStockEntry)));
        }
    }
    return keys;
}

// What the helper's kdump prints for these codes when the segment holds the host's records.
std::string hostDump(const std::vector<std::string>& codes, const std::string& ktype) {
    // Builds the text the helper prints: a "code count" line per code, then one recordLine per
    // record. Equal strings therefore mean the same counts and the same records in the same order.
    std::string out;
    for (const auto& code : codes) {
        // KQuery(0, Null<int64_t>(), ktype) asks for every record of the K type from index 0 to
        // the end.
        const KRecordList list = getStock(code).getKRecordList(KQuery(0, Null<int64_t>(), ktype));
        out += fmt::format("{} {}\n", code, list.size());
        for (const auto& r : list) {
            out += shmtest::recordLine(r) + "\n";
        }
    }
    return out;
}

// The segment's records of these codes as a second process copies them.
std::string helperDump(const std::string& segment, const std::vector<std::string>& codes, const std::string& ktype) {
    // The binary path is quoted for the shell. The segment name, the K type and the codes are
    // passed bare, which works because they contain no spaces or quotes.
    std::string cmd = fmt::format("'{}' kdump {} {}", zel::testing::binPath("mirrorhub_ipc_helper"), segment, ktype);
    for (const auto& c : codes) {
        cmd += " " + c;
    }
    std::string out;
    // EXPECT rather than ASSERT, so a failing helper still returns its output and the dump
    // comparison shows what it printed.
    EXPECT_EQ(runProgram(cmd, out), 0) << out;
    return out;
}

// Base fixture for the hub tests; ShmFixture supplies m_dir and m_cleanup, and names pushed to
// m_cleanup are segments that still need removing after the test.
class MirrorHubTest : public shmtest::ShmFixture {
protected:
    // The base SetUp runs first because m_dir must exist before shm_ipc_dir can point at it. The
    // main parameter block is replaced with one holding only shm_ipc_dir.
    void SetUp() override {
        ShmFixture::SetUp();
        servertest::fillServerMarket();
        Parameter main;
        main.set<std::string>("shm_ipc_dir", m_dir.string());
        StockManager::instance().setMainParameter(main);
    }

    // Calls the handler as the reply server does; exceptions become error replies.
    Bytes call(MirrorHub& hub, Cmd cmd, Bytes in, RetCode& ret) {
        // ret starts as success. The handler can set another code, such as notReady, while still
        // writing a normal reply body.
        ret = RetCode::success;
        try {
            Encoder reply;
            // The request body is moved into the handler; callers that reuse a body pass a copy.
            hub._handle(cmd, std::move(in), ret, reply);
            return reply.release();
        } catch (const std::exception& e) {
            ret = RetCode::error;
            return stringBody(e.what());
        }
    }

    standin::ScopedMarketReset m_reset;
};

// Every check the handler raises must reach the caller as its full text, with expression, message
// and function. A case whose text is empty must succeed instead.
TEST_F(MirrorHubTest, ChecksAnswerTheWholeCheckText) {
    MirrorHub hub;
    // longAddr has 6 + 251 = 257 characters, one over the 256 limit; longAddr.substr(0, 256) is
    // exactly at the limit.
    const std::string longAddr = "tcp://" + std::string(251, 'a');
    struct Case {
        std::string name;
        Cmd cmd;
        Bytes in;
        std::string text;  // empty: success expected
    };
    // Cases run in order against one hub. The two successful pull cases are also the only pulls
    // that reach the forwarding step, which is checked after the loop.
    const std::vector<Case> cases = {
        {"body short", Cmd::getStockInfo, Bytes{3, 0, 'S'}, checkText("rd.ok()", "Invalid request body!")},
        {"kdata body short", Cmd::getKRecordList, stringBody("SH600000"),
         checkText("rd.ok()", "Invalid request body!")},
        {"one key", Cmd::getKRecordList, body([](Encoder& en) {
             // The request is well formed but names a stock the market lacks, so the stock lookup
             // check fires, not the body check.
             encodeKDataRequest(en, {"SH999999", KQuery(0, 10)});
         }),
         checkText("!stk.isNull()", "Not found stock: SH999999!")},
        {"two keys", Cmd::getStockWeightList, body([](Encoder& en) {
             // Market and code travel separately in a range request. The message shows them
             // joined, as SH999999.
             encodeStockRangeRequest(en, {"SH", "999999", Datetime::min(), Datetime()});
         }),
         checkText("!stk.isNull()", "Not found stock: SH999999!")},
        {"ktype", Cmd::getLastUpdateTime, body([](Encoder& en) {
             // The body reads fine; only the K type is rejected, and the rejected name appears in
             // the message.
             encodeLastUpdateTimeRequest(en, {"SH600000", "NOPE"});
         }),
         checkText("KQuery::isValidKType(ktype)", "Invalid ktype: NOPE!")},
        {"driver", Cmd::getAllHolidays, {}, checkText("driver", "BaseInfo driver is null!")},
        {"finance driver", Cmd::getFinanceInfo, body([](Encoder& en) {
             // The finance command needs the base-info driver, which this market does not have, so
             // it fails the same check as getAllHolidays.
             encodeStockNameRequest(en, {"SH", "600000"});
         }),
         checkText("driver", "BaseInfo driver is null!")},
        {"addr tcp:// alone", Cmd::pullFromBufferServer,
         body([](Encoder& en) { encodePullFromBufferServerRequest(en, "tcp://", "DAY", {}); }),
         checkText("addr.size() >= 7 && addr.size() <= 256 && addr.starts_with(\"tcp://\")",
                   "Invalid buffer server addr: tcp://!")},
        {"addr 257", Cmd::pullFromBufferServer,
         body([&](Encoder& en) { encodePullFromBufferServerRequest(en, longAddr, "DAY", {}); }),
         checkText("addr.size() >= 7 && addr.size() <= 256 && addr.starts_with(\"tcp://\")",
                   "Invalid buffer server addr: " + longAddr + "!")},
        {"addr scheme", Cmd::pullFromBufferServer,
         body([](Encoder& en) { encodePullFromBufferServerRequest(en, "tcp:/x", "DAY", {}); }),
         checkText("addr.size() >= 7 && addr.size() <= 256 && addr.starts_with(\"tcp://\")",
                   "Invalid buffer server addr: tcp:/x!")},
        {"addr 7", Cmd::pullFromBufferServer, body([](Encoder& en) {
             encodePullFromBufferServerRequest(en, "tcp://x", "DAY", {"SH600000", "XX1"});
         }),
         ""},
        {"addr 256", Cmd::pullFromBufferServer,
         body([&](Encoder& en) { encodePullFromBufferServerRequest(en, longAddr.substr(0, 256), "DAY", {}); }), ""},
        {"codes cut", Cmd::pullFromBufferServer, body([](Encoder& en) {
             // The count promises two codes, but only two single bytes follow the first code, so
             // the reader runs short and rd.ok() fails.
             en.putString("tcp://x");
             en.putString("DAY");
             en.putU32(2);
             en.putString("SH600000");
             en.putU8(9);
             en.putU8(0);
         }),
         checkText("rd.ok()", "Invalid request body!")},
        {"empty category", Cmd::saveBlock, body([](Encoder& en) { encodeBlock(en, Block("", "x")); }),
         checkText("!block.category().empty()", "block's category can not be empty!")},
        {"empty name", Cmd::saveBlock, body([](Encoder& en) { encodeBlock(en, Block("c", "")); }),
         checkText("!block.name().empty()", "block's name can not be empty!")},
        {"remove empty", Cmd::removeBlock, body([](Encoder& en) {
             encodeRemoveBlockRequest(en, {"c", ""});
         }),
         checkText("!category.empty() && !name.empty()", "block's category/name can not be empty!")},
    };
    // SCOPED_TRACE labels any failure with the case name, since many cases share one command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetCode ret;
        // c.in is const here, so call() receives a copy and the case list is left untouched.
        const Bytes reply = call(hub, c.cmd, c.in, ret);
        if (c.text.empty()) {
            EXPECT_EQ(ret, RetCode::success);
        } else {
            EXPECT_EQ(ret, RetCode::error);
            // A prefix match, because the text continues with the source position after the colon.
            EXPECT_TRUE(errorText(reply).starts_with(c.text)) << errorText(reply);
        }
    }
    // Only the two passing pull cases were forwarded; the bad addresses and the cut body failed
    // before the forwarding step.
    const auto pulls = standin::pullFromBufferServerCalls();
    ASSERT_EQ(pulls.size(), 2u);
    EXPECT_EQ(pulls[0].market_codes, std::vector<std::string>{"SH600000"});  // unknown codes left out
    EXPECT_EQ(pulls[0].ktype, KQuery::DAY);
    // The "addr 256" case sent an empty code list, and the list stays empty when forwarded.
    EXPECT_TRUE(pulls[1].market_codes.empty());
}

// Replies built from the market and from the hub's own state: status, cache info, unknown
// commands, stock info, finance, K records and real-time updates.
TEST_F(MirrorHubTest, AnswersFromTheMarketAndItsOwnState) {
    MirrorHub hub;
    RetCode ret;
    // Before any publish and before ready.
    Bytes reply = call(hub, Cmd::getStatus, {}, ret);
    EXPECT_EQ(ret, RetCode::notReady);
    EXPECT_EQ(reply, (Bytes(17, 0)));
    // No segment is published yet, so cache info succeeds with 20 zero bytes: empty names and
    // nothing counted.
    reply = call(hub, Cmd::getShmCacheInfo, {}, ret);
    EXPECT_EQ(ret, RetCode::success);
    EXPECT_EQ(reply, (Bytes(20, 0)));

    // Two command values the handler has no case for: 24 and the largest uint16. Each must give an
    // error reply and exactly one error log line showing the value.
    for (uint16_t code : {uint16_t(24), uint16_t(65535)}) {
        LogCapture log;
        reply = call(hub, static_cast<Cmd>(code), {}, ret);
        EXPECT_EQ(ret, RetCode::error);
        EXPECT_EQ(errorText(reply), "Unknown cmd!");
        EXPECT_EQ(log.count(spdlog::level::err, fmt::format("Unknown ipc cmd: {}!", code)), 1u);
    }

    // Stock information: not found, with and without dates.
    reply = call(hub, Cmd::getStockInfo, stringBody("XX000000"), ret);
    Reader rd(reply.data(), reply.size());
    StockInfo info = decodeStockInfo(rd);
    EXPECT_EQ(info, StockInfo());
    EXPECT_EQ(info.type, 4294967295u);
    // A stock with real start and end dates, to contrast with SH600000, which the hub answers with
    // 0 and 99999999.
    StockInfo dated = standin::makeStockInfo("SZ", "300001", "dated");
    dated.startDate = 20200102;
    dated.endDate = 20231229;
    StockManager::instance().addStock(dated);
    for (auto [code, start, end] :
         {std::tuple<std::string, uint64_t, uint64_t>{"SH600000", 0, 99999999}, {"SZ300001", 20200102, 20231229}}) {
        reply = call(hub, Cmd::getStockInfo, stringBody(code), ret);
        Reader r(reply.data(), reply.size());
        const StockInfo got = decodeStockInfo(r);
        EXPECT_EQ(got.startDate, start) << code;
        EXPECT_EQ(got.endDate, end) << code;
        EXPECT_EQ(got.valid, 1u);
    }

    // History finance: reports on 2023-03-31 and 2023-06-30; start day in, end day out.
    auto finance = [&](Datetime start, Datetime end) {
        Bytes r = call(hub, Cmd::getHistoryFinance, body([&](Encoder& en) {
                           encodeStockRangeRequest(en, {"SH", "600000", start, end});
                       }),
                       ret);
        Reader rr(r.data(), r.size());
        return decodeHistoryFinanceList(rr).size();
    };
    // Worked through the two reports: [03-31, 06-30) holds only 03-31, giving 1; [03-31, 07-01)
    // holds both, giving 2; an empty or reversed range gives 0.
    EXPECT_EQ(finance(Datetime(2023, 3, 31), Datetime(2023, 6, 30)), 1u);
    EXPECT_EQ(finance(Datetime(2023, 3, 31), Datetime(2023, 7, 1)), 2u);
    EXPECT_EQ(finance(Datetime(2023, 6, 30), Datetime(2023, 6, 30)), 0u);
    EXPECT_EQ(finance(Datetime(2023, 7, 1), Datetime(2023, 3, 1)), 0u);

    // K records, as the stock gives them.
    reply = call(hub, Cmd::getKRecordList, body([](Encoder& en) {
                     encodeKDataRequest(en, {"SH600000", KQuery(0, 5)});
                 }),
                 ret);
    Reader kr(reply.data(), reply.size());
    EXPECT_EQ(decodeKRecordList(kr), getStock("SH600000").getKRecordList(KQuery(0, 5)));

    // Real-time update: applied for a known stock, nothing for an unknown one.
    const KRecord next = servertest::bar(Datetime(2024, 2, 1), 99);
    reply = call(hub, Cmd::realtimeUpdate, body([&](Encoder& en) {
                     encodeRealtimeUpdateRequest(en, {"SH600000", "DAY", next});
                 }),
                 ret);
    EXPECT_EQ(reply, Bytes{1});
    EXPECT_EQ(getStock("SH600000").getCount(KQuery::DAY), servertest::kDayBars + 1);
    // An unknown stock gets a normal reply whose byte is 0, not an error.
    reply = call(hub, Cmd::realtimeUpdate, body([&](Encoder& en) {
                     encodeRealtimeUpdateRequest(en, {"XX000000", "DAY", next});
                 }),
                 ret);
    EXPECT_EQ(reply, Bytes{0});
    // An unknown stock's last update time is Datetime::min, again with no error.
    reply = call(hub, Cmd::getLastUpdateTime, body([](Encoder& en) {
                     encodeLastUpdateTimeRequest(en, {"XX000000", "DAY"});
                 }),
                 ret);
    Reader lr(reply.data(), reply.size());
    EXPECT_EQ(decodeDatetimeFull(lr), Datetime::min());
}

// The reply server calls the handler on many threads at once: stock commands, block
// commands and block refreshes interleaved (also run under ThreadSanitizer).
TEST_F(MirrorHubTest, HandlerCallsFromManyThreadsAtOnce) {
    MirrorHub hub;
    // A first refresh, so the copy exists before the workers read it.
    hub._refreshBlocks();
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    // Refreshes until stop is set, which happens only after every worker has joined, so refreshes
    // overlap every worker call.
    std::thread refresher([&] {
        while (!stop.load()) {
            hub._refreshBlocks();
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        // t % 3 maps eight threads onto three codes, so several threads update the same stock at
        // once.
        pool.emplace_back([&, t] {
            const std::string mine = servertest::kStockCodes[t % 3];
            const Bytes kdata = body([&](Encoder& en) { encodeKDataRequest(en, {mine, KQuery(0, 5)}); });
            for (int i = 0; i < 150; ++i) {
                RetCode ret;
                Bytes r = call(hub, Cmd::getStockInfo, stringBody(mine), ret);
                Reader rd(r.data(), r.size());
                const StockInfo info = decodeStockInfo(rd);
                // A bool added to an atomic int counts 1 per bad reply; this also catches a thread
                // receiving another thread's stock.
                wrong += ret != RetCode::success || info.market + info.code != mine;
                r = call(hub, Cmd::getKRecordList, kdata, ret);
                wrong += ret != RetCode::success || r.empty();
                // The newest record with only close changed is an update of the same bar, so the
                // update changes the last record instead of adding one.
                KRecord last = getStock(mine).getKRecordList(KQuery(-1)).back();
                last.close = i;
                call(hub, Cmd::realtimeUpdate, body([&](Encoder& en) {
                         encodeRealtimeUpdateRequest(en, {mine, "DAY", last});
                     }),
                     ret);
                wrong += ret != RetCode::success;
                // Each thread owns its category t<n> and cycles its names b0..b3, saving b(i%4)
                // and removing b((i+2)%4).
                Block b(fmt::format("t{}", t), fmt::format("b{}", i % 4));
                b.add(mine);
                call(hub, Cmd::saveBlock, body([&](Encoder& en) { encodeBlock(en, b); }), ret);
                wrong += ret != RetCode::success;
                call(hub, Cmd::removeBlock, body([&](Encoder& en) {
                         encodeRemoveBlockRequest(en, {b.category(), fmt::format("b{}", (i + 2) % 4)});
                     }),
                     ret);
                wrong += ret != RetCode::success;
                r = call(hub, Cmd::getBlockList, {}, ret);
                Reader br(r.data(), r.size());
                decodeBlockList(br);
                wrong += !br.ok();
                // Results are not checked; these calls only add load on the shared state.
                call(hub, Cmd::getShmCacheInfo, {}, ret);
                call(hub, Cmd::getStatus, {}, ret);
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    stop = true;
    refresher.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each thread's category ends with the two blocks its last saves left.
    hub._refreshBlocks();
    RetCode ret;
    const Bytes r = call(hub, Cmd::getBlockList, {}, ret);
    Reader rd(r.data(), r.size());
    EXPECT_EQ(decodeBlockList(rd).size(), StockManager::instance().getBlockList("").size());
    // Worked through for thread 0: i = 148 saves b0 and removes b2; i = 149 saves b1 and removes
    // b3. That leaves b0 and b1.
    EXPECT_EQ(StockManager::instance().getBlockList("t0").size(), 2u);
}

// The hub's block copy follows the host: a refresh copies it, and saves and removals change the
// copy at once without a refresh. Host failures leave the copy as it was.
TEST_F(MirrorHubTest, BlockCopyFollowsTheHost) {
    MirrorHub hub;
    StockManager& sm = StockManager::instance();
    RetCode ret;
    // Each block is written as "category/name:size", so order, membership and stock counts are
    // compared in one vector.
    auto blocks = [&] {
        Bytes r = call(hub, Cmd::getBlockList, {}, ret);
        Reader rd(r.data(), r.size());
        std::vector<std::string> names;
        for (const Block& b : decodeBlockList(rd)) {
            names.push_back(b.category() + "/" + b.name() + ":" + std::to_string(b.size()));
        }
        return names;
    };
    hub._refreshBlocks();
    const std::vector<std::string> initial = {"industry/banks:2", "concept/ports:1"};
    EXPECT_EQ(blocks(), initial);

    // A failed refresh throws and keeps the previous copy; it does not clear it.
    sm.setBlockListFailure(true);
    EXPECT_THROW(hub._refreshBlocks(), zel::exception);
    EXPECT_EQ(blocks(), initial);
    sm.setBlockListFailure(false);

    // Saving industry/banks with one stock replaces the two-stock block in place. The new block
    // new/one is appended at the end.
    Block banks("industry", "banks");
    banks.add("SH600000");
    call(hub, Cmd::saveBlock, body([&](Encoder& en) { encodeBlock(en, banks); }), ret);
    EXPECT_EQ(ret, RetCode::success);
    call(hub, Cmd::saveBlock, body([](Encoder& en) { encodeBlock(en, Block("new", "one")); }), ret);
    EXPECT_EQ(blocks(), (std::vector<std::string>{"industry/banks:1", "concept/ports:1", "new/one:0"}));

    // Removing a block that does not exist succeeds.
    call(hub, Cmd::removeBlock, body([](Encoder& en) { encodeRemoveBlockRequest(en, {"nowhere", "x"}); }), ret);
    EXPECT_EQ(ret, RetCode::success);
    call(hub, Cmd::removeBlock, body([](Encoder& en) { encodeRemoveBlockRequest(en, {"concept", "ports"}); }), ret);
    EXPECT_EQ(blocks(), (std::vector<std::string>{"industry/banks:1", "new/one:0"}));

    // With the host refusing to store, both a save and a removal report an error, and the copy
    // keeps its entries.
    sm.setBlockStoreFailure(true);
    Bytes r = call(hub, Cmd::saveBlock, body([](Encoder& en) { encodeBlock(en, Block("other", "two")); }), ret);
    EXPECT_EQ(ret, RetCode::error);
    EXPECT_NE(errorText(r).find("Failed to save block other:two!"), std::string::npos);
    call(hub, Cmd::removeBlock, body([](Encoder& en) { encodeRemoveBlockRequest(en, {"new", "one"}); }), ret);
    EXPECT_EQ(ret, RetCode::error);
    EXPECT_EQ(blocks(), (std::vector<std::string>{"industry/banks:1", "new/one:0"}));
}

// reserveFor gives how many extra records a K type's entry can take. nextEpoch picks the next
// epoch number from a candidate and the previous epoch.
TEST(MirrorHubRules, ReservesAndEpochs) {
    struct Case {
        std::string ktype;
        int32_t minutes;
        uint64_t reserve;
    };
    // Worked examples: MIN is 1 minute, giving 240 / 1 + 1 = 241; MIN5 gives 49; HOUR2 gives 3. A
    // length of 0, 240 or more than 240 minutes gives 2.
    for (const Case& c : std::vector<Case>{{"TRANS", 0, 2},
                                           {"MIN", 1, 241},
                                           {"MIN5", 5, 49},
                                           {"HOUR2", 120, 3},
                                           {"X240", 240, 2},
                                           {"X0", 0, 2},
                                           {"X241", 241, 2},
                                           {"DAY", 1440, 2}}) {
        EXPECT_EQ(MirrorHub::reserveFor(c.ktype, c.minutes), c.reserve) << c.ktype;
    }
    // The same rule checked over every base K type except TRANS and TIMELINE.
    for (const auto& k : KQuery::getBaseKTypeList()) {
        if (k != KQuery::TRANS && k != KQuery::TIMELINE) {
            EXPECT_EQ(MirrorHub::reserveFor(k, KQuery::getKTypeInMin(k)),
                      KQuery::getKTypeInMin(k) <= 240 ? 240 / KQuery::getKTypeInMin(k) + 1 : 2u)
                << k;
        }
    }
    // The candidate wins only when it is above the previous epoch; otherwise the result is
    // previous + 1. So (100, 99) gives 100, while (100, 100) and (5, 100) give 101.
    EXPECT_EQ(MirrorHub::nextEpoch(100, 99), 100u);
    EXPECT_EQ(MirrorHub::nextEpoch(100, 100), 101u);
    EXPECT_EQ(MirrorHub::nextEpoch(5, 100), 101u);
}

// Publishes a K-data segment, mirrors real-time updates into it, survives a failed republish, then
// publishes base information with and without finance.
TEST_F(MirrorHubTest, PublishesAndMirrors) {
    MirrorHub hub;
    LogCapture log;
    StockManager& sm = StockManager::instance();
    ASSERT_TRUE(hub._publishKDataShm());
    const std::string kname = hub.kdataShmName();
    m_cleanup.push_back(kname);
    KDataShmReader reader;
    ASSERT_TRUE(reader.open(kname));
    // Coverage follows the fill's preload settings: DAY and MIN5 are enabled, MIN is not.
    EXPECT_TRUE(reader.coversKType("DAY"));
    EXPECT_TRUE(reader.coversKType("MIN5"));
    EXPECT_FALSE(reader.coversKType("MIN"));
    EXPECT_EQ(reader.coveredCount(), 6u);
    std::vector<KRecord> list;
    ASSERT_TRUE(reader.tryGetKRecordList("SZ000001", KQuery(0), list));
    EXPECT_EQ(list, getStock("SZ000001").getKRecordList(KQuery(0)));
    // Exactly one info line, naming the segment and its total record count.
    EXPECT_EQ(log.count(spdlog::level::info, "Published kdata shm cache: " + kname + " (204 records)"), 1u);

    // Same bar: lower high, higher low change only close, amount and volume.
    const KRecord last = list.back();
    KRecord same = last;
    same.open = 1;
    same.high = last.high - 1;
    same.low = last.low + 1;
    same.close = 7;
    same.amount = 8;
    same.volume = 9;
    // The K type is given in lower case and still reaches the DAY entry.
    hub.onRealtimeUpdate("SZ000001", "day", same);
    ASSERT_TRUE(reader.tryGetKRecordList("SZ000001", KQuery(0), list));
    KRecord expect = last;
    expect.close = 7;
    expect.amount = 8;
    expect.volume = 9;
    EXPECT_EQ(list.back(), expect);
    // Older, null-dated and unknown entries change nothing; new bars append up to the reserve.
    hub.onRealtimeUpdate("SZ000001", "day", servertest::bar(Datetime(2023, 1, 1), 1));
    hub.onRealtimeUpdate("SZ000001", "day", KRecord());
    hub.onRealtimeUpdate("XX000001", "day", servertest::bar(Datetime(2025, 1, 1), 1));
    // Four new day bars, but DAY's reserve is 2, so two are appended and the other two are dropped
    // with a single warning.
    for (int i = 0; i < 4; ++i) {
        hub.onRealtimeUpdate("SZ000001", "DAY", servertest::bar(Datetime(2025, 1, 1) + TimeDelta(i), 1));
    }
    uint64_t count = 0;
    ASSERT_TRUE(reader.tryGetCount("SZ000001", "day", count));
    EXPECT_EQ(count, servertest::kDayBars + 2);
    EXPECT_EQ(log.count(spdlog::level::warn, "Shm cache reserved area is full for SZ000001 DAY"), 1u);

    // A K type without its "_max" key fails the whole publish; the live segment stays.
    Parameter preload = sm.getPreloadParameter();
    preload.set<bool>("min", true);
    sm.setPreloadParameter(preload);
    EXPECT_FALSE(hub._publishKDataShm());
    EXPECT_EQ(log.count(spdlog::level::err, "Failed publish kdata shm cache: out_of_range in Parameter::get : min_max"),
              1u);
    EXPECT_EQ(hub.kdataShmName(), kname);

    // Base information: weights only, then with finance and the cache release.
    ASSERT_TRUE(hub._publishBaseInfoShm(false));
    m_cleanup.push_back(hub.baseInfoShmName());
    BaseInfoShmReader bi;
    ASSERT_TRUE(bi.open(hub.baseInfoShmName()));
    EXPECT_TRUE(bi.coversTable("WEIGHT"));
    EXPECT_FALSE(bi.coversTable("FINANCE"));
    EXPECT_EQ(sm.releaseMirrorHubBaseInfoCacheCount(), 0u);
    // true adds finance and triggers exactly one cache release on the host.
    ASSERT_TRUE(hub._publishBaseInfoShm(true));
    m_cleanup.push_back(hub.baseInfoShmName());
    ASSERT_TRUE(bi.open(hub.baseInfoShmName()));
    EXPECT_TRUE(bi.coversTable("FINANCE"));
    EXPECT_EQ(bi.financeValueCount(), 3u);
    EXPECT_EQ(sm.releaseMirrorHubBaseInfoCacheCount(), 1u);
}

// Each case rebuilds the market with day bars for the given stocks, sets DAY's limit, publishes,
// and checks the entries, logs, status progress and the records a second process reads.
TEST_F(MirrorHubTest, KDataEntriesFollowLimitsAndKeys) {
    // Each case fills a fresh market with day bars and the given preload block.
    struct Stk {
        std::string market, code;
        size_t bars;
    };
    struct Case {
        std::string name;
        std::vector<Stk> stocks;
        // Writes the limit into the preload block, or leaves it out.
        std::function<void(Parameter&)> limit;
        std::vector<std::string> keys;  // empty: the publish fails
        std::string log;                // a line expected once (error on failure, else warning)
    };
    // With a 2-character market, code14 gives a 16-character market code, which is too long;
    // code13 gives 15, which fits.
    const std::string code14(14, '1'), code13(13, '2');
    // "limit is exclusive": a stock is published only when its bar count is below day_max, so 999
    // bars fit and 1000 do not.
    const std::vector<Case> cases = {
        {"limit is exclusive",
         {{"SH", "600000", 999}, {"SH", "600001", 1000}},
         [](Parameter& p) { p.set<int64_t>("day_max", 1000); },
         {"SH600000"},
         ""},
        {"limit 0", {{"SH", "600000", 5}}, [](Parameter& p) { p.set<int64_t>("day_max", 0); }, {}, ""},
        {"missing limit",
         {{"SH", "600000", 5}},
         [](Parameter&) {},
         {},
         "Failed publish kdata shm cache: out_of_range in Parameter::get : day_max"},
        {"32-bit limit is widened",
         {{"SH", "600000", 999}, {"SH", "600001", 1000}},
         [](Parameter& p) {
             // Stored as int; the ASSERT makes sure the parameter really holds an int, so the case
             // truly tests widening to the 64-bit limit.
             p.set<int>("day_max", 1000);
             ASSERT_EQ(p.m_params.at("day_max").type(), typeid(int));
         },
         {"SH600000"},
         ""},
        {"limit of another type",
         {{"SH", "600000", 5}},
         [](Parameter& p) { p.set<std::string>("day_max", "1000"); },
         {},
         "Failed publish kdata shm cache: " + std::string(boost::bad_any_cast().what())},
        {"byte order",
         {{"SZ", "000001", 3}, {"SH", "60000a", 3}, {"SH", "60000B", 3}, {"SH", "6000", 3}},
         [](Parameter& p) { p.set<int64_t>("day_max", 100); },
         {"SH6000", "SH60000B", "SH60000a", "SZ000001"},
         ""},
        {"long market code",
         {{"SH", code14, 3}, {"SZ", code14, 3}, {"SH", code13, 4}},
         [](Parameter& p) { p.set<int64_t>("day_max", 100); },
         {"SH" + code13},
         "Stock SH" + code14 + " market_code too long for shm cache, skip publish it!"},
    };
    StockManager& sm = StockManager::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // reset clears the previous case's stocks, so only this case's stocks exist for the
        // publish.
        sm.reset();
        standin::addStandardMarkets();
        for (const auto& st : c.stocks) {
            Stock stk = sm.addStock(standin::makeStockInfo(st.market, st.code, st.code));
            // Daily bars from 2020-01-01, st.bars of them; setPreload marks DAY as one to publish.
            stk.setKRecordList(KQuery::DAY, servertest::bars(Datetime(2020, 1, 1), TimeDelta(1), st.bars, 10));
            stk.setPreload(KQuery::DAY, true);
        }
        // A fresh block with only day enabled, so the case's limit is the only setting that
        // varies.
        Parameter preload;
        preload.set<bool>("day", true);
        c.limit(preload);
        sm.setPreloadParameter(preload);

        MirrorHub hub;
        LogCapture log;
        const bool ok = hub._publishKDataShm();
        EXPECT_EQ(ok, !c.keys.empty());
        if (!c.log.empty()) {
            EXPECT_EQ(log.count(ok ? spdlog::level::warn : spdlog::level::err, c.log), 1u);
        }
        if (!ok) {
            // A failed first publish leaves no live segment, so the name is empty.
            EXPECT_TRUE(hub.kdataShmName().empty());
            continue;
        }
        const std::string name = hub.kdataShmName();
        m_cleanup.push_back(name);
        EXPECT_EQ(segmentKeys(name, "DAY"), c.keys);
        size_t total = 0;
        // The expected total counts only the published stocks; status progress reports this same
        // number as both current and total.
        for (const auto& k : c.keys) {
            total += getStock(k).getCount(KQuery::DAY);
        }
        EXPECT_EQ(
            log.count(spdlog::level::info, fmt::format("Published kdata shm cache: {} ({} records)", name, total)), 1u);
        RetCode ret;
        const Bytes status = call(hub, Cmd::getStatus, {}, ret);
        Reader rd(status.data(), status.size());
        const StatusReply st = decodeStatusReply(rd);
        EXPECT_EQ(st.progressCurrent, total);
        EXPECT_EQ(st.progressTotal, total);
        // A second process maps the segment and must print exactly what the host holds for these
        // codes.
        EXPECT_EQ(helperDump(name, c.keys, "DAY"), hostDump(c.keys, "DAY"));
    }
}

// The publish window: updates the host delivers while a publish collects.
TEST_F(MirrorHubTest, UpdatesDuringTheCollectionReachTheNewSegment) {
    MirrorHub hub;
    // Registers the hub as the sink, so the stock's realtimeUpdate reaches the hub too.
    registerShmMirrorSink(&hub);
    const KRecord dayLast = getStock("SZ000001").getKRecordList(KQuery(-1)).back();
    const KRecord b1 = servertest::bar(dayLast.datetime + TimeDelta(1), 500);
    const KRecord b2 = servertest::bar(dayLast.datetime + TimeDelta(2), 600);
    KRecord b1Later = b1;
    b1Later.close = 555;
    std::string firstKType;
    bool delivered = false;
    // The read hook runs during collection with each K type read. The first K type seen is
    // recorded, and the first call with a different K type fires the updates.
    standin::setBufferReadHook([&](const std::string&, const KQuery::KType& ktype) {
        if (firstKType.empty()) {
            firstKType = ktype;
        }
        if (delivered || ktype == firstKType) {
            return;
        }
        // Every stock's records of the first K type are collected by now.
        delivered = true;
        Stock stk = getStock("SH600000");
        const KRecord last = stk.getKRecordList(KQuery(-1, Null<int64_t>(), firstKType)).back();
        // Through the host, a bar 5 minutes after the last: the collected data and the mirrored
        // update must agree in the segment.
        stk.realtimeUpdate(servertest::bar(last.datetime + Minutes(5), 700), firstKType);
        // Straight to the sink, in arrival order: a replay in any other order loses b1Later or b2.
        hub.onRealtimeUpdate("SZ000001", "DAY", b1);
        hub.onRealtimeUpdate("SZ000001", "DAY", b1Later);
        hub.onRealtimeUpdate("SZ000001", "DAY", b2);
    });
    ASSERT_TRUE(hub._publishKDataShm());
    standin::setBufferReadHook(nullptr);
    ASSERT_TRUE(delivered);
    const std::string name = hub.kdataShmName();
    m_cleanup.push_back(name);
    KDataShmReader reader;
    ASSERT_TRUE(reader.open(name));
    std::vector<KRecord> list;
    ASSERT_TRUE(reader.tryGetKRecordList("SH600000", KQuery(0, Null<int64_t>(), firstKType), list));
    EXPECT_EQ(list, getStock("SH600000").getKRecordList(KQuery(0, Null<int64_t>(), firstKType)));
    EXPECT_EQ(list.back().close, 701);
    ASSERT_TRUE(reader.tryGetKRecordList("SZ000001", KQuery(0), list));
    // b1Later replaced b1 at the same date and b2 was appended: two records past the original
    // bars.
    ASSERT_EQ(list.size(), servertest::kDayBars + 2);
    EXPECT_EQ(list[servertest::kDayBars].close, 555);
    EXPECT_EQ(list.back(), b2);
    // Unregisters the sink, so later tests do not call into this destroyed hub.
    registerShmMirrorSink(nullptr);
}

// Two publishes at once: the second must not start collecting until the first has made its segment
// live.
TEST_F(MirrorHubTest, ASecondPublishCollectsAfterTheFirstHasFinished) {
    MirrorHub hub;
    const auto mainThread = std::this_thread::get_id();
    std::mutex m;
    bool secondCollected = false, secondOk = false;
    std::string seenBySecond;  // the live segment when the second publish began to collect
    std::thread second;
    standin::setBufferReadHook([&](const std::string&, const KQuery::KType&) {
        // Calls from the second thread only record, under the mutex, which segment was live when
        // the second publish first read data.
        if (std::this_thread::get_id() != mainThread) {
            std::lock_guard lock(m);
            if (!secondCollected) {
                secondCollected = true;
                seenBySecond = hub.kdataShmName();
            }
            return;
        }
        if (!second.joinable()) {
            // The second publish starts from inside the first one's collection.
            second = std::thread([&] { secondOk = hub._publishKDataShm(); });
            // Room for the second publish to collect, had it not to wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ASSERT_TRUE(hub._publishKDataShm());
    second.join();
    standin::setBufferReadHook(nullptr);
    EXPECT_TRUE(secondOk);
    // The hub had no segment before the first publish, so the second saw the first's segment live
    // only if it waited for the first to finish. The live name is read here only after the second
    // is done too: the second may well have finished before the first's caller looked.
    EXPECT_FALSE(seenBySecond.empty());
    EXPECT_NE(hub.kdataShmName(), seenBySecond);
    // Replacing the live segment removed the first publish's segment.
    EXPECT_FALSE(shmtest::segmentExists(seenBySecond));
    m_cleanup.push_back(hub.kdataShmName());
}

// After a failed publish, updates queued during it are applied right away to the segment that is
// still live.
TEST_F(MirrorHubTest, UpdatesQueuedByAFailedPublishGoLiveAtOnce) {
    MirrorHub hub;
    registerShmMirrorSink(&hub);
    ASSERT_TRUE(hub._publishKDataShm());
    m_cleanup.push_back(hub.kdataShmName());
    KDataShmReader reader;
    ASSERT_TRUE(reader.open(hub.kdataShmName()));
    StockManager& sm = StockManager::instance();
    Stock stk = getStock("SZ000001");
    KRecord same = stk.getKRecordList(KQuery(-1)).back();

    // MIN comes after DAY and has no limit: the publish fails once DAY is collected.
    Parameter preload = sm.getPreloadParameter();
    preload.set<bool>("min", true);
    sm.setPreloadParameter(preload);
    bool queued = false;
    standin::setBufferReadHook([&](const std::string&, const KQuery::KType& ktype) {
        if (!queued && ktype == KQuery::DAY) {
            queued = true;
            same.close = 77;
            // Through the host, so the update goes through the sink while the publish is
            // collecting.
            stk.realtimeUpdate(same, KQuery::DAY);
        }
    });
    EXPECT_FALSE(hub._publishKDataShm());
    standin::setBufferReadHook(nullptr);
    ASSERT_TRUE(queued);
    std::vector<KRecord> list;
    ASSERT_TRUE(reader.tryGetKRecordList("SZ000001", KQuery(0), list));
    EXPECT_EQ(list.back().close, 77);

    // With no publish running, 88 goes live directly and is part of the host data that the next
    // publish collects.
    same.close = 88;
    stk.realtimeUpdate(same, KQuery::DAY);
    preload.set<bool>("min", false);
    sm.setPreloadParameter(preload);
    ASSERT_TRUE(hub._publishKDataShm());
    m_cleanup.push_back(hub.kdataShmName());
    ASSERT_TRUE(reader.open(hub.kdataShmName()));
    ASSERT_TRUE(reader.tryGetKRecordList("SZ000001", KQuery(0), list));
    EXPECT_EQ(list.back().close, 88);
    registerShmMirrorSink(nullptr);
}

// With no segment live yet, updates queued by a failed publish have nowhere to go: they wait for
// the next publish that succeeds, behind what it collects.
TEST_F(MirrorHubTest, UpdatesQueuedByAFailedFirstPublishReachTheNextSegment) {
    MirrorHub hub;
    StockManager& sm = StockManager::instance();
    const KRecord dayLast = getStock("SZ000001").getKRecordList(KQuery(-1)).back();
    const KRecord b1 = servertest::bar(dayLast.datetime + TimeDelta(1), 500);
    const KRecord b2 = servertest::bar(dayLast.datetime + TimeDelta(2), 600);

    // MIN comes after DAY and has no limit: the publish fails once DAY is collected.
    Parameter preload = sm.getPreloadParameter();
    preload.set<bool>("min", true);
    sm.setPreloadParameter(preload);
    bool queued = false;
    standin::setBufferReadHook([&](const std::string&, const KQuery::KType& ktype) {
        if (!queued && ktype == KQuery::DAY) {
            queued = true;
            // Sent straight to the sink while the failing publish collects; with no live segment,
            // it is held until a publish succeeds.
            hub.onRealtimeUpdate("SZ000001", "DAY", b1);
        }
    });
    EXPECT_FALSE(hub._publishKDataShm());
    ASSERT_TRUE(queued);
    EXPECT_TRUE(hub.kdataShmName().empty());

    // The next publish queues more while it collects; both reach its segment in arrival order.
    queued = false;
    standin::setBufferReadHook([&](const std::string&, const KQuery::KType& ktype) {
        if (!queued && ktype == KQuery::DAY) {
            queued = true;
            hub.onRealtimeUpdate("SZ000001", "DAY", b2);
        }
    });
    preload.set<bool>("min", false);
    sm.setPreloadParameter(preload);
    ASSERT_TRUE(hub._publishKDataShm());
    standin::setBufferReadHook(nullptr);
    ASSERT_TRUE(queued);
    m_cleanup.push_back(hub.kdataShmName());
    KDataShmReader reader;
    ASSERT_TRUE(reader.open(hub.kdataShmName()));
    std::vector<KRecord> list;
    ASSERT_TRUE(reader.tryGetKRecordList("SZ000001", KQuery(0), list));
    // b1, held from the failed publish, comes before b2, queued by the successful one; both follow
    // the collected bars.
    ASSERT_EQ(list.size(), servertest::kDayBars + 2);
    EXPECT_EQ(list[servertest::kDayBars], b1);
    EXPECT_EQ(list.back(), b2);
}

// The handler behind a real reply server with the server's 128 contexts, asked by other processes.
class MirrorHubSocketTest : public MirrorHubTest {
protected:
    void SetUp() override {
        MirrorHubTest::SetUp();
        m_addr = "ipc://" + (m_dir / "handler.ipc").string();
        // Copies the blocks before serving, so getBlockList answers the same through the socket
        // and directly.
        m_hub._refreshBlocks();
        m_server.setAddr(m_addr);
        // Every request the server receives goes to this fixture's hub.
        m_server.setHandler(std::bind_front(&MirrorHub::_handle, &m_hub));
        m_server.start(128);
    }
    void TearDown() override {
        // The server stops before the base TearDown cleans the directory that holds its socket.
        m_server.stop();
        MirrorHubTest::TearDown();
    }
    // The helper's answers, one line "code <n> <body hex>" per command.
    std::string ask(const std::vector<std::pair<Cmd, Bytes>>& commands, const std::string& asUid = "") {
        // --uid is added only when asked; the helper then connects as that user.
        std::string cmd = fmt::format("'{}' {} cmd '{}'", zel::testing::binPath("mirrorhub_ipc_helper"),
                                      asUid.empty() ? "" : "--uid " + asUid, m_addr);
        for (const auto& [c, in] : commands) {
            // Each command is passed as its numeric code and its body in hex, quoted for the
            // shell.
            cmd += fmt::format(" {} '{}'", static_cast<uint16_t>(c), shmtest::toHex(in));
        }
        std::string out;
        // The exit status is ignored here; callers judge by the printed lines alone.
        runProgram(cmd, out);
        return out;
    }
    // Single-command form of ask.
    std::string ask(Cmd cmd, const Bytes& in, const std::string& asUid = "") { return ask({{cmd, in}}, asUid); }

    MirrorHub m_hub;
    IpcServer m_server;
    std::string m_addr;
};

// Each command's reply through the socket must be byte for byte what the handler returns directly,
// or for errors must carry the same check text.
TEST_F(MirrorHubSocketTest, AnswersOtherProcessesAsItAnswersDirectly) {
    const Bytes kdata = body([](Encoder& en) { encodeKDataRequest(en, {"SH600000", KQuery(0, 5)}); });
    struct Case {
        std::string name;
        Cmd cmd;
        Bytes in;
        std::string errorStart;  // empty: success
    };
    const std::vector<Case> cases = {
        {"status", Cmd::getStatus, {}, ""},
        {"all stocks", Cmd::getAllStockInfo, {}, ""},
        {"stock", Cmd::getStockInfo, stringBody("SZ000001"), ""},
        {"records", Cmd::getKRecordList, kdata, ""},
        {"count", Cmd::getCount, kdata, ""},
        {"weights", Cmd::getAllStockWeightList, {}, ""},
        {"blocks", Cmd::getBlockList, {}, ""},
        {"shm info", Cmd::getShmCacheInfo, {}, ""},
        {"short body", Cmd::getKRecordList, stringBody("SH600000"), checkText("rd.ok()", "Invalid request body!")},
        {"unknown stock", Cmd::getCount, body([](Encoder& en) {
             encodeKDataRequest(en, {"SH999999", KQuery(0)});
         }),
         checkText("!stk.isNull()", "Not found stock: SH999999!")},
        {"driver", Cmd::getAllHolidays, {}, checkText("driver", "BaseInfo driver is null!")},
        {"unknown command", static_cast<Cmd>(24), {}, "Unknown cmd!"},
    };
    // One client process asks them all in turn.
    std::vector<std::pair<Cmd, Bytes>> asked;
    for (const auto& c : cases) {
        asked.emplace_back(c.cmd, c.in);
    }
    // One helper process asks every case in order and prints one line per answer.
    std::istringstream answers(ask(asked));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetCode ret;
        // The direct call comes after the socket call; both only read state, so their replies
        // match.
        const Bytes direct = call(m_hub, c.cmd, c.in, ret);
        std::string got;
        std::getline(answers, got);
        if (c.errorStart.empty()) {
            EXPECT_EQ(got, fmt::format("code {} {}", static_cast<int>(ret), shmtest::toHex(direct)));
            continue;
        }
        // Error answers print code -1; substr(8) skips "code -1 " to reach the hex body.
        ASSERT_TRUE(got.starts_with("code -1 ")) << got;
        const Bytes reply = shmtest::fromHex(got.substr(8));
        EXPECT_TRUE(errorText(reply).starts_with(c.errorStart)) << errorText(reply);
    }

    // A state change from another process reaches the host and the copy.
    Block saved("concept", "remote");
    saved.add("SH600004");
    // Success with an empty body prints "code 0 " and then the newline.
    EXPECT_EQ(ask(Cmd::saveBlock, body([&](Encoder& en) { encodeBlock(en, saved); })), "code 0 \n");
    EXPECT_EQ(StockManager::instance().getBlock("concept", "remote").size(), 1u);
}

// The helper runs many client threads against the socket while this process keeps saving, removing
// and refreshing blocks. The test judges by the helper's exit status alone.
TEST_F(MirrorHubSocketTest, ThreadsOfAnotherProcessGetTheirOwnAnswersWhileBlocksChange) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            RetCode ret;
            Block b("churn", fmt::format("b{}", i % 8));
            b.add("SH600000");
            call(m_hub, Cmd::saveBlock, body([&](Encoder& en) { encodeBlock(en, b); }), ret);
            call(m_hub, Cmd::removeBlock, body([&](Encoder& en) {
                     encodeRemoveBlockRequest(en, {"churn", fmt::format("b{}", (i + 4) % 8)});
                 }),
                 ret);
            // A refresh every 16 rounds, so the copy is also replaced under the clients.
            if (i % 16 == 0) {
                m_hub._refreshBlocks();
            }
        }
    });
    std::string out;
    const int rc = runProgram(fmt::format("'{}' stockclients '{}' 32 40 SH600000 SZ000001 SH600004",
                                          zel::testing::binPath("mirrorhub_ipc_helper"), m_addr),
                              out);
    stop = true;
    changer.join();
    EXPECT_EQ(rc, 0) << out;
}

TEST_F(MirrorHubSocketTest, AnotherUserCannotSaveABlock) {
    // Connecting as another user needs a process that can change its user id.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing the user id of a child needs root";
    }
    // The directory is open to others; the socket's own mode keeps them out.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
    const Bytes save = body([](Encoder& en) { encodeBlock(en, Block("concept", "intruder")); });
    // The other user cannot connect, and no block is created.
    EXPECT_EQ(ask(Cmd::saveBlock, save, "65534"), "dial failed\n");
    EXPECT_TRUE(StockManager::instance().getBlock("concept", "intruder").category().empty());
    EXPECT_EQ(ask(Cmd::saveBlock, save, "0"), "code 0 \n");  // the server's own user is served
}

// Start in client mode, a full start, a second process contending for the lock, a load event,
// stop, a repeated stop, and a restart.
TEST_F(MirrorHubTest, LifeCycle) {
    StockManager& sm = StockManager::instance();
    {
        // In IPC client mode, start refuses: no lock file is created and no load callback is
        // registered.
        sm.setIpcClientMode(true);
        MirrorHub client;
        EXPECT_FALSE(client.start("", true, false));
        EXPECT_FALSE(std::filesystem::exists(m_dir / "zelmar_mirrorhub.lock"));
        EXPECT_EQ(standin::loadEventCallbackCount(), 0u);
        sm.setIpcClientMode(false);
    }
    MirrorHub hub;
    LogCapture log;
    ASSERT_TRUE(hub.start("", true, true));
    EXPECT_TRUE(hub.running());
    EXPECT_EQ(hub.addr(), "ipc://" + m_dir.string() + "/zelmar_shm_server.ipc");
    EXPECT_EQ(standin::loadEventCallbackCount(), 1u);
    EXPECT_EQ(standin::currentShmMirrorSink(), &hub);
    EXPECT_EQ(standin::spotAgentStartCount(), 1u);
    EXPECT_EQ(standin::lastSpotAgentStart().worker_num, 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "zelmar shm server ipc config: addr=" + hub.addr()), 1u);
    const std::string kname = hub.kdataShmName(), bname = hub.baseInfoShmName();
    ASSERT_FALSE(kname.empty());
    ASSERT_FALSE(bname.empty());
    // A start while running returns true and changes nothing.
    EXPECT_TRUE(hub.start("", false, false));  // running: nothing changes

    // A second process on the same runtime directory ends with status 1.
    const std::string cmd =
        fmt::format("'{}' --dir '{}' < /dev/null", zel::testing::binPath("mirrorhub_server_helper"), m_dir.string());
    std::string out;
    const int status = runProgram(cmd, out);
    // The second process fails to take the lock and exits with 1, printing the message.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("Another mirrorhub instance is already running on this host"), std::string::npos) << out;

    // Load events: 2 publishes a new K-data segment.
    standin::fireLoadEvent(LoadEvent::kdataLoaded);
    EXPECT_NE(hub.kdataShmName(), kname);
    EXPECT_FALSE(shmtest::segmentExists(kname));

    // Stop unregisters the load callback and the sink, stops the spot agent, removes the segments
    // and clears the K-data name.
    hub.stop(false);
    EXPECT_FALSE(hub.running());
    EXPECT_EQ(standin::loadEventCallbackCount(), 0u);
    EXPECT_EQ(standin::currentShmMirrorSink(), nullptr);
    EXPECT_EQ(standin::spotAgentStopCount(), 1u);
    EXPECT_FALSE(shmtest::segmentExists(bname));
    EXPECT_TRUE(hub.kdataShmName().empty());
    RetCode ret;
    Bytes info = call(hub, Cmd::getShmCacheInfo, {}, ret);
    Reader rd(info.data(), info.size());
    const ShmCacheInfoReply reply = decodeShmCacheInfoReply(rd);
    // Epochs survive a stop, so a restart continues numbering after them.
    EXPECT_GT(reply.kdataEpoch, 0u);
    EXPECT_GT(reply.baseInfoEpoch, 0u);
    EXPECT_TRUE(reply.kdataName.empty());
    hub.stop(false);  // a second stop does nothing

    // A restart keeps the lock: a second process still finds it held.
    ASSERT_TRUE(hub.start("", true, false));
    // The shift turns the wait status into the exit code.
    EXPECT_EQ(runProgram(cmd, out) >> 8, 1);
    m_cleanup.push_back(hub.kdataShmName());
    m_cleanup.push_back(hub.baseInfoShmName());
}

// Whether a second process can take the instance lock of this runtime directory now.
bool lockIsFree(const std::filesystem::path& dir) {
    zel::testing::HelperProcess other("mirrorhub_server_helper", {"--dir", dir.string(), "--no-shm"});
    const bool started = !other.readUntil("addr ").empty();
    // quit and wait, so the helper has released the lock before the result is returned.
    other.send("quit");
    other.wait();
    return started;
}

// Start reads the directory from the environment, and each failing start step is logged while the
// later steps still run.
TEST_F(MirrorHubTest, StartTakesItsSettingsAndGoesOnPastFailingSteps) {
    StockManager& sm = StockManager::instance();
    // The environment's directory wins over the parameter block's.
    const auto envDir = m_dir / "env";
    std::filesystem::create_directories(envDir);
    // Only owner permissions, since the comment says the directory is used only when private.
    std::filesystem::permissions(envDir, std::filesystem::perms::owner_all);  // used only when private
    ::setenv("ZELMAR_IPC_DIR", envDir.c_str(), 1);
    // An empty preload block leaves no K type enabled, which gives a warning and no K-data
    // segment.
    sm.setPreloadParameter(Parameter());
    sm.setBlockListFailure(true);
    sm.setPreloadHook([] { throw zel::exception("preload broke"); });
    LogCapture log;
    MirrorHub hub;
    const bool started = hub.start("", true, false);
    ::unsetenv("ZELMAR_IPC_DIR");
    ASSERT_TRUE(started);
    EXPECT_TRUE(hub.running());
    EXPECT_EQ(hub.addr(), "ipc://" + envDir.string() + "/zelmar_shm_server.ipc");
    EXPECT_TRUE(std::filesystem::exists(envDir / "zelmar_mirrorhub.lock"));
    EXPECT_EQ(log.count(spdlog::level::warn, "No K-type enabled in [preload]"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info,
                        fmt::format("zelmar shm server ipc config: addr={}, socket_path={}/zelmar_shm_server.ipc, "
                                    "runtime_dir={}, shm_segment_prefix=['zelmar_ks','zelmar_bi']",
                                    hub.addr(), envDir.string(), envDir.string())),
              1u);
    // Log and go on: each failing step is logged, the later steps still run.
    EXPECT_EQ(log.count(spdlog::level::err, "Shm server start step failed (block refresh)"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "Shm server start step failed (preload): preload broke"), 1u);
    EXPECT_EQ(standin::currentShmMirrorSink(), &hub);
    RetCode ret;
    call(hub, Cmd::getStatus, {}, ret);
    EXPECT_EQ(ret, RetCode::success);
    EXPECT_FALSE(hub.baseInfoShmName().empty());
    m_cleanup.push_back(hub.baseInfoShmName());
    EXPECT_TRUE(hub.kdataShmName().empty());  // no K type enabled
}

// A directory sits where the socket should go, so the reply server cannot listen.
TEST_F(MirrorHubTest, AReplyServerThatCannotListenFailsTheStartAndKeepsTheLock) {
    // A directory where the socket should go.
    std::filesystem::create_directories(m_dir / "zelmar_shm_server.ipc" / "busy");
    LogCapture log;
    MirrorHub hub;
    EXPECT_FALSE(hub.start("", true, false));
    EXPECT_TRUE(hub.addr().empty());
    EXPECT_FALSE(hub.running());
    EXPECT_EQ(log.count(spdlog::level::err, "Failed start ipc shm server!"), 1u);
    EXPECT_EQ(standin::loadEventCallbackCount(), 0u);
    // The failed start still holds the instance lock, so a second process cannot take it.
    EXPECT_FALSE(lockIsFree(m_dir));
}

// For each load event, with and without segments: which segments are republished, whether blocks
// are copied, and whether the base-info cache is released.
TEST_F(MirrorHubTest, LoadEventsWithAndWithoutSegments) {
    StockManager& sm = StockManager::instance();
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "enableShm" : "no shm");
        MirrorHub hub;
        ASSERT_TRUE(hub.start("", shm, false));
        EXPECT_EQ(standin::currentShmMirrorSink(), shm ? &hub : nullptr);
        struct Step {
            LoadEvent event;
            bool newKData, newBaseInfo;
        };
        for (const Step& st : std::vector<Step>{{LoadEvent::baseInfoLoaded, false, shm},
                                                {LoadEvent::blocksLoaded, false, false},
                                                {LoadEvent::kdataLoaded, shm, false},
                                                {LoadEvent::baseInfoReleasable, false, shm},
                                                {static_cast<LoadEvent>(9), false, false}}) {
            SCOPED_TRACE(static_cast<int>(st.event));
            const std::string k = hub.kdataShmName(), b = hub.baseInfoShmName();
            const size_t releases = sm.releaseMirrorHubBaseInfoCacheCount();
            // A new block added before each event shows up in the copy only if that event
            // refreshes blocks.
            Block added(shm ? "event" : "event-noshm", fmt::format("b{}", static_cast<int>(st.event)));
            sm.addBlock(added);
            standin::fireLoadEvent(st.event);
            EXPECT_EQ(hub.kdataShmName() != k, st.newKData);
            EXPECT_EQ(hub.baseInfoShmName() != b, st.newBaseInfo);
            EXPECT_EQ(sm.releaseMirrorHubBaseInfoCacheCount() - releases,
                      st.event == LoadEvent::baseInfoReleasable && shm ? 1u : 0u);
            EXPECT_TRUE(shm || hub.kdataShmName().empty());
            RetCode ret;
            const Bytes r = call(hub, Cmd::getBlockList, {}, ret);
            Reader rd(r.data(), r.size());
            const BlockList blocks = decodeBlockList(rd);
            const bool copied = std::any_of(blocks.begin(), blocks.end(), [&](const Block& x) {
                return x.category() == added.category() && x.name() == added.name();
            });
            EXPECT_EQ(copied, st.event == LoadEvent::blocksLoaded);
        }
        // Stop clears ready, so status answers notReady.
        hub.stop(false);
        // Event 2 sets ready even without segments.
        RetCode ret;
        call(hub, Cmd::getStatus, {}, ret);
        EXPECT_EQ(ret, RetCode::notReady);
        if (!shm) {
            // Called directly after stop: the event marks the hub ready even though no segment is
            // published.
            hub._onLoadEvent(LoadEvent::kdataLoaded);
            call(hub, Cmd::getStatus, {}, ret);
            EXPECT_EQ(ret, RetCode::success);
            EXPECT_TRUE(hub.kdataShmName().empty());
        }
    }
}

// Load events fired during start's preload, from another thread, stand in for start's own K-data
// publish, so K data is published only once.
TEST_F(MirrorHubTest, LoadEventsOfThePreloadKeepTheStartFromPublishingAgain) {
    StockManager::instance().setPreloadHook([] {
        std::thread loader([] {
            standin::fireLoadEvent(LoadEvent::kdataLoaded);
            standin::fireLoadEvent(LoadEvent::baseInfoReleasable);
        });
        loader.join();
    });
    LogCapture log;
    MirrorHub hub;
    ASSERT_TRUE(hub.start("", true, false));
    m_cleanup.push_back(hub.kdataShmName());
    m_cleanup.push_back(hub.baseInfoShmName());
    EXPECT_EQ(log.count(spdlog::level::info, "Published kdata shm cache: "), 1u);
    // The weights-only publish of the start, then the complete one of the event.
    EXPECT_EQ(log.count(spdlog::level::info, "Published base info shm cache: "), 2u);
    EXPECT_EQ(StockManager::instance().releaseMirrorHubBaseInfoCacheCount(), 1u);
}

// A client process sees what a client of a running server sees: ready, the segment
// names of command 23, both segments mapped; and both gone after the stop.
TEST_F(MirrorHubTest, AClientProcessFollowsTheServer) {
    StockManager::instance().setPreloadHook([] {
        standin::fireLoadEvent(LoadEvent::kdataLoaded);
        standin::fireLoadEvent(LoadEvent::baseInfoReleasable);
    });
    MirrorHub hub;
    ASSERT_TRUE(hub.start("", true, false));
    const std::string k = hub.kdataShmName(), b = hub.baseInfoShmName();
    m_cleanup.push_back(k);
    m_cleanup.push_back(b);
    const std::string helper = zel::testing::binPath("mirrorhub_ipc_helper");
    std::string out;
    ASSERT_EQ(
        runProgram(fmt::format("'{}' cmd '{}' {} '' {} ''", helper, hub.addr(), static_cast<uint16_t>(Cmd::getStatus),
                               static_cast<uint16_t>(Cmd::getShmCacheInfo)),
                   out),
        0)
        << out;
    std::istringstream lines(out);
    std::string status, info;
    std::getline(lines, status);
    std::getline(lines, info);
    // The first body byte 01 is the ready flag.
    EXPECT_TRUE(status.starts_with("code 0 01")) << status;  // ready
    ASSERT_TRUE(info.starts_with("code 0 ")) << info;
    const Bytes reply = shmtest::fromHex(info.substr(7));
    Reader rd(reply.data(), reply.size());
    const ShmCacheInfoReply cache = decodeShmCacheInfoReply(rd);
    EXPECT_EQ(cache.kdataName, k);
    EXPECT_EQ(cache.baseInfoName, b);
    // shmopen prints 1 or 0 for whether each named segment could be mapped.
    const std::string open = fmt::format("'{}' shmopen {} {}", helper, k, b);
    ASSERT_EQ(runProgram(open, out), 0);
    EXPECT_EQ(out, "kdata 1 baseinfo 1\n");
    hub.stop(false);
    ASSERT_EQ(runProgram(open, out), 0);
    EXPECT_TRUE(out.ends_with("kdata 0 baseinfo 0\n")) << out;  // after the readers' warnings
}

// Destroying a started hub undoes its start: segments, sink, spot agent and instance lock.
TEST_F(MirrorHubTest, EndsOfAServer) {
    {
        MirrorHub idle;
        // A stop before any start touches nothing.
        idle.stop(false);  // before any start: nothing to undo
        EXPECT_EQ(standin::loadEventCallbackCount(), 0u);
        EXPECT_EQ(standin::spotAgentStopCount(), 0u);
    }
    std::string kname, bname;
    {
        MirrorHub hub;
        ASSERT_TRUE(hub.start("", true, true));
        kname = hub.kdataShmName();
        bname = hub.baseInfoShmName();
        ASSERT_TRUE(shmtest::segmentExists(kname));
        // The lock is held while the hub exists and is free once it is destroyed.
        EXPECT_FALSE(lockIsFree(m_dir));
    }
    EXPECT_FALSE(shmtest::segmentExists(kname));
    EXPECT_FALSE(shmtest::segmentExists(bname));
    EXPECT_EQ(standin::currentShmMirrorSink(), nullptr);
    EXPECT_EQ(standin::spotAgentStopCount(), 1u);
    EXPECT_TRUE(lockIsFree(m_dir));
}

// The lock file must be a regular file owned by this user; otherwise start fails without exiting
// the process.
TEST_F(MirrorHubTest, LockFileOfAnotherKindIsRefusedWithoutExit) {
    const auto lockPath = m_dir / "zelmar_mirrorhub.lock";
    // A symlink in place of the lock file is refused, and its target is never created.
    std::filesystem::create_symlink(m_dir / "elsewhere", lockPath);
    LogCapture log;
    MirrorHub hub;
    EXPECT_FALSE(hub.start("", true, false));
    EXPECT_EQ(log.count(spdlog::level::err, "Failed acquire mirrorhub instance lock!"), 1u);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "elsewhere"));
    std::filesystem::remove(lockPath);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "cannot give the lock file to another user without root";
    }
    {
        std::FILE* f = std::fopen(lockPath.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // A lock file owned by another user is refused too; the log count rises to 2.
    ASSERT_EQ(::chown(lockPath.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(hub.start("", true, false));
    EXPECT_EQ(log.count(spdlog::level::err, "Failed acquire mirrorhub instance lock!"), 2u);
}

}  // namespace
}  // namespace zel::ipc
