/*
 * Checks the IPC command codec. Each command code's request and reply bodies go through the
 * framing (encodeRequest/decodeRequest, encodeResponse/decodeResponse) and are then decoded back.
 * Every decoder must consume exactly the body and must leave a failed Reader on every shortened
 * copy. Further tests pin the byte layouts of fixed-size bodies, the guards on corrupt element
 * counts, the error texts and result codes, and which commands get a short timeout. The fixture
 * registers two stocks in the StockManager singleton in SetUp, and cases() builds one CommandCase
 * per command, indexed by command code.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "zelmar/Exception.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::ipc {
namespace {

using Bytes = std::vector<uint8_t>;

// These values are shared by the request and reply cases, so each decoder compares against exactly
// what was encoded.
const Datetime kStart(202401020930ull);
const Datetime kEnd(202402011500ull);

// Runs the given writer on a fresh Encoder and returns the bytes it produced.
Bytes build(const std::function<void(Encoder&)>& put) {
    Encoder en;
    put(en);
    return en.release();
}

// One command: what the client sends and what the server answers. Each
// decode step returns whether it got back the value that was encoded; it must
// not assert, because it also runs over every cut-short body.
struct CommandCase {
    Cmd cmd;
    // The numeric value cmd must convert to. The main test also requires it to equal the case's
    // position in cases().
    uint16_t code;
    // The encoded request body; it is empty for commands that send nothing.
    Bytes request;
    std::function<bool(Reader&)> decodeRequest;  // empty for a command that reads nothing
    Bytes reply;
    std::function<bool(Reader&)> decodeReply;    // empty for an empty reply
};

// With no decoder, the body must be empty. Otherwise the full body must decode to the expected
// value, leave the reader ok and be read to its last byte. After that, every prefix of length 0 to
// size-1 is decoded again, and each must leave the reader failed. For a one-byte flag reply, only
// the empty prefix is tried. The decoder's result on a prefix is ignored; only the reader state
// counts.
void expectBodyDecodes(const char* side, const CommandCase& c, const Bytes& body,
                       const std::function<bool(Reader&)>& decode) {
    if (!decode) {
        EXPECT_TRUE(body.empty()) << side << " of cmd " << c.code;
        return;
    }
    Reader rd(body.data(), body.size());
    EXPECT_TRUE(decode(rd)) << side << " of cmd " << c.code;
    EXPECT_TRUE(rd.ok()) << side << " of cmd " << c.code;
    // Reading up to exactly body.size() means no encoded field is left unread, so an encoder that
    // writes a field the decoder skips fails here.
    EXPECT_EQ(rd.position(), body.size()) << side << " of cmd " << c.code;
    // A body cut anywhere must leave a failed reader for the one test the
    // handler (or the client) makes after reading.
    for (size_t n = 0; n < body.size(); ++n) {
        Reader cut(body.data(), n);
        decode(cut);
        EXPECT_FALSE(cut.ok()) << side << " of cmd " << c.code << " cut to " << n << " bytes";
    }
}

class IpcCommandsTest : public ::testing::Test {
protected:
    // Registers SH600000 and SZ000001; m_stock keeps the first one so cases() can put it into a
    // block.
    void SetUp() override {
        auto& sm = StockManager::instance();
        m_stock = sm.addStock(standin::makeStockInfo("SH", "600000", "a"));
        sm.addStock(standin::makeStockInfo("SZ", "000001", "b"));
    }

    std::vector<CommandCase> cases() const;

    // m_reset is declared before m_stock, so m_stock is destroyed first when the fixture is torn
    // down.
    standin::ScopedMarketReset m_reset;
    Stock m_stock;
};

// The reply and request decoders use [=] captures because they run after cases() returns and its
// locals are gone. The build lambdas use [&] safely because build calls them at once.
std::vector<CommandCase> IpcCommandsTest::cases() const {
    StockInfo info = standin::makeStockInfo("SH", "600000", "a");
    // Dates other than the defaults, so the round trip is checked on set values too.
    info.startDate = 19991110;
    info.endDate = 99999999;
    // The second element is a default StockInfo, so the list also covers an all-default record.
    std::vector<StockInfo> infos = {info, StockInfo()};
    std::vector<MarketInfo> markets = {
        MarketInfo("SH", "sh", "d", "000001", kEnd, TimeDelta(0, 9, 30), TimeDelta(0, 11, 30), TimeDelta(0, 13),
                   TimeDelta(0, 15)),
        MarketInfo("SZ", "sz", "", "399001", Datetime(), TimeDelta(), TimeDelta(), TimeDelta(), TimeDelta())};
    std::vector<StockTypeInfo> types = {StockTypeInfo(1, "A", 0.01, 0.01, 2, 100, 1e6),
                                        StockTypeInfo(2, "index", 0.001, 0.001, 3, 1, 1e7)};
    HolidaySet holidays = {Datetime(20240101ull), Datetime(20240210ull)};
    std::vector<ZhBond10> bonds = {ZhBond10(kStart, 2.5)};
    StockWeightList weights = {StockWeight(kStart, 1, 0, 0, 0.5, 0, 1e8, 5e7, 0)};
    // SZ000001 maps to an empty list, so an entry with no weights must survive as an empty list.
    StockWeightEntries allWeights = {{"SH600000", weights}, {"SZ000001", {}}};
    FinanceFieldList fields = {{0, "eps"}, {1, "bvps"}};
    std::vector<HistoryFinanceInfo> finance = {HistoryFinanceInfo{kStart, kEnd, {1.0f, 2.0f}}};
    ParamMap params = {{"eps", 0.5}, {"date", 0.0}};
    // byIndex is an index query on DAY and byDate a date query on MIN5, so both query forms go
    // through commands 12 to 16.
    KDataRequest byIndex{"SH600000", KQuery(0, 100, KQuery::DAY)};
    KDataRequest byDate{"SH600000", KQuery(kStart, kEnd, KQuery::MIN5)};
    KRecordList krecords = {KRecord(kStart, 1, 2, 0.5, 1.5, 100, 10)};
    TimeLineList timeline = {TimeLineRecord(kStart, 1.5, 10)};
    TransList trans = {TransRecord(kStart, 1.5, 10, 1)};
    RealtimeUpdateRequest update{"SH600000", "DAY", KRecord(kStart, 1, 2, 0.5, 1.5, 100, 10)};
    LastUpdateTimeRequest lastUpdate{"SH600000", "MIN"};
    // XX1 is not a registered stock; the encoding carries codes as plain strings whether or not
    // they are known.
    std::vector<std::string> codes = {"SH600000", "XX1"};
    Block block("self", "mine");
    block.add(m_stock);
    BlockList blocks = {block};
    StatusReply status{true, 7, 9};
    IndexRangeReply range{true, 3, 42};
    // The two epochs differ (11 and 12), so decoding them into swapped fields would fail the
    // check.
    ShmCacheInfoReply shm{11, "zelmar_ks_000000000000000b", 12, "zelmar_bi_000000000000000c"};

    // Builds a decoder that compares market_code and query against the given request. It is shared
    // by every command that sends a KDataRequest.
    auto kdataRequest = [](const KDataRequest& req) {
        return std::function<bool(Reader&)>([req](Reader& r) {
            KDataRequest got = decodeKDataRequest(r);
            return got.market_code == req.market_code && got.query == req.query;
        });
    };

    // One entry per command, in code order 0 to 23.
    return {
        {Cmd::getStatus, 0, {}, {}, build([&](Encoder& e) { encodeStatusReply(e, status); }),
         [=](Reader& r) {
             StatusReply got = decodeStatusReply(r);
             return got.ready && got.progressCurrent == 7 && got.progressTotal == 9;
         }},
        {Cmd::getAllStockInfo, 1, {}, {}, build([&](Encoder& e) { encodeStockInfoList(e, infos); }),
         [=](Reader& r) { return decodeStockInfoList(r) == infos; }},
        {Cmd::getStockInfo, 2, build([](Encoder& e) { e.putString("SH600000"); }),
         [](Reader& r) { return r.getString() == "SH600000"; },
         build([&](Encoder& e) { encodeStockInfo(e, info); }), [=](Reader& r) { return decodeStockInfo(r) == info; }},
        {Cmd::getAllMarketInfo, 3, {}, {}, build([&](Encoder& e) { encodeMarketInfoListReply(e, markets); }),
         [=](Reader& r) {
             auto got = decodeMarketInfoListReply(r);
             // MarketInfo is compared through its accessors here, with closeTime2 compared by
             // ticks and the second market's lastDate required to be null.
             return got.size() == 2 && got[0].market() == "SH" && got[0].closeTime2().ticks() == markets[0].closeTime2().ticks() &&
                    got[1].market() == "SZ" && got[1].lastDate().isNull();
         }},
        {Cmd::getAllStockTypeInfo, 4, {}, {}, build([&](Encoder& e) { encodeStockTypeInfoListReply(e, types); }),
         [=](Reader& r) { return decodeStockTypeInfoListReply(r) == types; }},
        {Cmd::getAllHolidays, 5, {}, {}, build([&](Encoder& e) { encodeHolidaySet(e, holidays); }),
         [=](Reader& r) { return decodeHolidaySet(r) == holidays; }},
        {Cmd::getAllZhBond10, 6, {}, {}, build([&](Encoder& e) { encodeZhBond10List(e, bonds); }),
         [=](Reader& r) { return decodeZhBond10List(r) == bonds; }},
        {Cmd::getStockWeightList, 7,
         build([](Encoder& e) { encodeStockRangeRequest(e, {"SH", "600000", kStart, Datetime()}); }),
         [](Reader& r) {
             StockRangeRequest got = decodeStockRangeRequest(r);
             // A null end Datetime must come back null rather than as some other value.
             return got.market == "SH" && got.code == "600000" && got.start == kStart && got.end.isNull();
         },
         build([&](Encoder& e) { encodeStockWeightList(e, weights); }),
         [=](Reader& r) { return decodeStockWeightList(r) == weights; }},
        {Cmd::getAllStockWeightList, 8, {}, {}, build([&](Encoder& e) { encodeAllStockWeightReply(e, allWeights); }),
         [=](Reader& r) {
             auto got = decodeAllStockWeightReply(r);
             // The reply decodes into a map keyed by market code, so both keys are looked up and
             // their lists compared.
             auto sh = got.find("SH600000");
             auto sz = got.find("SZ000001");
             return got.size() == 2 && sh != got.end() && sh->second == weights && sz != got.end() &&
                    sz->second.empty();
         }},
        {Cmd::getHistoryFinanceField, 9, {}, {}, build([&](Encoder& e) { encodeFinanceField(e, fields); }),
         [=](Reader& r) { return decodeFinanceField(r) == fields; }},
        {Cmd::getHistoryFinance, 10,
         build([](Encoder& e) { encodeStockRangeRequest(e, {"SZ", "000001", kStart, kEnd}); }),
         [](Reader& r) {
             StockRangeRequest got = decodeStockRangeRequest(r);
             return got.market == "SZ" && got.code == "000001" && got.start == kStart && got.end == kEnd;
         },
         build([&](Encoder& e) { encodeHistoryFinanceList(e, finance); }),
         [=](Reader& r) { return decodeHistoryFinanceList(r) == finance; }},
        {Cmd::getFinanceInfo, 11, build([](Encoder& e) { encodeStockNameRequest(e, {"SH", "600000"}); }),
         [](Reader& r) {
             StockNameRequest got = decodeStockNameRequest(r);
             return got.market == "SH" && got.code == "600000";
         },
         build([&](Encoder& e) { encodeParamMap(e, params); }), [=](Reader& r) { return decodeParamMap(r) == params; }},
        {Cmd::getCount, 12, build([&](Encoder& e) { encodeKDataRequest(e, byIndex); }), kdataRequest(byIndex),
         build([](Encoder& e) { encodeCountReply(e, 4321); }), [](Reader& r) { return decodeCountReply(r) == 4321; }},
        {Cmd::getIndexRangeByDate, 13, build([&](Encoder& e) { encodeKDataRequest(e, byDate); }), kdataRequest(byDate),
         build([&](Encoder& e) { encodeIndexRangeReply(e, range); }),
         [](Reader& r) {
             IndexRangeReply got = decodeIndexRangeReply(r);
             return got.found && got.start == 3 && got.end == 42;
         }},
        {Cmd::getKRecordList, 14, build([&](Encoder& e) { encodeKDataRequest(e, byDate); }), kdataRequest(byDate),
         build([&](Encoder& e) { encodeKRecordList(e, krecords); }),
         [=](Reader& r) { return decodeKRecordList(r) == krecords; }},
        {Cmd::getTimeLineList, 15, build([&](Encoder& e) { encodeKDataRequest(e, byIndex); }), kdataRequest(byIndex),
         build([&](Encoder& e) { encodeTimeLineList(e, timeline); }),
         [=](Reader& r) { return decodeTimeLineList(r) == timeline; }},
        {Cmd::getTransList, 16, build([&](Encoder& e) { encodeKDataRequest(e, byIndex); }), kdataRequest(byIndex),
         build([&](Encoder& e) { encodeTransList(e, trans); }), [=](Reader& r) { return decodeTransList(r) == trans; }},
        {Cmd::realtimeUpdate, 17, build([&](Encoder& e) { encodeRealtimeUpdateRequest(e, update); }),
         [=](Reader& r) {
             RealtimeUpdateRequest got = decodeRealtimeUpdateRequest(r);
             return got.market_code == update.market_code && got.ktype == update.ktype && got.record == update.record;
         },
         build([](Encoder& e) { encodeFlagReply(e, true); }), [](Reader& r) { return decodeFlagReply(r); }},
        {Cmd::getLastUpdateTime, 18, build([&](Encoder& e) { encodeLastUpdateTimeRequest(e, lastUpdate); }),
         [](Reader& r) {
             LastUpdateTimeRequest got = decodeLastUpdateTimeRequest(r);
             return got.market_code == "SH600000" && got.ktype == "MIN";
         },
         build([](Encoder& e) { encodeDatetimeFull(e, kEnd); }), [](Reader& r) { return decodeDatetimeFull(r) == kEnd; }},
        {Cmd::pullFromBufferServer, 19,
         build([&](Encoder& e) { encodePullFromBufferServerRequest(e, "tcp://127.0.0.1:9201", "DAY", codes); }),
         [=](Reader& r) {
             // The head is decoded before the codes: codeCount must be 2 after the head, and
             // decodePullFromBufferServerCodes then fills got.codes.
             PullFromBufferServerRequest got = decodePullFromBufferServerHead(r);
             bool head = got.addr == "tcp://127.0.0.1:9201" && got.ktype == "DAY" && got.codeCount == 2;
             decodePullFromBufferServerCodes(r, got);
             return head && got.codes == codes;
         },
         build([](Encoder& e) { encodeFlagReply(e, true); }), [](Reader& r) { return decodeFlagReply(r); }},
        {Cmd::getBlockList, 20, {}, {}, build([&](Encoder& e) { encodeBlockList(e, blocks); }),
         [=](Reader& r) { return decodeBlockList(r) == blocks; }},
        {Cmd::saveBlock, 21, build([&](Encoder& e) { encodeBlock(e, block); }),
         [=](Reader& r) { return decodeBlock(r) == block; }, {}, {}},
        {Cmd::removeBlock, 22, build([](Encoder& e) { encodeRemoveBlockRequest(e, {"self", "mine"}); }),
         [](Reader& r) {
             RemoveBlockRequest got = decodeRemoveBlockRequest(r);
             return got.category == "self" && got.name == "mine";
         },
         {}, {}},
        {Cmd::getShmCacheInfo, 23, {}, {}, build([&](Encoder& e) { encodeShmCacheInfoReply(e, shm); }),
         [=](Reader& r) {
             ShmCacheInfoReply got = decodeShmCacheInfoReply(r);
             return got.kdataEpoch == shm.kdataEpoch && got.kdataName == shm.kdataName &&
                    got.baseInfoEpoch == shm.baseInfoEpoch && got.baseInfoName == shm.baseInfoName;
         }},
    };
}

TEST_F(IpcCommandsTest, EveryCommandsBodiesSurviveFramingAndFailWhenCut) {
    auto all = cases();
    // kCmdCount must equal the number of cases, so a new command without a case fails here.
    ASSERT_EQ(all.size(), kCmdCount);
    for (size_t i = 0; i < all.size(); ++i) {
        const CommandCase& c = all[i];
        ASSERT_EQ(static_cast<uint16_t>(c.cmd), c.code);
        ASSERT_EQ(c.code, i) << "cases are in code order";

        // Value-initialised; decodeRequest must overwrite it, and the check after it compares with
        // c.cmd.
        Cmd cmd{};
        Bytes request;
        // The request body is framed together with the command, then split back into command and
        // body.
        ASSERT_TRUE(decodeRequest(encodeRequest(c.cmd, c.request), cmd, request));
        EXPECT_EQ(cmd, c.cmd);
        expectBodyDecodes("request", c, request, c.decodeRequest);

        // Starts as error, so a success after decodeResponse shows the decoder wrote the code.
        RetCode code = RetCode::error;
        Bytes reply;
        ASSERT_TRUE(decodeResponse(encodeResponse(RetCode::success, c.reply), code, reply));
        EXPECT_EQ(code, RetCode::success);
        expectBodyDecodes("reply", c, reply, c.decodeReply);
    }
}

TEST_F(IpcCommandsTest, ExactBodiesOfTheFixedLayouts) {
    struct Case {
        const char* what;
        Bytes body;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"status while loading", build([](Encoder& e) { encodeStatusReply(e, {false, 1, 2}); }),
         {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"status when ready", build([](Encoder& e) { encodeStatusReply(e, {true, 0, 0}); }),
         {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"index range not found", build([](Encoder& e) { encodeIndexRangeReply(e, {}); }), Bytes(17, 0)},
        {"flag", build([](Encoder& e) { encodeFlagReply(e, false); }), {0x00}},
        {"last update of an unknown stock is min: flag 0, ticks 0",
         build([](Encoder& e) { encodeDatetimeFull(e, Datetime::min()); }), Bytes(9, 0)},
        {"shm info before any publish", build([](Encoder& e) { encodeShmCacheInfoReply(e, {}); }), Bytes(20, 0)},
        {"pull request with no codes", build([](Encoder& e) { encodePullFromBufferServerRequest(e, "tcp://a", "DAY", {}); }),
         {7, 0, 't', 'c', 'p', ':', '/', '/', 'a', 3, 0, 'D', 'A', 'Y', 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.body, c.expected) << c.what;
    }
}

TEST_F(IpcCommandsTest, UnknownStockInfoIsTheDefaultRecord) {
    // Type 4294967295, valid 0, dates 0, precision 1: still a success reply.
    Bytes body = build([](Encoder& e) { encodeStockInfo(e, StockInfo()); });
    // The listed fields take 6+4+4+8+8+4 = 34 bytes, followed by 32 more bytes that are all zero
    // for a default record.
    const Bytes expected = {0, 0, 0, 0, 0, 0,                     // three empty Strings
                            0xFF, 0xFF, 0xFF, 0xFF,               // type
                            0, 0, 0, 0,                           // valid
                            0, 0, 0, 0, 0, 0, 0, 0,               // startDate
                            0, 0, 0, 0, 0, 0, 0, 0,               // endDate
                            1, 0, 0, 0};                          // precision
    ASSERT_EQ(body.size(), expected.size() + 32);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + expected.size()), expected);
    EXPECT_EQ(Bytes(body.begin() + expected.size(), body.end()), Bytes(32, 0));
}

TEST_F(IpcCommandsTest, ShmInfoCutInTheBaseInfoPartKeepsTheKDataPart) {
    ShmCacheInfoReply shm{5, "zelmar_ks_0000000000000005", 6, "zelmar_bi_0000000000000006"};
    Bytes body = build([&](Encoder& e) { encodeShmCacheInfoReply(e, shm); });
    // Dropping the last 3 bytes cuts into baseInfoName, the last field, while kdataEpoch,
    // kdataName and baseInfoEpoch are still complete.
    Reader rd(body.data(), body.size() - 3);
    ShmCacheInfoReply got = decodeShmCacheInfoReply(rd);
    EXPECT_FALSE(rd.ok());
    EXPECT_EQ(got.kdataEpoch, 5u);
    EXPECT_EQ(got.kdataName, shm.kdataName);
    // Read as not announced: the name did not arrive.
    EXPECT_TRUE(got.baseInfoName.empty());
}

TEST_F(IpcCommandsTest, AllStockWeightsGuardTheEntryCountAndKeepTheLaterList) {
    StockWeightList first = {StockWeight(kStart, 1, 0, 0, 0, 0, 0, 0, 0)};
    StockWeightList second = {StockWeight(kEnd, 2, 0, 0, 0, 0, 0, 0, 0)};
    // Two entries with the same key: the decoded map holds one entry, with the list that came
    // later.
    Bytes body = build([&](Encoder& e) { encodeAllStockWeightReply(e, {{"SH600000", first}, {"SH600000", second}}); });
    Reader rd(body.data(), body.size());
    auto got = decodeAllStockWeightReply(rd);
    EXPECT_TRUE(rd.ok());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at("SH600000"), second);

    // A corrupt count must not reserve a table for 2^63 stocks.
    Bytes bad = build([](Encoder& e) {
        // The count claims 2^63 entries, but only one entry follows. The decoder must return an
        // empty map and fail the reader.
        e.putU64(uint64_t(1) << 63);
        e.putString("SH600000");
        e.putU64(0);
    });
    Reader rd2(bad.data(), bad.size());
    EXPECT_TRUE(decodeAllStockWeightReply(rd2).empty());
    EXPECT_FALSE(rd2.ok());
}

TEST_F(IpcCommandsTest, ListRepliesOfMarketsAndTypesGuardTheirCounts) {
    // Each loop writes a count of 2 followed by bytes for only one record of the minimum wire
    // size. The list decoder must then return nothing and fail the reader, rather than returning
    // the first record.
    for (size_t min : {kMarketInfoWireMin, kStockTypeInfoWireMin}) {
        Bytes bad = build([&](Encoder& e) {
            e.putU64(2);
            Bytes one(min, 0);
            e.putBytes(one.data(), one.size());
        });
        Reader rd(bad.data(), bad.size());
        size_t n = min == kMarketInfoWireMin ? decodeMarketInfoListReply(rd).size()
                                             : decodeStockTypeInfoListReply(rd).size();
        EXPECT_EQ(n, 0u) << min;
        EXPECT_FALSE(rd.ok()) << min;
    }
}

TEST_F(IpcCommandsTest, PullRequestHeadIsJudgedBeforeTheCodes) {
    // Head complete, codes cut: the reader is still ok after the head, so the
    // handler checks the K type and the address before it meets the cut.
    Bytes body = build([](Encoder& e) { encodePullFromBufferServerRequest(e, "tcp://h:1", "DAY", {"SH600000"}); });
    // Drops the last byte, which falls inside the only code's String, after the head.
    Reader rd(body.data(), body.size() - 1);
    PullFromBufferServerRequest req = decodePullFromBufferServerHead(rd);
    EXPECT_TRUE(rd.ok());
    EXPECT_EQ(req.codeCount, 1u);
    decodePullFromBufferServerCodes(rd, req);
    EXPECT_FALSE(rd.ok());
    // The codes list stays empty on the cut, rather than keeping a partial code.
    EXPECT_TRUE(req.codes.empty());

    // A count the remaining bytes cannot hold fails with the head.
    Bytes huge = build([](Encoder& e) {
        e.putString("tcp://h:1");
        e.putString("DAY");
        e.putU32(0xFFFFFFFFu);
        e.putString("SH600000");
    });
    Reader rd2(huge.data(), huge.size());
    req = decodePullFromBufferServerHead(rd2);
    EXPECT_FALSE(rd2.ok());
    EXPECT_EQ(req.codeCount, 0u);
}

TEST_F(IpcCommandsTest, ExtraRequestBytesAreIgnored) {
    // The client's getMarketInfo sends a market String with command 3; the
    // server reads nothing. Likewise bytes after a command's fields.
    Bytes body = build([](Encoder& e) {
        e.putString("SH600000");
        e.putString("trailing");
    });
    Reader rd(body.data(), body.size());
    // The decoder reads one String and leaves "trailing" unread; the reader is still ok, so unread
    // bytes are not an error at this level.
    EXPECT_EQ(rd.getString(), "SH600000");
    EXPECT_TRUE(rd.ok());
}

TEST_F(IpcCommandsTest, FinanceValuesThatAreNoDoublesTravelAsZero) {
    Parameter p;
    p.set<double>("eps", 0.75);
    p.set<int>("report_date", 20231231);
    p.set<std::string>("note", "audited");
    p.set<bool>("final", true);
    // Only double entries keep their value. The int 20231231, the string and the bool all become
    // 0.0.
    ParamMap map = financeParamMap(p);
    EXPECT_EQ(map, (ParamMap{{"eps", 0.75}, {"report_date", 0.0}, {"note", 0.0}, {"final", 0.0}}));
}

// What the handler's checks throw: the host's check text around the message.
template <typename... Args>
std::string checkText(fmt::format_string<Args...> message, Args&&... args) {
    // The message is formatted first, then thrown through ZEL_CHECK and caught, so the returned
    // text is exactly what a handler's failed check carries, prefix included. If nothing is
    // thrown, the result is empty.
    std::string msg = fmt::format(message, std::forward<Args>(args)...);
    try {
        ZEL_CHECK(false, "{}", msg);
    } catch (const zel::exception& e) {
        return e.what();
    }
    return {};
}

TEST_F(IpcCommandsTest, EveryCommandsErrorRepliesReachTheClient) {
    const std::string body = checkText(kErrInvalidRequestBody);
    const std::string stock2 = checkText(kErrNotFoundStockByMarketAndCode, "SH", "688888");
    const std::string stock1 = checkText(kErrNotFoundStock, "SH688888");
    const std::string driver = checkText(kErrBaseInfoDriverNull);
    const std::string ktype = checkText(kErrInvalidKType, "DAYS");
    const std::string addr = checkText(kErrInvalidBufferServerAddr, "tcp:/h");
    // An arbitrary exception text, added to every command's list so each command is also checked
    // with a text that is not one of the named errors.
    const std::string hostText = "EXCEPTION: host failure [call] (zelmar/src/Stock:1)";
    // The texts each command can answer with, besides whatever the host throws.
    const std::vector<std::vector<std::string>> errors = {
        /* 0 */ {}, /* 1 */ {}, /* 2 */ {body}, /* 3 */ {}, /* 4 */ {}, /* 5 */ {driver}, /* 6 */ {},
        /* 7 */ {body, stock2}, /* 8 */ {}, /* 9 */ {}, /* 10 */ {body, stock2}, /* 11 */ {body, driver},
        /* 12 */ {body, stock1}, /* 13 */ {body, stock1}, /* 14 */ {body, stock1}, /* 15 */ {body, stock1},
        /* 16 */ {body, stock1}, /* 17 */ {body, ktype}, /* 18 */ {body, ktype}, /* 19 */ {body, ktype, addr},
        /* 20 */ {}, /* 21 */ {body, checkText(kErrBlockCategoryEmpty), checkText(kErrBlockNameEmpty)},
        /* 22 */ {body, checkText(kErrBlockCategoryOrNameEmpty)}, /* 23 */ {},
    };
    ASSERT_EQ(errors.size(), kCmdCount);
    // Each text is wrapped by encodeErrorReply, framed with RetCode::error and decoded back. The
    // text must come out byte for byte, and the reader must stay ok.
    for (uint16_t code = 0; code < kCmdCount; ++code) {
        std::vector<std::string> texts = errors[code];
        texts.push_back(hostText);
        for (const std::string& text : texts) {
            Encoder en;
            encodeErrorReply(en, text);
            // Starts as success, so an error afterwards shows decodeResponse set it.
            RetCode ret = RetCode::success;
            Bytes reply;
            ASSERT_TRUE(decodeResponse(encodeResponse(RetCode::error, en.bytes()), ret, reply));
            EXPECT_EQ(ret, RetCode::error) << code;
            Reader rd(reply.data(), reply.size());
            EXPECT_EQ(decodeErrorReply(rd), text) << code;
            EXPECT_TRUE(rd.ok()) << code;
        }
    }
    // rfind at position 0 returning 0 means the text starts with this prefix: the check
    // expression, then the message, then the bracketed part that follows.
    EXPECT_EQ(body.rfind("ZEL_CHECK(false) Invalid request body! [", 0), 0u) << body;
    EXPECT_NE(stock2.find("Not found stock: SH688888!"), std::string::npos);
    EXPECT_NE(addr.find("Invalid buffer server addr: tcp:/h!"), std::string::npos);
}

// Pins each error and log text after formatting, and the numeric values of the three result codes:
// success 0, notReady 1, error -1.
TEST_F(IpcCommandsTest, ErrorTextsAndResultCodes) {
    struct Case {
        std::string actual;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {kErrInvalidRequestBody, "Invalid request body!"},
        {fmt::format(kErrNotFoundStockByMarketAndCode, "SH", "600000"), "Not found stock: SH600000!"},
        {fmt::format(kErrNotFoundStock, "SZ000001"), "Not found stock: SZ000001!"},
        {kErrBaseInfoDriverNull, "BaseInfo driver is null!"},
        {fmt::format(kErrInvalidKType, "day"), "Invalid ktype: day!"},
        {fmt::format(kErrInvalidBufferServerAddr, "tcp:/x"), "Invalid buffer server addr: tcp:/x!"},
        {kErrBlockCategoryEmpty, "block's category can not be empty!"},
        {kErrBlockNameEmpty, "block's name can not be empty!"},
        {kErrBlockCategoryOrNameEmpty, "block's category/name can not be empty!"},
        {kErrUnknownCmd, "Unknown cmd!"},
        {fmt::format(kLogUnknownCmd, 24), "Unknown ipc cmd: 24!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
    EXPECT_EQ(static_cast<int32_t>(RetCode::success), 0);
    EXPECT_EQ(static_cast<int32_t>(RetCode::notReady), 1);
    EXPECT_EQ(static_cast<int32_t>(RetCode::error), -1);
}

TEST_F(IpcCommandsTest, ShortTimeOutsBelongToTheForwardersAndTheSegmentQuery) {
    for (uint16_t code = 0; code < kCmdCount; ++code) {
        Cmd cmd = static_cast<Cmd>(code);
        bool isShort = cmd == Cmd::realtimeUpdate || cmd == Cmd::getLastUpdateTime || cmd == Cmd::getShmCacheInfo;
        // Only realtimeUpdate, getLastUpdateTime and getShmCacheInfo get 1000 ms; every other
        // command gets 0.
        EXPECT_EQ(requestTimeoutMs(cmd), isShort ? 1000u : 0u) << code;
    }
}

}  // namespace
}  // namespace zel::ipc
