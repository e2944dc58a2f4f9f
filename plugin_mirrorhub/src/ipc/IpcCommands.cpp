/*
 * Encodes and decodes the bodies of the IPC commands: each encoder and its decoder write and read
 * the same fields in the same order through Encoder and Reader, so a change to one side must be
 * made to the other too. Decoders never test the reader themselves; a body cut short leaves the
 * Reader failed, and the caller checks rd.ok() once after all fields. List replies go through
 * encodeList and decodeAppendedList, which are given a smallest wire size per element for the
 * count to be checked against. It also picks which commands get a short per-call time-out.
 */
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"

#include <stdexcept>

#include "plugin_mirrorhub/src/ipc/ListCodec.h"

namespace zel::ipc {

// Only these three commands get kShortRequestTimeoutMs (1000 ms); every other command returns 0,
// which IpcConnector::request replaces with the client's default time-out.
unsigned requestTimeoutMs(Cmd cmd) {
    switch (cmd) {
        case Cmd::realtimeUpdate:
        case Cmd::getLastUpdateTime:
        case Cmd::getShmCacheInfo:
            return kShortRequestTimeoutMs;
        default:
            return 0;
    }
}

// The field order here is the wire order; decodeStockRangeRequest reads market, code, start and
// end in the same sequence.
void encodeStockRangeRequest(Encoder& en, const StockRangeRequest& req) {
    en.putString(req.market);
    en.putString(req.code);
    en.putDatetime(req.start);
    en.putDatetime(req.end);
}

// No rd.ok() test between fields: after a cut, later fields come back from the failed reader, and
// the handler tests the reader once at the end.
StockRangeRequest decodeStockRangeRequest(Reader& rd) {
    StockRangeRequest req;
    req.market = rd.getString();
    req.code = rd.getString();
    req.start = rd.getDatetime();
    req.end = rd.getDatetime();
    return req;
}

void encodeStockNameRequest(Encoder& en, const StockNameRequest& req) {
    en.putString(req.market);
    en.putString(req.code);
}

StockNameRequest decodeStockNameRequest(Reader& rd) {
    StockNameRequest req;
    req.market = rd.getString();
    req.code = rd.getString();
    return req;
}

// The market_code string comes first, then the query as written by encodeKQuery;
// decodeKDataRequest reads them back in that order.
void encodeKDataRequest(Encoder& en, const KDataRequest& req) {
    en.putString(req.market_code);
    encodeKQuery(en, req.query);
}

KDataRequest decodeKDataRequest(Reader& rd) {
    KDataRequest req;
    req.market_code = rd.getString();
    req.query = decodeKQuery(rd);
    return req;
}

void encodeRealtimeUpdateRequest(Encoder& en, const RealtimeUpdateRequest& req) {
    en.putString(req.market_code);
    en.putString(req.ktype);
    encodeKRecord(en, req.record);
}

RealtimeUpdateRequest decodeRealtimeUpdateRequest(Reader& rd) {
    RealtimeUpdateRequest req;
    req.market_code = rd.getString();
    req.ktype = rd.getString();
    req.record = decodeKRecord(rd);
    return req;
}

void encodeLastUpdateTimeRequest(Encoder& en, const LastUpdateTimeRequest& req) {
    en.putString(req.market_code);
    en.putString(req.ktype);
}

LastUpdateTimeRequest decodeLastUpdateTimeRequest(Reader& rd) {
    LastUpdateTimeRequest req;
    req.market_code = rd.getString();
    req.ktype = rd.getString();
    return req;
}

// Takes the parts rather than a PullFromBufferServerRequest: addr, ktype, the number of codes as a
// u32, then each code as a String.
void encodePullFromBufferServerRequest(Encoder& en, const std::string& addr, const std::string& ktype,
                                       const std::vector<std::string>& codes) {
    en.putString(addr);
    en.putString(ktype);
    en.putU32(static_cast<uint32_t>(codes.size()));
    for (const std::string& code : codes) {
        en.putString(code);
    }
}

// Reads only the head, so the server can reject a bad K type or address before it reads any code;
// the count is read with getCount32, given kMarketCodeWireMin as the smallest wire size of one
// code.
PullFromBufferServerRequest decodePullFromBufferServerHead(Reader& rd) {
    PullFromBufferServerRequest req;
    req.addr = rd.getString();
    req.ktype = rd.getString();
    req.codeCount = rd.getCount32(kMarketCodeWireMin);
    return req;
}

// Must run after decodePullFromBufferServerHead on the same reader. It stops at the first failed
// read and keeps only codes read whole: with codeCount 3 and a body that ends inside the third
// code, codes holds 2 entries and rd.ok() is false.
void decodePullFromBufferServerCodes(Reader& rd, PullFromBufferServerRequest& req) {
    req.codes.clear();
    req.codes.reserve(req.codeCount);
    for (size_t i = 0; i < req.codeCount && rd.ok(); ++i) {
        std::string code = rd.getString();
        if (rd.ok()) {
            req.codes.push_back(std::move(code));
        }
    }
}

void encodeRemoveBlockRequest(Encoder& en, const RemoveBlockRequest& req) {
    en.putString(req.category);
    en.putString(req.name);
}

RemoveBlockRequest decodeRemoveBlockRequest(Reader& rd) {
    RemoveBlockRequest req;
    req.category = rd.getString();
    req.name = rd.getString();
    return req;
}

// ready goes as a single byte, 1 or 0; the decoder takes any nonzero byte as ready.
void encodeStatusReply(Encoder& en, const StatusReply& reply) {
    en.putU8(reply.ready ? 1 : 0);
    en.putU64(reply.progressCurrent);
    en.putU64(reply.progressTotal);
}

StatusReply decodeStatusReply(Reader& rd) {
    StatusReply reply;
    reply.ready = rd.getU8() != 0;
    reply.progressCurrent = rd.getU64();
    reply.progressTotal = rd.getU64();
    return reply;
}

// encodeList writes the count and then each record through encodeMarketInfo; the decoder guards
// the count with kMarketInfoWireMin per record.
void encodeMarketInfoListReply(Encoder& en, const std::vector<MarketInfo>& list) {
    encodeList(en, list, encodeMarketInfo);
}

std::vector<MarketInfo> decodeMarketInfoListReply(Reader& rd) {
    return decodeAppendedList<std::vector<MarketInfo>>(rd, kMarketInfoWireMin, decodeMarketInfo);
}

void encodeStockTypeInfoListReply(Encoder& en, const std::vector<StockTypeInfo>& list) {
    encodeList(en, list, encodeStockTypeInfo);
}

std::vector<StockTypeInfo> decodeStockTypeInfoListReply(Reader& rd) {
    return decodeAppendedList<std::vector<StockTypeInfo>>(rd, kStockTypeInfoWireMin, decodeStockTypeInfo);
}

// Each entry is the market_code String followed by its weight list; kStockWeightEntryWireMin is
// what the decoder counts per entry when it checks the count.
void encodeAllStockWeightReply(Encoder& en, const StockWeightEntries& entries) {
    encodeList(en, entries, [](Encoder& e, const std::pair<std::string, StockWeightList>& entry) {
        e.putString(entry.first);
        encodeStockWeightList(e, entry.second);
    });
}

// Decodes into a vector first, then moves the entries into the map: for entries ("sh600000", A)
// and ("sh600000", B), the assignment leaves B.
std::unordered_map<std::string, StockWeightList> decodeAllStockWeightReply(Reader& rd) {
    StockWeightEntries entries = decodeAppendedList<StockWeightEntries>(rd, kStockWeightEntryWireMin, [](Reader& r) {
        std::string marketCode = r.getString();
        return std::pair<std::string, StockWeightList>(std::move(marketCode), decodeStockWeightList(r));
    });
    std::unordered_map<std::string, StockWeightList> map;
    map.reserve(entries.size());
    for (auto& [marketCode, weights] : entries) {
        map[std::move(marketCode)] = std::move(weights);  // a market_code sent twice ends with the later list
    }
    return map;
}

// Every name in the set gets an entry. Only std::runtime_error from get<double> is caught; that
// name then gets 0.0, and any other exception leaves the function.
ParamMap financeParamMap(const Parameter& param) {
    ParamMap map;
    for (const std::string& name : param.getNameList()) {
        double value = 0.0;
        try {
            value = param.get<double>(name);
        } catch (const std::runtime_error&) {
            // Finance sets may hold integer dates and other non-double values;
            // they travel as 0 rather than failing the whole command.
        }
        map.emplace(name, value);
    }
    return map;
}

void encodeCountReply(Encoder& en, uint64_t count) {
    en.putU64(count);
}

uint64_t decodeCountReply(Reader& rd) {
    return rd.getU64();
}

// found comes first as a byte, then start and end; decodeIndexRangeReply takes any nonzero byte as
// found.
void encodeIndexRangeReply(Encoder& en, const IndexRangeReply& reply) {
    en.putU8(reply.found ? 1 : 0);
    en.putU64(reply.start);
    en.putU64(reply.end);
}

IndexRangeReply decodeIndexRangeReply(Reader& rd) {
    IndexRangeReply reply;
    reply.found = rd.getU8() != 0;
    reply.start = rd.getU64();
    reply.end = rd.getU64();
    return reply;
}

void encodeFlagReply(Encoder& en, bool flag) {
    en.putU8(flag ? 1 : 0);
}

bool decodeFlagReply(Reader& rd) {
    return rd.getU8() != 0;
}

// Each segment's epoch comes before its name, the kdata segment before the base info one; the
// connector counts a segment only when its epoch is nonzero and its name non-empty.
void encodeShmCacheInfoReply(Encoder& en, const ShmCacheInfoReply& reply) {
    en.putU64(reply.kdataEpoch);
    en.putString(reply.kdataName);
    en.putU64(reply.baseInfoEpoch);
    en.putString(reply.baseInfoName);
}

ShmCacheInfoReply decodeShmCacheInfoReply(Reader& rd) {
    ShmCacheInfoReply reply;
    reply.kdataEpoch = rd.getU64();
    reply.kdataName = rd.getString();
    reply.baseInfoEpoch = rd.getU64();
    reply.baseInfoName = rd.getString();
    return reply;
}

void encodeErrorReply(Encoder& en, const std::string& message) {
    en.putString(message);
}

std::string decodeErrorReply(Reader& rd) {
    return rd.getString();
}

}  // namespace zel::ipc
