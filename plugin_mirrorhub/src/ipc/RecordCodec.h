#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "zelmar/BaseInfo.h"
#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"

// Wire forms of the host records and lists that command bodies carry. Encoders
// append in wire order; decoders never report failure themselves: the caller
// decodes everything it needs and then tests Reader::ok(). A list decoded from
// a failed reader is incomplete and must be discarded.
namespace zel::ipc {

// Smallest wire size of one element (every String empty); list counts are
// guarded with these so that a bad count cannot reserve beyond the input.
inline constexpr size_t kKRecordWireMin = 56;
inline constexpr size_t kTimeLineRecordWireMin = 24;
inline constexpr size_t kTransRecordWireMin = 28;
inline constexpr size_t kStockWeightWireMin = 72;
inline constexpr size_t kStockInfoWireMin = 66;
inline constexpr size_t kMarketInfoWireMin = 48;
inline constexpr size_t kStockTypeInfoWireMin = 50;
inline constexpr size_t kZhBond10WireMin = 16;
inline constexpr size_t kHistoryFinanceWireMin = 20;
inline constexpr size_t kFinanceValueWireMin = 4;
inline constexpr size_t kKQueryWireMin = 19;
inline constexpr size_t kBlockWireMin = 14;
inline constexpr size_t kDatetimeWireMin = 8;
inline constexpr size_t kFinanceFieldWireMin = 10;  // u64 index + String
inline constexpr size_t kParamWireMin = 10;         // String + f64
inline constexpr size_t kMarketCodeWireMin = 2;     // one String

// Wire value of the query kind byte.
inline constexpr uint8_t kKQueryByIndex = 0;
inline constexpr uint8_t kKQueryByDate = 1;

using HolidaySet = std::unordered_set<Datetime>;
using FinanceFieldList = std::vector<std::pair<size_t, std::string>>;
using ParamMap = std::unordered_map<std::string, double>;

void encodeKRecord(Encoder& en, const KRecord& r);
KRecord decodeKRecord(Reader& rd);
void encodeTimeLineRecord(Encoder& en, const TimeLineRecord& r);
TimeLineRecord decodeTimeLineRecord(Reader& rd);
void encodeTransRecord(Encoder& en, const TransRecord& r);
TransRecord decodeTransRecord(Reader& rd);
void encodeStockWeight(Encoder& en, const StockWeight& w);
StockWeight decodeStockWeight(Reader& rd);
void encodeStockInfo(Encoder& en, const StockInfo& info);
StockInfo decodeStockInfo(Reader& rd);
void encodeMarketInfo(Encoder& en, const MarketInfo& info);
MarketInfo decodeMarketInfo(Reader& rd);
// The third numeric member is written from the record and skipped when read:
// the host constructor derives it.
void encodeStockTypeInfo(Encoder& en, const StockTypeInfo& info);
StockTypeInfo decodeStockTypeInfo(Reader& rd);
void encodeZhBond10(Encoder& en, const ZhBond10& bond);
ZhBond10 decodeZhBond10(Reader& rd);
void encodeHistoryFinanceInfo(Encoder& en, const HistoryFinanceInfo& info);
HistoryFinanceInfo decodeHistoryFinanceInfo(Reader& rd);
// The query carries no price-recovery type. A failed reader decodes to the
// default DAY query over [0, largest 64-bit integer).
void encodeKQuery(Encoder& en, const KQuery& query);
KQuery decodeKQuery(Reader& rd);
// Members travel as market_codes and are resolved by this process's stock
// manager when decoded; codes it does not know add nothing.
void encodeBlock(Encoder& en, const Block& block);
Block decodeBlock(Reader& rd);

// The flagged date-time (u8 null flag, u64 ticks from Datetime::min()); only
// the reply of Cmd::getLastUpdateTime uses it.
void encodeDatetimeFull(Encoder& en, const Datetime& dt);
Datetime decodeDatetimeFull(Reader& rd);

void encodeKRecordList(Encoder& en, const KRecordList& list);
KRecordList decodeKRecordList(Reader& rd);
void encodeTimeLineList(Encoder& en, const TimeLineList& list);
TimeLineList decodeTimeLineList(Reader& rd);
void encodeTransList(Encoder& en, const TransList& list);
TransList decodeTransList(Reader& rd);
void encodeStockWeightList(Encoder& en, const StockWeightList& list);
StockWeightList decodeStockWeightList(Reader& rd);
void encodeStockInfoList(Encoder& en, const std::vector<StockInfo>& list);
std::vector<StockInfo> decodeStockInfoList(Reader& rd);
void encodeZhBond10List(Encoder& en, const std::vector<ZhBond10>& list);
std::vector<ZhBond10> decodeZhBond10List(Reader& rd);
void encodeHistoryFinanceList(Encoder& en, const std::vector<HistoryFinanceInfo>& list);
std::vector<HistoryFinanceInfo> decodeHistoryFinanceList(Reader& rd);
// Set and map travel in their containers' iteration order; a repeated
// date-time or name keeps its first value.
void encodeHolidaySet(Encoder& en, const HolidaySet& set);
HolidaySet decodeHolidaySet(Reader& rd);
void encodeFinanceField(Encoder& en, const FinanceFieldList& fields);
FinanceFieldList decodeFinanceField(Reader& rd);
void encodeParamMap(Encoder& en, const ParamMap& map);
ParamMap decodeParamMap(Reader& rd);
void encodeBlockList(Encoder& en, const BlockList& list);
BlockList decodeBlockList(Reader& rd);

}  // namespace zel::ipc
