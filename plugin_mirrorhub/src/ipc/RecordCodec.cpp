/*
 * Turns host records into their wire form field by field and back, each decoder reading fields in
 * the order its encoder wrote them. Lists go through the ListCodec templates with the header's
 * minimum element sizes, while holiday sets, parameter maps, block members and finance values
 * guard their counts by hand. Decoders that build through a host constructor read every field
 * first and construct only while the reader is ok, falling back to a default object; plain-struct
 * decoders assign fields as they read and leave the ok test to the caller. A block's index stock
 * is looked up through StockManager.
 */
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"

#include <bit>
#include <cstdint>
#include <limits>

#include "plugin_mirrorhub/src/ipc/ListCodec.h"
#include "zelmar/Null.h"
#include "zelmar/Stock.h"
#include "zelmar/StockManager.h"

namespace zel::ipc {

void encodeKRecord(Encoder& en, const KRecord& r) {
    // The wire form of putDatetime and six putDouble calls, appended at once: a list of
    // thousands of bars is encoded record by record, not field by field.
    const uint64_t words[7] = {r.datetime.number(),
                               std::bit_cast<uint64_t>(r.open),
                               std::bit_cast<uint64_t>(r.high),
                               std::bit_cast<uint64_t>(r.low),
                               std::bit_cast<uint64_t>(r.close),
                               std::bit_cast<uint64_t>(r.amount),
                               std::bit_cast<uint64_t>(r.volume)};
    // Seven words make the 56 bytes of kKRecordWireMin that encodeFixedList reserves per bar;
    // decodeKRecord reads them back in this order, date-time first.
    en.putU64s(words, 7);
}

// Fields are assigned as read, so after a failed read the record holds zeros and a null date-time;
// only the caller's ok() test tells it apart.
KRecord decodeKRecord(Reader& rd) {
    KRecord r;
    r.datetime = rd.getDatetime();
    r.open = rd.getDouble();
    r.high = rd.getDouble();
    r.low = rd.getDouble();
    r.close = rd.getDouble();
    r.amount = rd.getDouble();
    r.volume = rd.getDouble();
    return r;
}

// A date-time plus two doubles is 24 bytes, kTimeLineRecordWireMin.
void encodeTimeLineRecord(Encoder& en, const TimeLineRecord& r) {
    en.putDatetime(r.datetime);
    en.putDouble(r.price);
    en.putDouble(r.volume);
}

TimeLineRecord decodeTimeLineRecord(Reader& rd) {
    TimeLineRecord r;
    r.datetime = rd.getDatetime();
    r.price = rd.getDouble();
    r.volume = rd.getDouble();
    return r;
}

// 8 + 8 + 8 + 4 = 28 bytes, kTransRecordWireMin; direction travels as a signed 32-bit integer.
void encodeTransRecord(Encoder& en, const TransRecord& r) {
    en.putDatetime(r.datetime);
    en.putDouble(r.price);
    en.putDouble(r.volume);
    en.putI32(static_cast<int32_t>(r.direction));
}

TransRecord decodeTransRecord(Reader& rd) {
    TransRecord r;
    r.datetime = rd.getDatetime();
    r.price = rd.getDouble();
    r.volume = rd.getDouble();
    r.direction = rd.getI32();
    return r;
}

// A date-time and eight doubles: 72 bytes, kStockWeightWireMin.
void encodeStockWeight(Encoder& en, const StockWeight& w) {
    en.putDatetime(w.datetime());
    en.putDouble(w.countAsGift());
    en.putDouble(w.countForSell());
    en.putDouble(w.priceForSell());
    en.putDouble(w.bonus());
    en.putDouble(w.countOfIncreasement());
    en.putDouble(w.totalCount());
    en.putDouble(w.freeCount());
    en.putDouble(w.suogu());
}

StockWeight decodeStockWeight(Reader& rd) {
    Datetime dt = rd.getDatetime();
    double countAsGift = rd.getDouble();
    double countForSell = rd.getDouble();
    double priceForSell = rd.getDouble();
    double bonus = rd.getDouble();
    double countOfIncreasement = rd.getDouble();
    double totalCount = rd.getDouble();
    double freeCount = rd.getDouble();
    double suogu = rd.getDouble();
    // All nine fields are read before this test, so the constructor never receives values from a
    // failed read.
    if (!rd.ok()) {
        return StockWeight();
    }
    return StockWeight(dt, countAsGift, countForSell, priceForSell, bonus, countOfIncreasement, totalCount,
                       freeCount, suogu);
}

// Minimum 66 bytes with all three strings empty: 6 for the length prefixes, 4 + 4 + 8 + 8 + 4 for
// the integers and 32 for four doubles.
void encodeStockInfo(Encoder& en, const StockInfo& info) {
    en.putString(info.market);
    en.putString(info.code);
    en.putString(info.name);
    en.putU32(info.type);
    en.putU32(info.valid);
    en.putU64(info.startDate);
    en.putU64(info.endDate);
    en.putU32(info.precision);
    en.putDouble(info.tick);
    en.putDouble(info.tickValue);
    en.putDouble(info.minTradeNumber);
    en.putDouble(info.maxTradeNumber);
}

StockInfo decodeStockInfo(Reader& rd) {
    StockInfo info;
    info.market = rd.getString();
    info.code = rd.getString();
    info.name = rd.getString();
    info.type = rd.getU32();
    info.valid = rd.getU32();
    info.startDate = rd.getU64();
    info.endDate = rd.getU64();
    info.precision = rd.getU32();
    info.tick = rd.getDouble();
    info.tickValue = rd.getDouble();
    info.minTradeNumber = rd.getDouble();
    info.maxTradeNumber = rd.getDouble();
    return info;
}

// Trading-session times travel as tick counts and are rebuilt with TimeDelta::fromTicks; four
// empty strings plus five 8-byte fields give the 48-byte minimum.
void encodeMarketInfo(Encoder& en, const MarketInfo& info) {
    en.putString(info.market());
    en.putString(info.name());
    en.putString(info.description());
    en.putString(info.code());
    en.putDatetime(info.lastDate());
    en.putI64(info.openTime1().ticks());
    en.putI64(info.closeTime1().ticks());
    en.putI64(info.openTime2().ticks());
    en.putI64(info.closeTime2().ticks());
}

MarketInfo decodeMarketInfo(Reader& rd) {
    std::string market = rd.getString();
    std::string name = rd.getString();
    std::string description = rd.getString();
    std::string code = rd.getString();
    Datetime lastDate = rd.getDatetime();
    int64_t openTime1 = rd.getI64();
    int64_t closeTime1 = rd.getI64();
    int64_t openTime2 = rd.getI64();
    int64_t closeTime2 = rd.getI64();
    // Nothing reaches the MarketInfo constructor after a failed read; a default MarketInfo is
    // returned instead.
    if (!rd.ok()) {
        return MarketInfo();
    }
    return MarketInfo(market, name, description, code, lastDate, TimeDelta::fromTicks(openTime1),
                      TimeDelta::fromTicks(closeTime1), TimeDelta::fromTicks(openTime2),
                      TimeDelta::fromTicks(closeTime2));
}

// A u32, an empty string, three doubles, an i32 and two doubles make the 50-byte minimum; the
// precision goes through a signed 32-bit cast.
void encodeStockTypeInfo(Encoder& en, const StockTypeInfo& info) {
    en.putU32(info.type());
    en.putString(info.description());
    en.putDouble(info.tick());
    en.putDouble(info.tickValue());
    en.putDouble(info.unit());
    en.putI32(static_cast<int32_t>(info.precision()));
    en.putDouble(info.minTradeNumber());
    en.putDouble(info.maxTradeNumber());
}

StockTypeInfo decodeStockTypeInfo(Reader& rd) {
    uint32_t type = rd.getU32();
    std::string description = rd.getString();
    double tick = rd.getDouble();
    double tickValue = rd.getDouble();
    rd.getDouble();  // derived by the constructor from tick and tickValue
    int32_t precision = rd.getI32();
    double minTradeNumber = rd.getDouble();
    double maxTradeNumber = rd.getDouble();
    if (!rd.ok()) {
        return StockTypeInfo();
    }
    return StockTypeInfo(type, description, tick, tickValue, precision, minTradeNumber, maxTradeNumber);
}

void encodeZhBond10(Encoder& en, const ZhBond10& bond) {
    en.putDatetime(bond.date);
    en.putDouble(bond.value);
}

ZhBond10 decodeZhBond10(Reader& rd) {
    ZhBond10 bond;
    bond.date = rd.getDatetime();
    bond.value = rd.getDouble();
    return bond;
}

// The value count is a u32, not the u64 of the list templates, so the decoder must use getCount32;
// two date-times and that count give the 20-byte minimum.
void encodeHistoryFinanceInfo(Encoder& en, const HistoryFinanceInfo& info) {
    en.putDatetime(info.fileDate);
    en.putDatetime(info.reportDate);
    en.putU32(static_cast<uint32_t>(info.values.size()));
    for (float v : info.values) {
        en.putFloat(v);
    }
}

HistoryFinanceInfo decodeHistoryFinanceInfo(Reader& rd) {
    HistoryFinanceInfo info;
    info.fileDate = rd.getDatetime();
    info.reportDate = rd.getDatetime();
    // Each float is 4 bytes, so a count of 10 needs at least 40 bytes left or the reader fails and
    // n is 0.
    size_t n = rd.getCount32(kFinanceValueWireMin);
    info.values.reserve(n);
    for (size_t i = 0; i < n && rd.ok(); ++i) {
        info.values.push_back(rd.getFloat());
    }
    return info;
}

// Both kinds take 19 bytes with an empty ktype: kind byte, string prefix and two 8-byte bounds.
void encodeKQuery(Encoder& en, const KQuery& query) {
    if (query.queryType() == KQuery::INDEX) {
        en.putU8(kKQueryByIndex);
        en.putString(query.kType());
        en.putI64(query.start());
        en.putI64(query.end());
    } else {
        en.putU8(kKQueryByDate);
        en.putString(query.kType());
        en.putDatetime(query.startDatetime());
        en.putDatetime(query.endDatetime());
    }
}

KQuery decodeKQuery(Reader& rd) {
    uint8_t kind = rd.getU8();
    std::string ktype = rd.getString();
    // Any kind byte other than kKQueryByIndex, not only kKQueryByDate, takes the date branch.
    if (kind == kKQueryByIndex) {
        int64_t start = rd.getI64();
        int64_t end = rd.getI64();
        if (rd.ok()) {
            return KQuery(start, end, KQuery::getKTypeEnum(ktype), KQuery::NO_RECOVER);
        }
    } else {
        Datetime start = rd.getDatetime();
        Datetime end = rd.getDatetime();
        if (rd.ok()) {
            return KQuery(start, end, ktype, KQuery::NO_RECOVER);
        }
    }
    // Reached when the reads in either branch failed.
    return KQuery(0, Null<int64_t>(), KQuery::DAY, KQuery::NO_RECOVER);
}

// Three empty strings and the u64 member count give the 14-byte minimum; a null index stock
// travels as an empty string.
void encodeBlock(Encoder& en, const Block& block) {
    en.putString(block.category());
    en.putString(block.name());
    Stock index = block.getIndexStock();
    en.putString(index.isNull() ? std::string() : index.market_code());
    StockList members = block.getStockList();
    en.putU64(members.size());
    for (const Stock& stk : members) {
        en.putString(stk.market_code());
    }
}

Block decodeBlock(Reader& rd) {
    std::string category = rd.getString();
    std::string name = rd.getString();
    std::string indexCode = rd.getString();
    Block block(category, name);
    // Each member needs at least its 2-byte length prefix, which bounds the count.
    size_t n = rd.getCount(kMarketCodeWireMin);
    for (size_t i = 0; i < n && rd.ok(); ++i) {
        std::string code = rd.getString();
        // A member whose string read failed is not added, so a cut-off list adds no empty code.
        if (rd.ok()) {
            block.add(code);
        }
    }
    // The index is looked up only for a non-empty code and set only when the stock manager finds
    // it.
    if (!indexCode.empty()) {
        Stock index = StockManager::instance().getStock(indexCode);
        if (!index.isNull()) {
            block.setIndexStock(index);
        }
    }
    return block;
}

// Null writes flag 1 and zero ticks, so the body is 9 bytes either way and later fields start at
// the same offset.
void encodeDatetimeFull(Encoder& en, const Datetime& dt) {
    if (dt.isNull()) {
        en.putU8(1);
        en.putU64(0);
    } else {
        en.putU8(0);
        en.putU64(static_cast<uint64_t>(dt.ticks()));
    }
}

Datetime decodeDatetimeFull(Reader& rd) {
    uint8_t isNull = rd.getU8();
    uint64_t ticks = rd.getU64();
    // The ticks are consumed before the flag is tested, and any non-zero flag means null.
    if (!rd.ok() || isNull != 0) {
        return Datetime();
    }
    return Datetime::min() + TimeDelta::fromTicks(static_cast<int64_t>(ticks));
}

// encodeFixedList reserves 8 + 56·n bytes at once: 1000 bars reserve 56008 bytes.
void encodeKRecordList(Encoder& en, const KRecordList& list) {
    encodeFixedList(en, list, kKRecordWireMin, encodeKRecord);
}

// decodeSizedList suits KRecord because each slot is default-constructed and then assigned.
KRecordList decodeKRecordList(Reader& rd) {
    return decodeSizedList<KRecordList>(rd, kKRecordWireMin, decodeKRecord);
}

void encodeTimeLineList(Encoder& en, const TimeLineList& list) {
    encodeFixedList(en, list, kTimeLineRecordWireMin, encodeTimeLineRecord);
}

TimeLineList decodeTimeLineList(Reader& rd) {
    return decodeSizedList<TimeLineList>(rd, kTimeLineRecordWireMin, decodeTimeLineRecord);
}

void encodeTransList(Encoder& en, const TransList& list) {
    encodeFixedList(en, list, kTransRecordWireMin, encodeTransRecord);
}

TransList decodeTransList(Reader& rd) {
    return decodeSizedList<TransList>(rd, kTransRecordWireMin, decodeTransRecord);
}

void encodeStockWeightList(Encoder& en, const StockWeightList& list) {
    encodeList(en, list, encodeStockWeight);
}

// Appended rather than sized, since each StockWeight comes from a constructor call in
// decodeStockWeight.
StockWeightList decodeStockWeightList(Reader& rd) {
    return decodeAppendedList<StockWeightList>(rd, kStockWeightWireMin, decodeStockWeight);
}

void encodeStockInfoList(Encoder& en, const std::vector<StockInfo>& list) {
    encodeList(en, list, encodeStockInfo);
}

std::vector<StockInfo> decodeStockInfoList(Reader& rd) {
    return decodeAppendedList<std::vector<StockInfo>>(rd, kStockInfoWireMin, decodeStockInfo);
}

void encodeZhBond10List(Encoder& en, const std::vector<ZhBond10>& list) {
    encodeList(en, list, encodeZhBond10);
}

std::vector<ZhBond10> decodeZhBond10List(Reader& rd) {
    return decodeSizedList<std::vector<ZhBond10>>(rd, kZhBond10WireMin, decodeZhBond10);
}

void encodeHistoryFinanceList(Encoder& en, const std::vector<HistoryFinanceInfo>& list) {
    encodeList(en, list, encodeHistoryFinanceInfo);
}

std::vector<HistoryFinanceInfo> decodeHistoryFinanceList(Reader& rd) {
    return decodeAppendedList<std::vector<HistoryFinanceInfo>>(rd, kHistoryFinanceWireMin,
                                                               decodeHistoryFinanceInfo);
}

void encodeHolidaySet(Encoder& en, const HolidaySet& set) {
    encodeList(en, set, [](Encoder& e, const Datetime& d) { e.putDatetime(d); });
}

HolidaySet decodeHolidaySet(Reader& rd) {
    // The count is guarded before the set is filled: 3 entries with 20 bytes left fail (20 / 8 =
    // 2) and an empty set is returned.
    size_t n = rd.getCount(kDatetimeWireMin);
    HolidaySet set;
    if (!rd.ok()) {
        return set;
    }
    set.reserve(n);
    for (size_t i = 0; i < n && rd.ok(); ++i) {
        Datetime d = rd.getDatetime();
        // A date-time is inserted only when its read succeeded, so a failed read adds no null
        // date.
        if (rd.ok()) {
            set.insert(d);
        }
    }
    return set;
}

void encodeFinanceField(Encoder& en, const FinanceFieldList& fields) {
    encodeList(en, fields, [](Encoder& e, const std::pair<size_t, std::string>& f) {
        e.putU64(f.first);
        e.putString(f.second);
    });
}

FinanceFieldList decodeFinanceField(Reader& rd) {
    return decodeAppendedList<FinanceFieldList>(rd, kFinanceFieldWireMin, [](Reader& r) {
        // The index travels as a u64 whatever the width of size_t on the host.
        size_t index = r.getU64();
        std::string name = r.getString();
        return std::pair<size_t, std::string>(index, std::move(name));
    });
}

void encodeParamMap(Encoder& en, const ParamMap& map) {
    encodeList(en, map, [](Encoder& e, const std::pair<const std::string, double>& p) {
        e.putString(p.first);
        e.putDouble(p.second);
    });
}

ParamMap decodeParamMap(Reader& rd) {
    size_t n = rd.getCount(kParamWireMin);
    ParamMap map;
    if (!rd.ok()) {
        return map;
    }
    map.reserve(n);
    for (size_t i = 0; i < n && rd.ok(); ++i) {
        std::string name = rd.getString();
        // Name and value are both read before the ok test, so a pair cut short is dropped whole.
        double value = rd.getDouble();
        if (rd.ok()) {
            map.emplace(std::move(name), value);
        }
    }
    return map;
}

void encodeBlockList(Encoder& en, const BlockList& list) {
    encodeList(en, list, encodeBlock);
}

// Blocks are appended as decodeBlock builds each one through the Block constructor.
BlockList decodeBlockList(Reader& rd) {
    return decodeAppendedList<BlockList>(rd, kBlockWireMin, decodeBlock);
}

}  // namespace zel::ipc
