// AGG_FUNC: what the caller's function receives per group, what is stored,
// clones and refusals.

#include <gtest/gtest.h>

#include "plugin_augmenta/src/imp/IAggFunc.h"
#include "plugin_augmenta/src/imp/IAggMean.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

// Records one call as the function saw it: the size of the date list, the value array's address
// and the member bounds.
struct Seen {
    size_t dates;
    const double* values;
    size_t first, last;
};

class AggFuncTest : public MarketTest {};

TEST_F(AggFuncTest, ArgumentsPerGroupThroughTheFramework) {
    const DatetimeList days = {Datetime(2024, 1, 2), Datetime(2024, 1, 3), Datetime(2024, 1, 4)};
    // Three days of minute bars make 720 dates, 240 a day. Day d therefore spans d*240 to
    // d*240+239, so day 1 is 240 to 479.
    const Stock s = addMinuteStock("600000", days);
    const KData k = s.getKData(KQuery(0));
    auto func = std::make_shared<IAggFunc>(CLOSE());
    std::vector<Seen> seen;
    // The function averages its members, so its series must match IAggMean's on the same
    // reference.
    func->setAggFunc([&](const DatetimeList& dates, const double* v, size_t first, size_t last) {
        seen.push_back({dates.size(), v, first, last});
        double sum = 0;
        for (size_t i = first; i <= last; ++i) {
            sum += v[i];
        }
        return sum / static_cast<double>(last - first + 1);
    });
    func->setContext(k);
    auto mean = std::make_shared<IAggMean>(CLOSE());
    mean->setContext(k);
    expectSeries(Indicator(func), mean->getResultAsPriceList(0));
    // The whole reference date list and value array, and each day's member
    // positions.
    ASSERT_EQ(seen.size(), 3u);
    for (size_t d = 0; d < 3; ++d) {
        EXPECT_EQ(seen[d].dates, 720u);
        // The same address as the reference's buffer: the array is passed, not copied.
        EXPECT_EQ(seen[d].values, func->m_ref_ind.getImp()->data(0));
        EXPECT_EQ(seen[d].first, d * 240);
        EXPECT_EQ(seen[d].last, d * 240 + 239);
    }
    // Not alike even to itself, since two functions cannot be compared.
    EXPECT_FALSE(func->selfAlike(*func));
    EXPECT_FALSE(func->selfAlike(*mean));
}

TEST_F(AggFuncTest, GroupsResultSetsAndStoredValues) {
    const Indicator ref = PRICELIST({1, NaN, 3, 4}, 0);
    DateGroup empty, one, two;
    one.count = 1;
    // Group one holds only position 1, where the reference is NaN, so the function returns 42
    // there. Group two holds positions 2 and 3 and gets NaN back.
    one.first = one.last = 1;  // a NaN member
    two.count = 2;
    two.first = 2;
    two.last = 3;
    IAggFunc func(ref);
    std::vector<Seen> seen;
    func.setAggFunc([&](const DatetimeList& d, const double* v, size_t first, size_t last) {
        seen.push_back({d.size(), v, first, last});
        return std::isnan(v[first]) ? 42.0 : NaN;
    });
    // There is one result slot per group, so stored[i] is group i's value. Slot 0 stays NaN
    // because the empty group writes nothing.
    func._readyBuffer(3, 1);
    func.sub_calculate(ref, {empty, one, two}, 0, 0);
    // The empty group is skipped although its first and last are 0; NaN goes in
    // and comes back.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 1u);
    EXPECT_EQ(seen[0].last, 1u);
    EXPECT_EQ(seen[1].first, 2u);
    EXPECT_EQ(seen[1].last, 3u);
    const PriceList stored = func.getResultAsPriceList(0);
    EXPECT_TRUE(std::isnan(stored[0]));
    EXPECT_EQ(stored[1], 42.0);
    EXPECT_TRUE(std::isnan(stored[2]));
    seen.clear();
    // Starting at 3, past the last group, calls nothing.
    func.sub_calculate(ref, {empty, one, two}, 3, 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(AggFuncTest, ClonesCarryACopyOfTheCallable) {
    auto func = std::make_shared<IAggFunc>(PRICELIST({1, 2}, 0));
    auto shared = std::make_shared<int>(0);
    func->setAggFunc([own = 0, shared](const DatetimeList&, const double*, size_t, size_t) mutable {
        ++*shared;
        return static_cast<double>(++own);
    });
    auto copy = std::dynamic_pointer_cast<IAggFunc>(func->clone());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->m_ref_ind.getImp(), func->m_ref_ind.getImp());
    DateGroup g;
    g.count = 1;
    // The original runs twice and the copy once, so own ends at 2 and 1 and shared ends at 3.
    for (IAggFunc* f : {func.get(), func.get(), copy.get()}) {
        f->_readyBuffer(1, 1);
        f->sub_calculate(func->m_ref_ind, {g}, 0, 0);
    }
    // State held by value is per copy, state behind a pointer is common.
    EXPECT_EQ(func->get(0), 2.0);
    EXPECT_EQ(copy->get(0), 1.0);
    EXPECT_EQ(*shared, 3);
}

TEST_F(AggFuncTest, Refusals) {
    IAggFunc func(PRICELIST({1}, 0));
    DateGroup g;
    g.count = 1;
    func._readyBuffer(1, 1);
    // With no function set, the call throws std::bad_function_call from the empty std::function.
    EXPECT_THROW(func.sub_calculate(func.m_ref_ind, {g}, 0, 0), std::bad_function_call);
    func.setAggFunc([](const DatetimeList&, const double*, size_t, size_t) { return 7.0; });
    try {
        // The refusal is a zel::exception whose message starts with the ZEL_ASSERT text and the
        // file.
        func.setAggFunc({});
        ADD_FAILURE() << "an empty function was taken";
    } catch (const zel::exception& e) {
        const std::string prefix = "ZEL_ASSERT(func) [setAggFunc] (plugin_augmenta/src/imp/IAggFunc:";
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    }
    func.sub_calculate(func.m_ref_ind, {g}, 0, 0);
    EXPECT_EQ(func.get(0), 7.0);  // the earlier function stayed
}

}  // namespace
}  // namespace zel::testing
