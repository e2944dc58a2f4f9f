/*
 * Default behaviour of the base-info driver: it keeps a name and its init parameters, and every
 * query returns an empty container or a default-constructed record, with each argument ignored.
 */
#include "zelmar/driver/BaseInfoDriver.h"

namespace zel {

BaseInfoDriver::BaseInfoDriver(const std::string& name) : m_name(name) {}

BaseInfoDriver::~BaseInfoDriver() = default;

// Parameters are stored before _init runs so the hook can read them; init returns whatever _init
// reports, which is true here.
bool BaseInfoDriver::init(const Parameter& params) {
    m_params = params;
    return _init();
}

bool BaseInfoDriver::_init() {
    return true;
}

std::vector<StockInfo> BaseInfoDriver::getAllStockInfo() {
    return {};
}

StockInfo BaseInfoDriver::getStockInfo(std::string, const std::string&) {
    return StockInfo();
}

StockWeightList BaseInfoDriver::getStockWeightList(const std::string&, const std::string&, Datetime, Datetime) {
    return {};
}

std::unordered_map<std::string, StockWeightList> BaseInfoDriver::getAllStockWeightList() {
    return {};
}

std::vector<HistoryFinanceInfo> BaseInfoDriver::getHistoryFinance(const std::string&, const std::string&, Datetime,
                                                                  Datetime) {
    return {};
}

// Returns no index and name pairs, so no history finance fields are listed.
std::vector<std::pair<size_t, std::string>> BaseInfoDriver::getHistoryFinanceField() {
    return {};
}

Parameter BaseInfoDriver::getFinanceInfo(const std::string&, const std::string&) {
    return Parameter();
}

MarketInfo BaseInfoDriver::getMarketInfo(const std::string&) {
    return MarketInfo();
}

std::vector<MarketInfo> BaseInfoDriver::getAllMarketInfo() {
    return {};
}

std::vector<StockTypeInfo> BaseInfoDriver::getAllStockTypeInfo() {
    return {};
}

StockTypeInfo BaseInfoDriver::getStockTypeInfo(uint32_t) {
    return StockTypeInfo();
}

std::unordered_set<Datetime> BaseInfoDriver::getAllHolidays() {
    return {};
}

std::vector<ZhBond10> BaseInfoDriver::getAllZhBond10() {
    return {};
}

// The cancellation flag is not read; the result is always an empty map.
std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> BaseInfoDriver::getAllHistoryFinance(
    const std::atomic<bool>&) {
    return {};
}

}  // namespace zel
