/*
 * Maps each of the sixteen aggregate kind names to two factories, one that default-constructs the
 * kind and one that builds it on a reference indicator, so table-driven tests can create any kind
 * from its name. The list lives in one function-local static, built on the first call to aggKinds.
 * The by-name aggKind searches that list and throws std::out_of_range for a name it does not hold.
 */
#pragma once
// The sixteen aggregate kinds by name, for table-driven tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin_augmenta/src/imp/IAggCount.h"
#include "plugin_augmenta/src/imp/IAggMad.h"
#include "plugin_augmenta/src/imp/IAggMax.h"
#include "plugin_augmenta/src/imp/IAggMean.h"
#include "plugin_augmenta/src/imp/IAggMedian.h"
#include "plugin_augmenta/src/imp/IAggMin.h"
#include "plugin_augmenta/src/imp/IAggProd.h"
#include "plugin_augmenta/src/imp/IAggQuantile.h"
#include "plugin_augmenta/src/imp/IAggSample.h"
#include "plugin_augmenta/src/imp/IAggSampleMax.h"
#include "plugin_augmenta/src/imp/IAggSampleMean.h"
#include "plugin_augmenta/src/imp/IAggSampleMin.h"
#include "plugin_augmenta/src/imp/IAggStd.h"
#include "plugin_augmenta/src/imp/IAggSum.h"
#include "plugin_augmenta/src/imp/IAggVar.h"
#include "plugin_augmenta/src/imp/IAggVwap.h"

namespace zel::testing {

// A kind's registered name with its default factory and its reference-taking factory.
struct AggKind {
    std::string name;
    std::function<std::shared_ptr<IndicatorAggImp>()> make;
    std::function<std::shared_ptr<IndicatorAggImp>(const Indicator&)> makeOn;
};

// Builds the table entry for type T; both factories are captureless lambdas that construct a new
// instance on every call.
template <typename T>
AggKind aggKind(const std::string& name) {
    return {name, [] { return std::make_shared<T>(); }, [](const Indicator& ref) { return std::make_shared<T>(ref); }};
}

// The order of the list is the order in which table-driven tests visit the kinds.
inline const std::vector<AggKind>& aggKinds() {
    static const std::vector<AggKind> kinds = {
        aggKind<IAggCount>("AGG_COUNT"),
        aggKind<IAggSum>("AGG_SUM"),
        aggKind<IAggMean>("AGG_MEAN"),
        aggKind<IAggMedian>("AGG_MEDIAN"),
        aggKind<IAggMax>("AGG_MAX"),
        aggKind<IAggMin>("AGG_MIN"),
        aggKind<IAggMad>("AGG_MAD"),
        aggKind<IAggProd>("AGG_PROD"),
        aggKind<IAggVwap>("AGG_VWAP"),
        aggKind<IAggVar>("AGG_VAR"),
        aggKind<IAggStd>("AGG_STD"),
        aggKind<IAggQuantile>("AGG_QUANTILE"),
        aggKind<IAggSample>("AGG_SAMPLE"),
        aggKind<IAggSampleMax>("AGG_SAMPLE_MAX"),
        aggKind<IAggSampleMin>("AGG_SAMPLE_MIN"),
        aggKind<IAggSampleMean>("AGG_SAMPLE_MEAN"),
    };
    return kinds;
}

// The non-template overload: a call with only a name resolves here, and the returned reference
// stays valid because the list is a static that is never rebuilt.
inline const AggKind& aggKind(const std::string& name) {
    for (const auto& k : aggKinds()) {
        if (k.name == name) {
            return k;
        }
    }
    // An unknown name throws std::out_of_range carrying that name.
    throw std::out_of_range(name);
}

}  // namespace zel::testing
