#pragma once
// What the tests through libaugmenta.so share: the kinds of both tables with the parameter
// sets their callers must carry, and a market of one stock with day and minute bars on which
// the loaded library makes its indicators.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin_augmenta/test/plugin/IndicatorTrees.h"
#include "testing/AugmentaKindParams.h"
#include "testing/TestEnv.h"
#include "zelmar/plugin/ExtendIndicatorsPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {

using namespace augmenta_test;

inline Parameter with(Parameter p, const std::function<void(Parameter&)>& add) {
    add(p);
    return p;
}

struct Kind {
    std::string name;
    std::string cls;
    Parameter params;  // the class's own defaults, which the caller must carry
};

inline std::vector<Kind> parameterKinds() {
    Parameter rank;
    rank.set<Block>("block", Block());
    rank.set<int>("mode", 0);
    rank.set<std::string>("market", "SH");
    rank.set<bool>("fill_null", true);
    Parameter withKType;
    withKType.set<bool>("fill_null", false);
    withKType.set<std::string>("ktype", KQuery::DAY);
    Parameter index;
    index.set<int64_t>("index", 0);
    Parameter date;
    date.set<Datetime>("start_date", Datetime::min());
    return {{"RANK", "zel::IRank", rank},
            {"IWithKType", "zel::IWithKType", withKType},
            {"FIXED_START_INDEX", "zel::IFixedStartIndex", index},
            {"FIXED_START_DATE", "zel::IFixedStartDate", date}};
}

inline std::vector<Kind> referenceKinds() {
    const Parameter agg = aggParams();
    const auto ddof = with(agg, [](Parameter& p) { p.set<int>("ddof", 1); });
    const auto window = with(agg, [](Parameter& p) {
        p.set<std::string>("start_time", "9:30");
        p.set<std::string>("last_time", "10:00");
    });
    const Parameter group = dayGroups();
    Parameter withKType;
    withKType.set<bool>("fill_null", false);
    withKType.set<std::string>("ktype", KQuery::MIN);
    return {
        {"WITHKTYPE", "zel::IWithKType", withKType},
        {"AGG_MEAN", "zel::IAggMean", agg},
        {"AGG_COUNT", "zel::IAggCount", agg},
        {"AGG_SUM", "zel::IAggSum", agg},
        {"AGG_MAX", "zel::IAggMax", agg},
        {"AGG_MIN", "zel::IAggMin", agg},
        {"AGG_MAD", "zel::IAggMad", agg},
        {"AGG_VAR", "zel::IAggVar", ddof},
        {"AGG_STD", "zel::IAggStd", ddof},
        {"AGG_MEDIAN", "zel::IAggMedian", agg},
        {"AGG_PROD", "zel::IAggProd", agg},
        {"AGG_QUANTILE", "zel::IAggQuantile", with(agg, [](Parameter& p) { p.set<double>("quantile", 0.25); })},
        {"AGG_VWAP", "zel::IAggVwap", agg},
        {"AGG_SAMPLE", "zel::IAggSample", with(agg, [](Parameter& p) { p.set<std::string>("time", "9:35"); })},
        {"AGG_SAMPLE_MAX", "zel::IAggSampleMax", window},
        {"AGG_SAMPLE_MIN", "zel::IAggSampleMin", window},
        {"AGG_SAMPLE_MEAN", "zel::IAggSampleMean", window},
        {"GROUP_COUNT", "zel::IGroupCount", group},
        {"GROUP_SUM", "zel::IGroupSum", group},
        {"GROUP_MEAN", "zel::IGroupMean", group},
        {"GROUP_PROD", "zel::IGroupProd", group},
        {"GROUP_MIN", "zel::IGroupMin", group},
        {"GROUP_MAX", "zel::IGroupMax", group},
    };
}

inline std::string libraryPath() {
    return pluginDir() + "/libaugmenta.so";
}

// Three trading days of one stock with day and minute bars; the reference is CLOSE on the days.
class AugmentaPluginTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        ASSERT_TRUE(m_loader.load("augmenta"));
        m_plugin = m_loader.instance<ExtendIndicatorsPluginInterface>();
        ASSERT_NE(m_plugin, nullptr);
        m_stock = addMinuteStock("600000", {Datetime(2024, 3, 4), Datetime(2024, 3, 5), Datetime(2024, 3, 6)});
        m_days = m_stock.getKData(KQuery(0, Null<int64_t>(), KQuery::DAY));
    }

    // The aggregations move their reference onto the finer K data: one reference per use.
    Indicator dayClose() const { return CLOSE()(m_days); }

    PluginLoader m_loader{pluginDir()};  // declared first: indicators made by the library go before it
    const ExtendIndicatorsPluginInterface* m_plugin = nullptr;
    Stock m_stock;
    KData m_days;
};

}  // namespace zel::testing
