// FIXED_START_DATE and FIXED_START_INDEX over a cumulative sum of day closes of 1, so each
// recomputed value counts the bars from the chosen start on: the start the two pick, the
// fall-back to the input's context, inputs without values or context, several result sets,
// and their parameter failures.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "plugin_augmenta/src/imp/IFixedStartDate.h"
#include "plugin_augmenta/src/imp/IFixedStartIndex.h"
#include "plugin_augmenta/test/ErrorText.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

/// Two result sets on the context: the closes and their doubles.
class TwoSets : public IndicatorImp {
public:
    TwoSets() : IndicatorImp("TWO_SETS", 2) {}
    void _calculate(const Indicator&) override {
        _readyBuffer(m_context.size(), 2);
        for (size_t i = 0; i < m_context.size(); ++i) {
            _set(m_context[i].close, i, 0);
            _set(2 * m_context[i].close, i, 1);
        }
        m_discard = 0;
    }
    std::shared_ptr<IndicatorImp> _clone() override { return std::make_shared<TwoSets>(); }
};

// 700 consecutive calendar days from 2024-01-01, every close 1.
class FixedStartTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        m_stock = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "fixed"));
        KRecordList records;
        for (int i = 0; i < 700; ++i) {
            records.emplace_back(dateOf(i), 1, 1, 1, 1, 100, 100);
        }
        m_stock.setKRecordList(KQuery::DAY, records);
    }

    static Datetime dateOf(int i) { return Datetime(2024, 1, 1) + TimeDelta(i); }

    static Indicator fixedDate(const Datetime& start) {
        auto p = std::make_shared<IFixedStartDate>();
        p->setParam<Datetime>("start_date", start);
        return Indicator(p);
    }

    template <typename T>
    static Indicator fixedIndex(T index) {
        auto p = std::make_shared<IFixedStartIndex>();
        p->setParam<T>("index", index);
        return Indicator(p);
    }

    /// Record positions first .. last + 1 as a running count from `from` (1 at `from`).
    static std::vector<double> countsFrom(int from, int first, int count) {
        std::vector<double> out;
        for (int i = first; i < first + count; ++i) {
            out.push_back(i - from + 1);
        }
        return out;
    }

    Stock m_stock;
};

TEST_F(FixedStartTest, DateDefaults) {
    IFixedStartDate fsd;
    EXPECT_EQ(fsd.name(), "FIXED_START_DATE");
    EXPECT_EQ(fsd.getResultNumber(), 1u);
    EXPECT_EQ(fsd.getParam<Datetime>("start_date"), Datetime::min());
    EXPECT_NE(std::dynamic_pointer_cast<IFixedStartDate>(fsd._clone()), nullptr);
}

// March 1 .. 29, 2024 are records 60 .. 88.
TEST_F(FixedStartTest, DateStartIsTheEarlierOfStartDateAndTheFirstBar) {
    const KData march(m_stock, KQuery(Datetime(2024, 3, 1), Datetime(2024, 3, 30)));
    ASSERT_EQ(march.size(), 29u);
    const Indicator input = CUMSUM()(CLOSE()(march));
    struct Case {
        const char* name;
        Datetime start;
        int from;  // record the recomputation starts at
    };
    for (const Case& c : {Case{"before the window", Datetime(2024, 1, 2), 1},
                          Case{"inside the window: the window's own start", Datetime(2024, 3, 15), 60},
                          Case{"default: the whole history", Datetime::min(), 0}}) {
        SCOPED_TRACE(c.name);
        const Indicator result = fixedDate(c.start)(input);
        expectSeries(result, countsFrom(c.from, 60, 29));
        EXPECT_EQ(result.discard(), 0u);
    }
    // A late start gives the input's own values.
    expectSeries(fixedDate(Datetime(2024, 3, 15))(input), input.getResultAsPriceList(0));
}

// Without an own context the input's context is used; a direct call is the only way there,
// as the host assigns the input's context when it applies the indicator.
TEST_F(FixedStartTest, DateFallsBackToTheInputsContext) {
    const KData march(m_stock, KQuery(Datetime(2024, 3, 1), Datetime(2024, 3, 30)));
    const Indicator input = CUMSUM()(CLOSE()(march));
    auto direct = std::make_shared<IFixedStartDate>();
    direct->setParam<Datetime>("start_date", Datetime(2024, 1, 2));
    direct->_readyBuffer(input.size(), 1);
    direct->_calculate(input);
    expectSeries(Indicator(direct), countsFrom(1, 60, 29));
}

TEST_F(FixedStartTest, InputsWithoutValuesOrContext) {
    for (const bool byIndex : {false, true}) {
        SCOPED_TRACE(byIndex ? "index" : "date");
        const Indicator fixed = byIndex ? fixedIndex<int64_t>(0) : fixedDate(Datetime(2024, 1, 2));
        // No values: discard = length, the prepared nulls stay.
        const Indicator empty = fixed(PRICELIST({NaN, NaN, NaN}, 3));
        EXPECT_EQ(empty.size(), 3u);
        EXPECT_EQ(empty.discard(), 3u);
        // No context anywhere: the input's values are copied, its discard kept.
        const Indicator copied = fixed(PRICELIST({NaN, 2, 3}, 1));
        expectSeries(copied, {NaN, 2, 3});
        EXPECT_EQ(copied.discard(), 1u);
        // Several result sets: only the first is produced.
        const Indicator two = fixed(Indicator(std::make_shared<TwoSets>())(KData(m_stock, KQuery(600, 603))));
        EXPECT_EQ(two.getResultNumber(), 1u);
        expectSeries(two, {1, 1, 1});
    }
}

TEST_F(FixedStartTest, DateParameterFailures) {
    IFixedStartDate fsd;
    EXPECT_EQ(errorOf([&] { fsd.setParam<Datetime>("start_date", Null<Datetime>()); }),
              "ZEL_ASSERT(getParam<Datetime>(\"start_date\") != Null<Datetime>()) [_checkParam] "
              "(plugin_augmenta/src/imp/IFixedStartDate:27)");
    EXPECT_EQ(errorOf([&] { fsd.setParam<Datetime>("start_date", Datetime(2024, 1, 2)); }), "");

    auto bare = std::make_shared<IFixedStartDate>();
    bare->setParameter(Parameter());
    const Indicator input = CUMSUM()(CLOSE()(KData(m_stock, KQuery(10, 20))));
    EXPECT_EQ(errorOf([&] { (void)Indicator(bare)(input); }), "out_of_range in Parameter::get : start_date");
}

TEST_F(FixedStartTest, IndexDefaults) {
    IFixedStartIndex fsi;
    EXPECT_EQ(fsi.name(), "FIXED_START_INDEX");
    EXPECT_EQ(fsi.getResultNumber(), 1u);
    EXPECT_EQ(fsi.getParam<int64_t>("index"), 0);
    EXPECT_NE(std::dynamic_pointer_cast<IFixedStartIndex>(fsi._clone()), nullptr);
}

// A context of records 500 .. 509.
TEST_F(FixedStartTest, IndexStart) {
    const KData k(m_stock, KQuery(500, 510));
    ASSERT_EQ(k.startPos(), 500u);
    const Indicator input = CUMSUM()(CLOSE()(k));
    struct Case {
        int64_t index;
        int from;
    };
    for (const Case& c : {Case{0, 0}, Case{100, 100}, Case{800, 500}, Case{-20, 480}, Case{-600, 0}}) {
        SCOPED_TRACE(c.index);
        const Indicator result = fixedIndex<int64_t>(c.index)(input);
        expectSeries(result, countsFrom(c.from, 500, 10));
        EXPECT_EQ(result.discard(), 0u);
    }
}

// A parameter set built by the host's moving set holds a 32-bit "index"; replacing the
// default through setParam would store 64 bits, so the set is handed over whole.
TEST_F(FixedStartTest, IndexOfAnotherIntegerWidthOrType) {
    const Indicator input = CUMSUM()(CLOSE()(KData(m_stock, KQuery(500, 510))));
    auto withIndex = [](auto&& value) {
        Parameter p;
        p.set("index", std::move(value));
        auto fsi = std::make_shared<IFixedStartIndex>();
        fsi->setParameter(p);
        return fsi;
    };
    const auto narrow = withIndex(int(100));
    ASSERT_EQ(narrow->getParameter().m_params.at("index").type(), typeid(int));
    expectSeries(Indicator(narrow)(input), countsFrom(100, 500, 10));

    EXPECT_THROW((void)Indicator(withIndex(100.0))(input), boost::bad_any_cast);
    EXPECT_THROW((void)Indicator(withIndex(std::string("100")))(input), boost::bad_any_cast);
}

TEST_F(FixedStartTest, IndexFallsBackToTheInputsContext) {
    const Indicator input = CUMSUM()(CLOSE()(KData(m_stock, KQuery(500, 510))));
    auto direct = std::make_shared<IFixedStartIndex>();
    direct->setParam<int64_t>("index", -20);
    direct->_readyBuffer(input.size(), 1);
    direct->_calculate(input);
    expectSeries(Indicator(direct), countsFrom(480, 500, 10));
}

TEST_F(FixedStartTest, IndexMissingFailsWithTheTypedRead) {
    auto bare = std::make_shared<IFixedStartIndex>();
    bare->setParameter(Parameter());
    const Indicator input = CUMSUM()(CLOSE()(KData(m_stock, KQuery(10, 20))));
    EXPECT_EQ(errorOf([&] { (void)Indicator(bare)(input); }), "out_of_range in Parameter::get : index");
}

}  // namespace
}  // namespace zel::testing
