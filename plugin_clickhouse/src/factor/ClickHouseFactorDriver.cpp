#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_clickhouse/src/factor/ReservedWords.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/imp/IPriceList.h"

namespace zel {

namespace {

// No statement is empty between two ";": the script splitter would send it, and the server
// refuses an empty query.
const char* kSchemaScript =
    "CREATE TABLE IF NOT EXISTS factor_meta (name String, ktype LowCardinality(String), brief String, details "
    "String, create_at DateTime, update_at DateTime, need_persist UInt8, recover_type UInt8, is_active UInt8, "
    "formula String, start_date DateTime, block String) ENGINE = ReplacingMergeTree(update_at) PRIMARY KEY (name, "
    "ktype) ORDER BY (name, ktype);"
    "CREATE TABLE IF NOT EXISTS factor_day (market LowCardinality(String), code String, date DateTime) ENGINE = "
    "MergeTree PRIMARY KEY (market, code, date) ORDER BY (market, code, date) PARTITION BY market SETTINGS "
    "index_granularity = 2048;"
    "CREATE TABLE IF NOT EXISTS factor_set (name String, ktype LowCardinality(String), factor_name String, "
    "factor_seq UInt32, update_at DateTime) ENGINE = MergeTree PRIMARY KEY (name, ktype) ORDER BY (name, ktype)";

const char* kWideTable =
    "CREATE TABLE IF NOT EXISTS {} (market LowCardinality(String), code String, date DateTime) ENGINE = MergeTree "
    "PRIMARY KEY (market, code, date) ORDER BY (market, code, date) PARTITION BY {} SETTINGS index_granularity = "
    "8192";

std::string exceptionText(const char* what) {
    return what ? std::string(what) : std::string("Unknown error!");
}

}  // namespace

size_t ClickHouseFactorDriver::poolSizeLimit(size_t hardwareThreads) {
    return std::min<size_t>(hardwareThreads, 20);
}

ClickHouseFactorDriver::ClickHouseFactorDriver()
    : ClickHouseFactorDriver(poolSizeLimit(std::thread::hardware_concurrency())) {}

ClickHouseFactorDriver::ClickHouseFactorDriver(size_t maxPoolSize) {
    Parameter host = StockManager::instance().getKDataDriverParameter();
    const Parameter param = chConnectParam(host, {"zel_data", ChPortText::Int32});
    m_pool = std::make_unique<ResourcePool<ClickHouseConnect>>(param, maxPoolSize, 100);
    ZEL_CHECK(m_pool, "Failed malloc ConnectPool!");
    chLogAnyFailure([&] { m_pool->getWaitFor(0)->executeScript(kSchemaScript); }, exceptionText);
}

#define ZEL_FACTOR_STORE_NOT_BUILT() ZEL_WARN("The factor store is not built: {} does nothing.", __FUNCTION__)

ClickHouseFactorDriver::~ClickHouseFactorDriver() = default;

bool ClickHouseFactorDriver::isValidName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) {
        return false;
    }
    for (unsigned char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return g_reserved_words.find(name) == g_reserved_words.end();
}

bool ClickHouseFactorDriver::isSpecialIndicator(const Indicator& formula) {
    const auto& imp = formula.getImp();
    return !imp || std::dynamic_pointer_cast<IPriceList>(imp) != nullptr;
}

std::string ClickHouseFactorDriver::_getFactorTableName(const KQuery::KType& ktype) {
    ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    std::string name = fmt::format("factor_{}", ktype);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ktype == KQuery::DAY) {
        return name;
    }
    const int64_t seconds = KQuery::getKTypeInSeconds(ktype);
    const int64_t day = KQuery::getKTypeInSeconds(KQuery::DAY);
    if (seconds != day) {
        const char* partition = seconds > day ? "market" : "(market, toYear(date))";
        m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format(fmt::runtime(kWideTable), name, partition)));
    }
    return name;
}

bool ClickHouseFactorDriver::_columnExists(const std::string& table, const std::string& column) {
    bool found = false;
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT 1 FROM system.columns WHERE database='zel_data' AND table='{}' AND name='{}' "
                            "LIMIT 1",
                            escapeChString(table), escapeChString(column)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() > 0) {
                        found = true;
                    }
                });
        },
        exceptionText);
    return found;
}

bool ClickHouseFactorDriver::hasFactor(const std::string&, const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
    return false;
}

Factor ClickHouseFactorDriver::getFactor(const std::string&, const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
    return Factor();
}

std::vector<Factor> ClickHouseFactorDriver::getAllFactors() {
    ZEL_FACTOR_STORE_NOT_BUILT();
    return {};
}

FactorSet ClickHouseFactorDriver::getFactorSet(const std::string&, const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
    return FactorSet();
}

std::vector<FactorSet> ClickHouseFactorDriver::getAllFactorSets() {
    ZEL_FACTOR_STORE_NOT_BUILT();
    return {};
}

void ClickHouseFactorDriver::removeFactor(const std::string&, const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
}

void ClickHouseFactorDriver::removeFactorSet(const std::string&, const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
}

void ClickHouseFactorDriver::updateAllFactorsValues(const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
}

}  // namespace zel
