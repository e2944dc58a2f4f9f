#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

#include "plugin_clickhouse/src/factor/ReservedWords.h"
#include "zelmar/Log.h"

namespace zel {

#define ZEL_FACTOR_STORE_NOT_BUILT() ZEL_WARN("The factor store is not built: {} does nothing.", __FUNCTION__)

ClickHouseFactorDriver::ClickHouseFactorDriver() = default;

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
