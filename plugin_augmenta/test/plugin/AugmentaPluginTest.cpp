// libaugmenta.so through the host's loader: the info text, every kind of both tables, the
// failures of the lookups and the adapters, how a caller's parameter set replaces the
// defaults, and unloading that really unloads.

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>

#include "plugin_augmenta/test/ErrorText.h"
#include "testing/AugmentaKindParams.h"
#include "plugin_augmenta/test/plugin/PluginKinds.h"
#include "testing/TestEnv.h"
#include "zelmar/plugin/ExtendIndicatorsPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

using namespace augmenta_test;
using standin::LogCapture;

// What a failed request returns: a fresh default implementation, nothing calculated.
void expectEmptyIndicator(const Indicator& ind) {
    // A failed request gives a default IndicatorImp with no values.
    EXPECT_EQ(className(ind), "zel::IndicatorImp");
    EXPECT_EQ(ind.size(), 0u);
}

TEST_F(AugmentaPluginTest, InfoIsTheFixedText) {
    // The plug-in's info text is compared exactly, including the doubled braces at its ends.
    EXPECT_EQ(m_plugin->info(), R"({{"name":"augmenta","version": 1.0,"description":"","author":"zelmar"}})");
}

TEST_F(AugmentaPluginTest, ParameterKindsAreUncalculatedOnAnEmptyContextAndUnknownToTheReferenceForm) {
    for (const Kind& kind : parameterKinds()) {
        SCOPED_TRACE(kind.name);
        const Indicator ind = m_plugin->getIndicator(kind.name, kind.params);
        EXPECT_EQ(className(ind), kind.cls);
        // Made without a reference, a parameter kind has an empty K data context and no values
        // until it is applied.
        EXPECT_TRUE(ind.getContext() == KData());
        EXPECT_EQ(ind.size(), 0u);

        LogCapture log;
        // The reference form does not know a parameter kind's name: it returns the empty indicator
        // and logs exactly one warning.
        expectEmptyIndicator(m_plugin->getIndicator(kind.name, dayClose(), kind.params));
        EXPECT_EQ(log.count(spdlog::level::warn, "Not found indicator: " + kind.name), 1u);
    }
}

TEST_F(AugmentaPluginTest, ReferenceKindsAreCalculatedOnTheReferenceContextAndUnknownToTheParameterForm) {
    for (const Kind& kind : referenceKinds()) {
        SCOPED_TRACE(kind.name);
        const Indicator ind = m_plugin->getIndicator(kind.name, dayClose(), kind.params);
        EXPECT_EQ(className(ind), kind.cls);
        // A reference kind takes the reference's context, the day bars, and is calculated as soon
        // as it is made.
        EXPECT_TRUE(ind.getContext() == m_days);
        EXPECT_EQ(ind.size(), m_days.size());
        EXPECT_FALSE(ind.getImp()->m_need_calculate);
        // WITHKTYPE is skipped here because its name check does not apply; only the other kinds'
        // names must equal the requested kind.
        if (kind.name != "WITHKTYPE") {
            EXPECT_EQ(ind.name(), kind.name);
        }

        LogCapture log;
        // The parameter form does not know reference kinds; one warning is logged per request.
        expectEmptyIndicator(m_plugin->getIndicator(kind.name, kind.params));
        EXPECT_EQ(log.count(spdlog::level::warn, "Not found indicator: " + kind.name), 1u);
    }
}

TEST_F(AugmentaPluginTest, BothWithKTypeNamesMakeTheSameClass) {
    const Kind withKType = referenceKinds().front();
    EXPECT_EQ(className(m_plugin->getIndicator("IWithKType", withKType.params)), "zel::IWithKType");
    EXPECT_EQ(className(m_plugin->getIndicator("WITHKTYPE", dayClose(), withKType.params)), "zel::IWithKType");
}

TEST_F(AugmentaPluginTest, ReferenceKindsGiveTheValuesOfTheirGroups) {
    // Minute bar i closes at 10 + i / 100; each day holds 240 of them.
    const Indicator count = m_plugin->getIndicator("AGG_COUNT", dayClose(), aggParams());
    const Indicator mean = m_plugin->getIndicator("AGG_MEAN", dayClose(), aggParams());
    // Each day carries its own last minute, not the day before's: the indicator is calculated
    // once, on the reference's context.
    Parameter minutes;
    minutes.set<bool>("fill_null", false);
    minutes.set<std::string>("ktype", KQuery::MIN);
    const Indicator lastMinute = m_plugin->getIndicator("WITHKTYPE", dayClose(), minutes);
    // A reference without a context of its own, applied to the days, maps the same way.
    const Indicator contextless = m_plugin->getIndicator("WITHKTYPE", CLOSE(), minutes)(m_days);
    for (size_t d = 0; d < 3; ++d) {
        EXPECT_EQ(count[d], 240.0);
        // Day d holds minute bars 240d to 240d+239, whose mean index is 240d+119.5. For d = 1 that
        // gives a mean of 10 + 359.5/100 = 13.595.
        EXPECT_NEAR(mean[d], 10.0 + (240.0 * d + 119.5) / 100, 1e-9);
        // The last bar of day d has index 240d+239: 12.39 on the first day and 14.79 on the
        // second.
        EXPECT_NEAR(lastMinute[d], 10.0 + (240.0 * d + 239) / 100, 1e-9);
        EXPECT_NEAR(contextless[d], 10.0 + (240.0 * d + 239) / 100, 1e-9);
    }
}

TEST_F(AugmentaPluginTest, UnknownNamesWarnAndGiveTheEmptyIndicator) {
    // Lookups are case-sensitive, the empty name is unknown, and AGG_FUNC and GROUP_FUNC can only
    // be made through the adapters.
    for (const std::string name : {"agg_mean", "Rank", "AGG_FUNC", "GROUP_FUNC", "", "NOPE"}) {
        SCOPED_TRACE(name);
        LogCapture log;
        expectEmptyIndicator(m_plugin->getIndicator(name, Parameter()));
        expectEmptyIndicator(m_plugin->getIndicator(name, dayClose(), Parameter()));
        EXPECT_EQ(log.count(spdlog::level::warn, "Not found indicator: " + name), 2u);
        // The two warnings are the only records written; an unknown name logs nothing else.
        EXPECT_EQ(log.records().size(), 2u);
    }
}

TEST_F(AugmentaPluginTest, LinesCarryThePluginObjectsSourceAndOperation) {
    LogCapture log;
    m_plugin->getIndicator("NOPE", Parameter());
    m_plugin->getAggFuncIndicator(dayClose(), {}, aggParams());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        // Each record's source path points at the plug-in's own source file, not at a host helper.
        EXPECT_NE(r.file.find("plugin_augmenta/src/ExtendIndicatorsPlugin"), std::string::npos) << r.file;
    }
    EXPECT_EQ(records[0].function, "getIndicator");
    EXPECT_EQ(records[1].function, "getAggFuncIndicator");
}

TEST_F(AugmentaPluginTest, AReferenceWithoutImplementationLogsOnlyThatWhateverElseIsWrong) {
    const ExtendIndicatorsPluginInterface& p = *m_plugin;
    const Indicator none;
    // Each call also has something else wrong with it: an unknown name, or an empty or trivial
    // function, or an empty parameter set.
    const std::vector<std::pair<std::string, std::function<Indicator()>>> calls = {
        {"unknown name", [&] { return p.getIndicator("NOPE", none, Parameter()); }},
        {"known name", [&] { return p.getIndicator("AGG_MEAN", none, aggParams()); }},
        {"agg, empty function", [&] { return p.getAggFuncIndicator(none, {}, aggParams()); }},
        {"agg, function", [&] { return p.getAggFuncIndicator(none, [](auto&, auto, auto, auto) { return 1.0; }, {}); }},
        {"group, empty function", [&] { return p.getGroupFuncIndicator(none, {}, Parameter()); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        LogCapture log;
        expectEmptyIndicator(call());
        // The null reference is the only thing logged, whatever else is wrong with the call.
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, spdlog::level::warn);
        EXPECT_EQ(log.records()[0].message, "Input ref_ind is null!");
    }
}

TEST_F(AugmentaPluginTest, AdaptersRefuseAnEmptyFunction) {
    LogCapture log;
    expectEmptyIndicator(m_plugin->getAggFuncIndicator(dayClose(), {}, aggParams()));
    expectEmptyIndicator(m_plugin->getGroupFuncIndicator(dayClose(), {}, Parameter()));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    // An empty function is logged as an error, while a null reference is logged only as a warning.
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].message, "Input agg_func is null!");
    EXPECT_EQ(records[1].level, spdlog::level::err);
    EXPECT_EQ(records[1].message, "Input group_func is null!");
}

TEST_F(AugmentaPluginTest, AdaptersTakeTheReferenceKDataAndForceParallelOnlyWhereGiven) {
    // The first day only, passed in as kdata to show that the adapters ignore a caller's window.
    const KData other = m_stock.getKData(KQuery(0, 1, KQuery::DAY));
    const Parameter group = dayGroups();
    struct Case {
        std::string what;
        bool parallelGiven;
        bool kdataGiven;
    };
    for (const Case& c : {Case{"neither", false, false}, Case{"parallel false", true, false},
                          Case{"kdata of another window", false, true}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.what);
        auto given = [&](Parameter p) {
            if (c.parallelGiven) {
                // The caller asks for false; the check below expects true.
                p.set<bool>("parallel", false);
            }
            if (c.kdataGiven) {
                p.set<KData>("kdata", other);
            }
            return p;
        };
        // The minute closes on the days for AGG_FUNC, the day closes within each day for GROUP_FUNC.
        const Indicator agg = m_plugin->getAggFuncIndicator(dayClose(), groupMean, given(aggParams()));
        const Indicator grp = m_plugin->getGroupFuncIndicator(dayClose(), runningSum, given(group));
        for (const Indicator& ind : {agg, grp}) {
            // kdata is always the reference's day bars, even when the caller passed the one-day K
            // data.
            EXPECT_TRUE(ind.getParam<KData>("kdata") == m_days);
            // parallel is present only when the caller set it, and then it reads true in spite of
            // the false that was given.
            EXPECT_EQ(ind.haveParam("parallel"), c.parallelGiven);
            if (c.parallelGiven) {
                EXPECT_TRUE(ind.getParam<bool>("parallel"));
            }
        }
        EXPECT_EQ(className(agg), "zel::IAggFunc");
        EXPECT_EQ(agg.name(), "AGG_FUNC");
        EXPECT_EQ(className(grp), "zel::IGroupFunc");
        EXPECT_EQ(grp.name(), "GROUP_FUNC");
    }
}

TEST_F(AugmentaPluginTest, AdaptersComputeWithTheCallersFunction) {
    const Indicator agg = m_plugin->getAggFuncIndicator(dayClose(), groupMean, aggParams());
    ASSERT_EQ(agg.size(), 3u);
    for (size_t d = 0; d < 3; ++d) {
        EXPECT_NEAR(agg[d], 10.0 + (240.0 * d + 119.5) / 100, 1e-9);
    }

    // Minute closes grouped by day: the running sum restarts every day.
    const Indicator minutes = CLOSE()(m_stock.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN)));
    const Parameter group = dayGroups();
    const Indicator sum = m_plugin->getGroupFuncIndicator(minutes, runningSum, group);
    ASSERT_EQ(sum.size(), 720u);
    EXPECT_NEAR(sum[0], minutes[0], 1e-9);
    // Index 240 is the first minute of the second day; the sum starts over there at that minute's
    // close.
    EXPECT_NEAR(sum[240], minutes[240], 1e-9);
    double day3 = 0;
    // Minutes 480 to 719 make up the third day, so the last running sum must equal their total.
    for (size_t i = 480; i < 720; ++i) {
        day3 += minutes[i];
    }
    EXPECT_NEAR(sum[719], day3, 1e-9);
}

// The caller's set replaces the constructor's defaults and is checked key by key in ascending
// order; a key the class reads but the set lacks fails only when it is read.
TEST_F(AugmentaPluginTest, TheCallersSetReplacesTheDefaults) {
    const Indicator index = m_plugin->getIndicator("FIXED_START_INDEX", Parameter());
    // With an empty set, the defaults are gone and the object holds no parameters at all.
    EXPECT_FALSE(index.haveParam("index"));
    EXPECT_EQ(index.getImp()->getParameter().getNameList().size(), 0u);
    // The missing index fails only when the indicator is applied and calculates.
    EXPECT_EQ(errorOf([&] { index(dayClose()); }), "out_of_range in Parameter::get : index");

    Parameter mode;
    mode.set<int>("mode", 4);
    const Indicator rank = m_plugin->getIndicator("RANK", mode);
    // Only the caller's key remains; RANK's other defaults are not merged back in.
    EXPECT_EQ(rank.getImp()->getParameter().getNameList(), std::vector<std::string>{"mode"});

    Parameter median = aggParams();
    // A quantile of 0.5 gives the same values as AGG_MEDIAN on each day.
    median.set<double>("quantile", 0.5);
    const Indicator q = m_plugin->getIndicator("AGG_QUANTILE", dayClose(), median);
    const Indicator m = m_plugin->getIndicator("AGG_MEDIAN", dayClose(), aggParams());
    for (size_t d = 0; d < 3; ++d) {
        EXPECT_NEAR(q[d], m[d], 1e-9);
    }
}

TEST_F(AugmentaPluginTest, ParameterSetsAreCheckedInKeyOrderAndMissingKeysFailWhenRead) {
    struct Case {
        std::string kind;
        std::function<void(Parameter&)> edit;
        std::string error;  // part of the exception's text, "" when the indicator is made
    };
    const std::vector<Case> cases = {
        {"AGG_MEAN", [](Parameter&) {}, ""},
        {"AGG_MEAN", [](Parameter& p) { p.set<int>("unit", 0); }, "Invalid unit 0!"},
        // "ktype" sorts before "unit": its check fails first.
        {"AGG_MEAN",
         [](Parameter& p) {
             p.set<int>("unit", 0);
             p.set<std::string>("ktype", "BAD");
         },
         "Invalid ktype BAD!"},
        {"AGG_QUANTILE",
         [](Parameter& p) {
             p.set<double>("quantile", 2.0);
             p.set<int>("unit", 0);
         },
         "The quantile must be (0, 1)!"},
        // A key no class checks is kept as given.
        {"AGG_MEAN", [](Parameter& p) { p.set<std::string>("note", "x"); }, ""},
        {"AGG_QUANTILE", [](Parameter&) {}, "out_of_range in Parameter::get : quantile"},
        {"AGG_STD", [](Parameter&) {}, "out_of_range in Parameter::get : ddof"},
        {"AGG_SAMPLE", [](Parameter&) {}, "out_of_range in Parameter::get : time"},
        {"AGG_MEAN", [](Parameter& p) { p = Parameter(); }, "out_of_range in Parameter::get : "},
    };
    for (const Case& c : cases) {
        Parameter p = aggParams();
        c.edit(p);
        SCOPED_TRACE(c.kind + " " + c.error);
        Indicator made;
        const std::string error = errorOf([&] { made = m_plugin->getIndicator(c.kind, dayClose(), p); });
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
            // A set that is accepted is kept with exactly its own keys, an unchecked "note"
            // included.
            EXPECT_EQ(made.getImp()->getParameter().getNameList(), p.getNameList());
        }
    }
}

TEST_F(AugmentaPluginTest, AParameterKindMadeWithoutContextCalculatesWhenApplied) {
    Parameter date;
    date.set<Datetime>("start_date", Datetime(2024, 3, 5));
    const Indicator fixed = m_plugin->getIndicator("FIXED_START_DATE", date);
    // Only the third day, 2024-03-06.
    const KData lastDay = m_stock.getKData(KQuery(2, 3, KQuery::DAY));
    const Indicator applied = fixed(CUMSUM()(CLOSE()(lastDay)));
    ASSERT_EQ(applied.size(), 1u);
    // The expected value adds the closes of 2024-03-05 and 2024-03-06, although the applied K data
    // covers only the last day.
    EXPECT_NEAR(applied[0], m_days[1].close + m_days[2].close, 1e-9);
}

TEST_F(AugmentaPluginTest, CreatePluginBuildsAFreshObjectEachCall) {
    // RTLD_NOLOAD returns a handle only because the fixture already loaded the library, and that
    // handle adds a reference.
    void* handle = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto create = reinterpret_cast<CreatePluginFunc>(dlsym(handle, "createPlugin"));
    ASSERT_NE(create, nullptr);
    PluginBase* second = nullptr;
    EXPECT_NO_THROW(second = create());
    ASSERT_NE(second, nullptr);
    // Each call to createPlugin gives a new object, distinct from the loader's own instance.
    EXPECT_NE(second, m_loader.plugin());
    EXPECT_EQ(second->info(), m_plugin->info());
    delete second;
    dlclose(handle);  // the reference NOLOAD took
}

TEST(AugmentaPluginUnload, UnloadingClosesTheLibraryAndItLoadsAgain) {
    const std::string path = libraryPath();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PluginLoader loader(pluginDir());
        ASSERT_TRUE(loader.load("augmenta"));
        auto* plugin = loader.instance<ExtendIndicatorsPluginInterface>();
        ASSERT_NE(plugin, nullptr);
        {
            standin::ScopedMarketReset reset;
            standin::addStandardMarkets();
            Stock stock = addDayStock("600001", {1, 2, 3});
            Parameter p;
            p.set<std::string>("ktype", KQuery::DAY);
            const Indicator sum = plugin->getIndicator("GROUP_SUM", CLOSE()(stock.getKData(KQuery(0))), p);
            EXPECT_EQ(sum.size(), 3u);
        }
        loader.unload();
        // A null result from RTLD_NOLOAD shows the library is no longer mapped, and the second
        // round loads it again.
        EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed mapped";
    }
}

}  // namespace
}  // namespace zel::testing
