/*
 * Constructors for the base-info value types: market descriptions with two open-close time pairs,
 * stock-type trading rules, and per-date share weights. Each constructor only copies its arguments
 * into members.
 */
#include "zelmar/BaseInfo.h"

namespace zel {

MarketInfo::MarketInfo() = default;

MarketInfo::MarketInfo(const std::string& market, const std::string& name, const std::string& description,
                       const std::string& code, const Datetime& lastDate, TimeDelta openTime1, TimeDelta closeTime1,
                       TimeDelta openTime2, TimeDelta closeTime2)
: m_market(market),
  m_name(name),
  m_description(description),
  m_code(code),
  m_lastDate(lastDate),
  m_openTime1(openTime1),
  m_closeTime1(closeTime1),
  m_openTime2(openTime2),
  m_closeTime2(closeTime2) {}

// The default type is Null<uint32_t>() rather than zero, so an unset StockTypeInfo differs from a
// type numbered zero. The numeric rules start at zero and the description starts empty.
StockTypeInfo::StockTypeInfo()
: m_type(Null<uint32_t>()),
  m_tick(0.0),
  m_tickValue(0.0),
  m_precision(0),
  m_minTradeNumber(0.0),
  m_maxTradeNumber(0.0) {}

// Parameter order is tick, tick value, then precision; the import interfaces' addStockType does
// not follow this order.
StockTypeInfo::StockTypeInfo(uint32_t type, const std::string& description, double tick, double tickValue,
                             int precision, double minTradeNumber, double maxTradeNumber)
: m_type(type),
  m_description(description),
  m_tick(tick),
  m_tickValue(tickValue),
  m_precision(precision),
  m_minTradeNumber(minTradeNumber),
  m_maxTradeNumber(maxTradeNumber) {}

StockWeight::StockWeight()
: m_countAsGift(0.0),
  m_countForSell(0.0),
  m_priceForSell(0.0),
  m_bonus(0.0),
  m_countOfIncreasement(0.0),
  m_totalCount(0.0),
  m_freeCount(0.0),
  m_suogu(0.0) {}

StockWeight::StockWeight(const Datetime& datetime, double countAsGift, double countForSell, double priceForSell,
                         double bonus, double countOfIncreasement, double totalCount, double freeCount, double suogu)
: m_datetime(datetime),
  m_countAsGift(countAsGift),
  m_countForSell(countForSell),
  m_priceForSell(priceForSell),
  m_bonus(bonus),
  m_countOfIncreasement(countOfIncreasement),
  m_totalCount(totalCount),
  m_freeCount(freeCount),
  m_suogu(suogu) {}

}  // namespace zel
