/*
 * Answers base-information queries by asking another process through IpcConnector, with an
 * optional local BaseInfoDriver as fallback. Weight and finance queries first try the
 * shared-memory reader the connector hands out: a segment lacking the table sends them to the
 * local driver, and without a reader they go to the server. Other queries send a request, decode
 * the reply with Reader and, when the request or the decode fails, return the local driver's
 * answer, or an empty result when there is no local driver. getAllHistoryFinance never asks the
 * server; it reads the segment or falls back locally.
 */
#include "plugin_mirrorhub/src/ipc/IpcBaseInfoDriver.h"

#include <utility>

#include "plugin_mirrorhub/src/ipc/BaseInfoShmReader.h"
#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

// Upper-case, to match the table names the segment's index stores.
constexpr char kWeightTable[] = "WEIGHT";
constexpr char kFinanceTable[] = "FINANCE";

}  // namespace

// Either pointer may be null; every method checks both before use.
IpcBaseInfoDriver::IpcBaseInfoDriver(const std::shared_ptr<IpcConnector>& connector,
                                     const std::shared_ptr<BaseInfoDriver>& local)
    : BaseInfoDriver("ipc"), m_connector(connector), m_localDriver(local) {}

IpcBaseInfoDriver::~IpcBaseInfoDriver() = default;

std::shared_ptr<BaseInfoShmReader> IpcBaseInfoDriver::_shmReader() const {
    // The returned shared_ptr keeps the reader alive for the whole call, whatever the connector
    // does with its own copy meanwhile.
    return m_connector ? m_connector->baseInfoReaderCopy() : nullptr;
}

bool IpcBaseInfoDriver::_preferLocalDriver(const std::string& table,
                                           const std::shared_ptr<BaseInfoShmReader>& reader) const {
    // True only when a local driver exists and an open reader lacks the table; without a local
    // driver the reader still answers and a miss is an empty result.
    return m_localDriver && reader && !reader->coversTable(table);
}

bool IpcBaseInfoDriver::_init() {
    // Never fails: a missing or disconnected connector only means every call ends on the fallback
    // path.
    if (!m_connector || !m_connector->connected()) {
        ZEL_WARN("Ipc connection is unavailable, IpcBaseInfoDriver will fallback to local!");
    }
    return true;
}

// One request decoded whole: the decoded value when the request succeeded and
// the reader is still ok, else the decode error (if it decoded at all), the
// fallback warning and the local driver's answer or the empty result. A macro
// rather than a function so that each line carries the operation's own source
// location.
#define ZEL_IPC_ASK_SERVER(cmd, body, decode, decodeMessage, fallbackText, localCall, emptyResult) \
    do {                                                                                           \
        std::vector<uint8_t> reply_;                                                               \
        if (m_connector && m_connector->request(cmd, body, reply_)) {                              \
            Reader rd(reply_.data(), reply_.size());                                               \
            auto value_ = decode(rd);                                                              \
            if (rd.ok()) {                                                                         \
                return value_;                                                                     \
            }                                                                                      \
            ZEL_ERROR(decodeMessage);                                                              \
        }                                                                                          \
        ZEL_WARN(fallbackText);                                                                    \
        if (m_localDriver) {                                                                       \
            return m_localDriver->localCall;                                                       \
        }                                                                                          \
        return emptyResult;                                                                        \
    } while (false)

std::vector<StockInfo> IpcBaseInfoDriver::getAllStockInfo() {
    ZEL_IPC_ASK_SERVER(Cmd::getAllStockInfo, {}, decodeStockInfoList, "Failed decode stock info list from ipc server!",
                       "Fallback to local driver: getAllStockInfo", getAllStockInfo(), std::vector<StockInfo>());
}

StockInfo IpcBaseInfoDriver::getStockInfo(std::string market, const std::string& code) {
    Encoder en;
    // The request body is the market and code joined into one string.
    en.putString(market + code);
    ZEL_IPC_ASK_SERVER(Cmd::getStockInfo, en.bytes(), decodeStockInfo, "Failed decode stock info from ipc server!",
                       "Fallback to local driver: getStockInfo", getStockInfo(market, code), StockInfo());
}

std::unordered_set<Datetime> IpcBaseInfoDriver::getAllHolidays() {
    ZEL_IPC_ASK_SERVER(Cmd::getAllHolidays, {}, decodeHolidaySet, "Failed decode holidays from ipc server!",
                       "Fallback to local driver: getAllHolidays", getAllHolidays(), std::unordered_set<Datetime>());
}

std::vector<ZhBond10> IpcBaseInfoDriver::getAllZhBond10() {
    ZEL_IPC_ASK_SERVER(Cmd::getAllZhBond10, {}, decodeZhBond10List, "Failed decode zhbond10 list from ipc server!",
                       "Fallback to local driver: getAllZhBond10", getAllZhBond10(), std::vector<ZhBond10>());
}

std::vector<std::pair<size_t, std::string>> IpcBaseInfoDriver::getHistoryFinanceField() {
    // The empty result is parenthesised because its comma would otherwise split it into two macro
    // arguments.
    ZEL_IPC_ASK_SERVER(Cmd::getHistoryFinanceField, {}, decodeFinanceField,
                       "Failed decode history finance field from ipc server!",
                       "Fallback to local driver: getHistoryFinanceField", getHistoryFinanceField(),
                       (std::vector<std::pair<size_t, std::string>>()));
}

Parameter IpcBaseInfoDriver::getFinanceInfo(const std::string& market, const std::string& code) {
    Encoder en;
    encodeStockNameRequest(en, StockNameRequest{market, code});
    // Command 11 carries doubles: every pair becomes a double parameter.
    auto decodeFinance = [](Reader& rd) {
        const ParamMap map = decodeParamMap(rd);
        Parameter param;
        // Parameters are set only from a fully decoded map; on a failed decode the macro discards
        // this value and falls back.
        if (rd.ok()) {
            for (const auto& [name, value] : map) {
                param.set<double>(name, value);
            }
        }
        return param;
    };
    ZEL_IPC_ASK_SERVER(Cmd::getFinanceInfo, en.bytes(), decodeFinance, "Failed decode finance info from ipc server!",
                       "Fallback to local driver: getFinanceInfo", getFinanceInfo(market, code), Parameter());
}

StockWeightList IpcBaseInfoDriver::getStockWeightList(const std::string& market, const std::string& code,
                                                      Datetime start, Datetime end) {
    // With a reader present the server is never asked for weights, whatever the segment holds.
    if (const auto reader = _shmReader()) {
        if (_preferLocalDriver(kWeightTable, reader)) {
            return m_localDriver->getStockWeightList(market, code, start, end);
        }
        // A segment that holds the table answers for every stock: a miss is final.
        StockWeightList list;
        // The bool result is ignored: a market missing from the segment comes back as an empty
        // list.
        reader->tryGetWeightList(market + code, start, end, list);
        return list;
    }
    // No reader: the range goes to the server, then to the local driver on failure.
    Encoder en;
    encodeStockRangeRequest(en, StockRangeRequest{market, code, start, end});
    ZEL_IPC_ASK_SERVER(Cmd::getStockWeightList, en.bytes(), decodeStockWeightList,
                       "Failed decode stock weight list from ipc server!",
                       "Fallback to local driver: getStockWeightList", getStockWeightList(market, code, start, end),
                       StockWeightList());
}

std::vector<HistoryFinanceInfo> IpcBaseInfoDriver::getHistoryFinance(const std::string& market, const std::string& code,
                                                                     Datetime start, Datetime end) {
    if (const auto reader = _shmReader()) {
        if (_preferLocalDriver(kFinanceTable, reader)) {
            return m_localDriver->getHistoryFinance(market, code, start, end);
        }
        std::vector<HistoryFinanceInfo> list;
        // As with weights, a miss or a malformed run gives an empty list rather than asking
        // elsewhere.
        reader->tryGetHistoryFinance(market + code, start, end, list);
        return list;
    }
    Encoder en;
    encodeStockRangeRequest(en, StockRangeRequest{market, code, start, end});
    ZEL_IPC_ASK_SERVER(Cmd::getHistoryFinance, en.bytes(), decodeHistoryFinanceList,
                       "Failed decode history finance from ipc server!", "Fallback to local driver: getHistoryFinance",
                       getHistoryFinance(market, code, start, end), std::vector<HistoryFinanceInfo>());
}

#undef ZEL_IPC_ASK_SERVER

MarketInfo IpcBaseInfoDriver::getMarketInfo(const std::string& market) {
    Encoder en;
    en.putString(market);  // the server answers with every market
    std::vector<uint8_t> reply;
    if (m_connector && m_connector->request(Cmd::getAllMarketInfo, en.bytes(), reply)) {
        Reader rd(reply.data(), reply.size());
        // An unguarded count, one record at a time: a reply cut after the match
        // still answers.
        const uint64_t n = rd.getU64();
        // Decoding stops at the first failure, so records before a cut still get checked for the
        // market.
        for (uint64_t i = 0; i < n && rd.ok(); ++i) {
            MarketInfo info = decodeMarketInfo(rd);
            if (rd.ok() && info.market() == market) {
                return info;
            }
        }
        // A fully decoded reply without the market is a final answer: the local driver is not
        // asked.
        if (rd.ok()) {
            return MarketInfo();  // a market the server does not list
        }
        ZEL_ERROR("Failed decode market info from ipc server!");
    }
    ZEL_WARN("Fallback to local driver: getMarketInfo");
    return m_localDriver ? m_localDriver->getMarketInfo(market) : MarketInfo();
}

// The whole-list replies of commands 3, 4 and 8. A reply that fails to decode
// part-way is never handed out as if complete: with a local driver its answer
// comes back silently, without one the failure is logged and the result is
// empty.
std::vector<MarketInfo> IpcBaseInfoDriver::getAllMarketInfo() {
    std::vector<uint8_t> reply;
    if (m_connector && m_connector->request(Cmd::getAllMarketInfo, {}, reply)) {
        Reader rd(reply.data(), reply.size());
        std::vector<MarketInfo> list = decodeMarketInfoListReply(rd);
        if (rd.ok()) {
            return list;
        }
        // With a local driver the decode failure is not logged; its answer replaces the broken
        // reply.
        if (m_localDriver) {
            return m_localDriver->getAllMarketInfo();
        }
        ZEL_ERROR("Failed decode market info list from ipc server!");
        return {};
    }
    ZEL_WARN("Fallback to local driver: getAllMarketInfo");
    return m_localDriver ? m_localDriver->getAllMarketInfo() : std::vector<MarketInfo>();
}

std::vector<StockTypeInfo> IpcBaseInfoDriver::getAllStockTypeInfo() {
    std::vector<uint8_t> reply;
    if (m_connector && m_connector->request(Cmd::getAllStockTypeInfo, {}, reply)) {
        Reader rd(reply.data(), reply.size());
        std::vector<StockTypeInfo> list = decodeStockTypeInfoListReply(rd);
        if (rd.ok()) {
            return list;
        }
        if (m_localDriver) {
            return m_localDriver->getAllStockTypeInfo();
        }
        ZEL_ERROR("Failed decode stock type info list from ipc server!");
        return {};
    }
    ZEL_WARN("Fallback to local driver: getAllStockTypeInfo");
    return m_localDriver ? m_localDriver->getAllStockTypeInfo() : std::vector<StockTypeInfo>();
}

StockTypeInfo IpcBaseInfoDriver::getStockTypeInfo(uint32_t type) {
    // Fetches the whole list on every call and scans it; an unknown type gives a default
    // StockTypeInfo.
    for (const StockTypeInfo& info : getAllStockTypeInfo()) {
        if (info.type() == type) {
            return info;
        }
    }
    return StockTypeInfo();
}

std::unordered_map<std::string, StockWeightList> IpcBaseInfoDriver::getAllStockWeightList() {
    if (const auto reader = _shmReader()) {
        if (_preferLocalDriver(kWeightTable, reader)) {
            return m_localDriver->getAllStockWeightList();
        }
        std::unordered_map<std::string, StockWeightList> map;
        // A false result means some entry did not fit the segment.
        if (reader->tryGetAllWeightList(map)) {
            return map;
        }
        // A malformed entry: what was read is dropped and the server asked.
    }
    std::vector<uint8_t> reply;
    // Reached with no reader, or after the segment read failed.
    if (m_connector && m_connector->request(Cmd::getAllStockWeightList, {}, reply)) {
        Reader rd(reply.data(), reply.size());
        std::unordered_map<std::string, StockWeightList> map = decodeAllStockWeightReply(rd);
        if (rd.ok()) {
            return map;
        }
        if (m_localDriver) {
            return m_localDriver->getAllStockWeightList();
        }
        ZEL_ERROR("Failed decode all stock weight list from ipc server!");
        return {};
    }
    ZEL_WARN("Fallback to local driver: getAllStockWeightList");
    return m_localDriver ? m_localDriver->getAllStockWeightList() : std::unordered_map<std::string, StockWeightList>();
}

// stop is only passed to the local driver; the segment read does not check it.
std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> IpcBaseInfoDriver::getAllHistoryFinance(
    const std::atomic<bool>& stop) {
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> map;
    if (const auto reader = _shmReader()) {
        if (_preferLocalDriver(kFinanceTable, reader)) {
            return m_localDriver->getAllHistoryFinance(stop);
        }
        // A segment that holds the finance table answers every stock from here, without a server
        // request.
        if (reader->tryGetAllHistoryFinance(map)) {
            return map;
        }
    }
    // Reached with no reader or when the segment read failed; this table has no server path.
    ZEL_WARN("Fallback to local driver: getAllHistoryFinance");
    if (m_localDriver) {
        return m_localDriver->getAllHistoryFinance(stop);
    }
    ZEL_ERROR("Failed getAllHistoryFinance: neither shm cache nor local driver is available!");
    return map;
}

}  // namespace zel::ipc
