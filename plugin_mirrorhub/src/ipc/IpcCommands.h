#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "zelmar/Parameter.h"

// Request and reply bodies of the 24 commands: the one definition that the
// server's handler and the client side both follow. Bodies that are a single
// record or list use the codecs of RecordCodec.h directly:
//
//   cmd  request body                 reply body (RetCode::success)
//   0    none                         StatusReply
//   1    none                         encodeStockInfoList
//   2    String market_code           encodeStockInfo
//   3    none (extra bytes ignored)   encodeMarketInfoListReply
//   4    none                         encodeStockTypeInfoListReply
//   5    none                         encodeHolidaySet
//   6    none                         encodeZhBond10List
//   7    StockRangeRequest            encodeStockWeightList
//   8    none                         encodeAllStockWeightReply
//   9    none                         encodeFinanceField
//   10   StockRangeRequest            encodeHistoryFinanceList
//   11   StockNameRequest             encodeParamMap (see financeParamMap)
//   12   KDataRequest                 encodeCountReply
//   13   KDataRequest                 IndexRangeReply
//   14   KDataRequest                 encodeKRecordList
//   15   KDataRequest                 encodeTimeLineList
//   16   KDataRequest                 encodeTransList
//   17   RealtimeUpdateRequest        encodeFlagReply (buffered)
//   18   LastUpdateTimeRequest        encodeDatetimeFull
//   19   PullFromBufferServerRequest  encodeFlagReply (always 1)
//   20   none                         encodeBlockList
//   21   encodeBlock                  none
//   22   RemoveBlockRequest           none
//   23   none                         ShmCacheInfoReply
//
// An error reply (RetCode::error) carries one String: encodeErrorReply.
// Request decoders leave validation to the handler: it tests the reader once
// after the fields and then checks the values in the documented order.
namespace zel::ipc {

// Per-call time-out of a command in milliseconds; 0 means the request
// client's default.
inline constexpr unsigned kShortRequestTimeoutMs = 1000;
unsigned requestTimeoutMs(Cmd cmd);

// Error texts of the handler's checks (fmt patterns where they take values).
inline constexpr char kErrInvalidRequestBody[] = "Invalid request body!";
inline constexpr char kErrNotFoundStockByMarketAndCode[] = "Not found stock: {}{}!";
inline constexpr char kErrNotFoundStock[] = "Not found stock: {}!";
inline constexpr char kErrBaseInfoDriverNull[] = "BaseInfo driver is null!";
inline constexpr char kErrInvalidKType[] = "Invalid ktype: {}!";
inline constexpr char kErrInvalidBufferServerAddr[] = "Invalid buffer server addr: {}!";
inline constexpr char kErrBlockCategoryEmpty[] = "block's category can not be empty!";
inline constexpr char kErrBlockNameEmpty[] = "block's name can not be empty!";
inline constexpr char kErrBlockCategoryOrNameEmpty[] = "block's category/name can not be empty!";
inline constexpr char kErrUnknownCmd[] = "Unknown cmd!";
inline constexpr char kLogUnknownCmd[] = "Unknown ipc cmd: {}!";

// --- request bodies ---------------------------------------------------------

// Cmd::getStockWeightList (7) and Cmd::getHistoryFinance (10).
struct StockRangeRequest {
    std::string market;
    std::string code;
    Datetime start;
    Datetime end;
};
void encodeStockRangeRequest(Encoder& en, const StockRangeRequest& req);
StockRangeRequest decodeStockRangeRequest(Reader& rd);

// Cmd::getFinanceInfo (11).
struct StockNameRequest {
    std::string market;
    std::string code;
};
void encodeStockNameRequest(Encoder& en, const StockNameRequest& req);
StockNameRequest decodeStockNameRequest(Reader& rd);

// Cmd::getCount .. Cmd::getTransList (12 to 16).
struct KDataRequest {
    std::string market_code;
    KQuery query;
};
void encodeKDataRequest(Encoder& en, const KDataRequest& req);
KDataRequest decodeKDataRequest(Reader& rd);

// Cmd::realtimeUpdate (17).
struct RealtimeUpdateRequest {
    std::string market_code;
    std::string ktype;
    KRecord record;
};
void encodeRealtimeUpdateRequest(Encoder& en, const RealtimeUpdateRequest& req);
RealtimeUpdateRequest decodeRealtimeUpdateRequest(Reader& rd);

// Cmd::getLastUpdateTime (18).
struct LastUpdateTimeRequest {
    std::string market_code;
    std::string ktype;
};
void encodeLastUpdateTimeRequest(Encoder& en, const LastUpdateTimeRequest& req);
LastUpdateTimeRequest decodeLastUpdateTimeRequest(Reader& rd);

// Cmd::pullFromBufferServer (19): addr, ktype, u32 count, count market_codes.
// The server checks the body, the K type and the address before it reads the
// codes, so decoding comes in two steps: the head (addr, ktype and the guarded
// count in codeCount) and then the codes.
struct PullFromBufferServerRequest {
    std::string addr;
    std::string ktype;
    size_t codeCount = 0;
    std::vector<std::string> codes;
};
void encodePullFromBufferServerRequest(Encoder& en, const std::string& addr, const std::string& ktype,
                                       const std::vector<std::string>& codes);
PullFromBufferServerRequest decodePullFromBufferServerHead(Reader& rd);
void decodePullFromBufferServerCodes(Reader& rd, PullFromBufferServerRequest& req);

// Cmd::removeBlock (22).
struct RemoveBlockRequest {
    std::string category;
    std::string name;
};
void encodeRemoveBlockRequest(Encoder& en, const RemoveBlockRequest& req);
RemoveBlockRequest decodeRemoveBlockRequest(Reader& rd);

// --- reply bodies -----------------------------------------------------------

// Cmd::getStatus (0); sent with RetCode::notReady while the server loads.
struct StatusReply {
    bool ready = false;
    uint64_t progressCurrent = 0;
    uint64_t progressTotal = 0;
};
void encodeStatusReply(Encoder& en, const StatusReply& reply);
StatusReply decodeStatusReply(Reader& rd);

// Cmd::getAllMarketInfo (3) and Cmd::getAllStockTypeInfo (4): u64 count and
// the records.
void encodeMarketInfoListReply(Encoder& en, const std::vector<MarketInfo>& list);
std::vector<MarketInfo> decodeMarketInfoListReply(Reader& rd);
void encodeStockTypeInfoListReply(Encoder& en, const std::vector<StockTypeInfo>& list);
std::vector<StockTypeInfo> decodeStockTypeInfoListReply(Reader& rd);

// Cmd::getAllStockWeightList (8): u64 count, then per stock String market_code
// and its weight list. The count is guarded like every other list count; a
// market_code sent twice ends with the later list.
using StockWeightEntries = std::vector<std::pair<std::string, StockWeightList>>;
inline constexpr size_t kStockWeightEntryWireMin = 10;  // String + u64 count
void encodeAllStockWeightReply(Encoder& en, const StockWeightEntries& entries);
std::unordered_map<std::string, StockWeightList> decodeAllStockWeightReply(Reader& rd);

// Cmd::getFinanceInfo (11): the finance parameter set as names to doubles; a
// value the set cannot give as a double travels as 0.
ParamMap financeParamMap(const Parameter& param);

// Cmd::getCount (12): u64.
void encodeCountReply(Encoder& en, uint64_t count);
uint64_t decodeCountReply(Reader& rd);

// Cmd::getIndexRangeByDate (13).
struct IndexRangeReply {
    bool found = false;
    uint64_t start = 0;
    uint64_t end = 0;
};
void encodeIndexRangeReply(Encoder& en, const IndexRangeReply& reply);
IndexRangeReply decodeIndexRangeReply(Reader& rd);

// Cmd::realtimeUpdate (17) and Cmd::pullFromBufferServer (19): one u8.
void encodeFlagReply(Encoder& en, bool flag);
bool decodeFlagReply(Reader& rd);

// Cmd::getShmCacheInfo (23). Fields after a cut come back as 0 and empty, so a
// segment whose part is missing reads as not announced.
struct ShmCacheInfoReply {
    uint64_t kdataEpoch = 0;
    std::string kdataName;
    uint64_t baseInfoEpoch = 0;
    std::string baseInfoName;
};
void encodeShmCacheInfoReply(Encoder& en, const ShmCacheInfoReply& reply);
ShmCacheInfoReply decodeShmCacheInfoReply(Reader& rd);

// RetCode::error: one String, the error text.
void encodeErrorReply(Encoder& en, const std::string& message);
std::string decodeErrorReply(Reader& rd);

}  // namespace zel::ipc
