#pragma once
// The process-wide factor store. Only what the plug-in object forwards to is here so far: the
// factor-name rule, and operations that log that the store is not built and return empty
// results. The store itself (tables, values, computing) comes with its own subsystem.

#include <string>
#include <vector>

#include "zelmar/KQuery.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/factor/FactorSet.h"

namespace zel {

class ClickHouseFactorDriver {
public:
    ClickHouseFactorDriver();
    virtual ~ClickHouseFactorDriver();

    ClickHouseFactorDriver(const ClickHouseFactorDriver&) = delete;
    ClickHouseFactorDriver& operator=(const ClickHouseFactorDriver&) = delete;

    /// Not empty, a letter or '_' first, then letters, digits or '_', and not a reserved word.
    static bool isValidName(const std::string& name);

    bool hasFactor(const std::string& name, const KQuery::KType& ktype);
    Factor getFactor(const std::string& name, const KQuery::KType& ktype);
    std::vector<Factor> getAllFactors();
    FactorSet getFactorSet(const std::string& name, const KQuery::KType& ktype);
    std::vector<FactorSet> getAllFactorSets();
    void removeFactor(const std::string& name, const KQuery::KType& ktype);
    void removeFactorSet(const std::string& name, const KQuery::KType& ktype);
    void updateAllFactorsValues(const KQuery::KType& ktype);
};

}  // namespace zel
