// The indicator framework's calculation model: plain, applied and incremental indicators,
// buffers, cloning, alike and origin ids.

#include <thread>

#include <gtest/gtest.h>

#include "zelmar/test/IndicatorTestSupport.h"
#include "zelmar/indicator/imp/IAdd.h"
#include "zelmar/indicator/imp/IMa.h"

namespace zel::testing {
namespace {

// A leaf that counts its calculations and supports the incremental path: it writes
// 100 + position, so extended buffers show which positions were computed when.
class CountingImp : public IndicatorImp {
public:
    CountingImp() : IndicatorImp("COUNTING", 1) {}
    // Returning true lets the framework take the incremental path: when a new context extends the
    // old one, it calls _increment_calculate instead of _calculate, as the incremental test shows.
    bool supportIncrementCalculate() const override {
        return true;
    }
    // The old context's size must be above this value for the incremental path to be taken. With 3
    // here and an old size of 3, the second binding runs a full calculation.
    int min_increment_start() const override {
        return m_min_start;
    }
    // The full path readies one result set sized to the context and writes 100 + i at each
    // position. m_full counts these calls, so the tests can tell full from incremental work.
    void _calculate(const Indicator&) override {
        ++m_full;
        _readyBuffer(m_context.size(), 1);
        for (size_t i = 0; i < size(); ++i) {
            _set(100.0 + static_cast<double>(i), i);
        }
    }
    // No _readyBuffer call here: the framework has already extended the buffer, and start is the
    // old size. Writing 200 + i marks which positions were computed incrementally, e.g. 205..207
    // after growing from 5 to 8 bars.
    void _increment_calculate(const Indicator&, size_t start) override {
        m_starts.push_back(start);
        for (size_t i = start; i < size(); ++i) {
            _set(200.0 + static_cast<double>(i), i);
        }
    }
    // Every checked name is recorded, so the tests can see which names were checked and in what
    // order. Only "bad" is validated, and a negative value throws through ZEL_CHECK.
    void _checkParam(const std::string& name) const override {
        m_checked.push_back(name);
        if (name == "bad") {
            ZEL_CHECK(getParam<int>("bad") >= 0, "Invalid bad {}!", getParam<int>("bad"));
        }
    }
    // The result is consulted only when m_need_self_alike_compare is set, so a false here alone
    // does not make two instances unlike.
    bool selfAlike(const IndicatorImp&) const override {
        return m_self_alike;
    }
    // The clone is a fresh instance, so counters, m_min_start and m_self_alike start from their
    // defaults in the copy.
    std::shared_ptr<IndicatorImp> _clone() override {
        return std::make_shared<CountingImp>();
    }

    int m_full = 0;
    int m_min_start = 0;
    bool m_self_alike = true;
    std::vector<size_t> m_starts;
    // This field is mutable because _checkParam is const yet must append to it.
    mutable std::vector<std::string> m_checked;
};

// A product-like operator that writes into the buffers the host prepared without readying
// its own, as the fixed-start indicators do.
class WritesPreparedImp : public IndicatorImp {
public:
    WritesPreparedImp() : IndicatorImp("WRITES", 1) {}
    // This class never readies its own buffer, so writing position i works only because the host
    // has sized the result set to the input. Each output is twice the input.
    void _calculate(const Indicator& data) override {
        for (size_t i = 0; i < data.size(); ++i) {
            _set(data.get(i) * 2, i);
        }
    }
    std::shared_ptr<IndicatorImp> _clone() override {
        return std::make_shared<WritesPreparedImp>();
    }
};

class IndicatorModelTest : public MarketTest {
protected:
    // m_a has eight day bars closing 10..17 on days 1..8, and m_b has three bars closing 1, 2, 3
    // on days 1..3.
    void SetUp() override {
        MarketTest::SetUp();
        m_a = addDayStock("600000", {10, 11, 12, 13, 14, 15, 16, 17});
        m_b = addDayStock("600001", {1, 2, 3});
    }
    Stock m_a;
    Stock m_b;
};

TEST_F(IndicatorModelTest, LeafFollowsItsContextAndKeepsValuesOnEqualContext) {
    Indicator close = CLOSE();
    EXPECT_EQ(close.size(), 0u);
    KData ka = m_a.getKData(KQuery(0, 3));
    close.setContext(ka);
    expectSeries(close, {10, 11, 12});
    EXPECT_EQ(close.getDatetimeList(), days({1, 2, 3}));

    // Values stored into an indicator bound to equal K data must survive a rebind.
    close.getImp()->_set(99.0, 0);
    close.setContext(m_a.getKData(KQuery(0, 3)));
    EXPECT_EQ(close.get(0), 99.0);

    // A different stock's data counts as a new context, so the values are recalculated from m_b's
    // closes.
    close.setContext(m_b.getKData(KQuery()));
    expectSeries(close, {1, 2, 3});
    // m_old_context holds the previous binding, and m_need_calculate is cleared once the
    // calculation has run.
    EXPECT_TRUE(close.getImp()->m_old_context == ka);
    EXPECT_FALSE(close.getImp()->m_need_calculate);

    // Unbinding recalculates on the void context.
    close.setContext(KData());
    EXPECT_EQ(close.size(), 0u);
}

TEST_F(IndicatorModelTest, ApplicationWorksOnClonesAndRecalculatesOperands) {
    // MA(3) needs three values: on closes 10..14 the first two positions are NaN, then
    // (10+11+12)/3 = 11, 12 and 13, which gives a discard of 2.
    Indicator ma = MA(3);
    Indicator close = CLOSE();
    Indicator applied = ma(close);
    EXPECT_EQ(applied.formula(), "MA(CLOSE)");
    EXPECT_EQ(applied.getImp()->m_optype, IndicatorImp::OP);

    // Calling an indicator with K data returns a bound clone, which is why the templates checked
    // below stay unbound.
    Indicator on_a = applied(m_a.getKData(KQuery(0, 5)));
    expectSeries(on_a, {NaN, NaN, 11, 12, 13});
    EXPECT_EQ(on_a.discard(), 2u);
    EXPECT_EQ(on_a.getDatetimeList(), days({1, 2, 3, 4, 5}));
    // Neither the operator, its input nor the applied template was bound.
    EXPECT_EQ(ma.size(), 0u);
    EXPECT_TRUE(close.getContext() == KData());
    EXPECT_TRUE(applied.getContext() == KData());

    // Rebinding the applied node rebinds its operand first.
    on_a.setContext(m_b.getKData(KQuery()));
    expectSeries(on_a, {NaN, NaN, 2});
    expectSeries(Indicator(on_a.getImp()->m_right), {1, 2, 3});

    // An input without implementation gives an uncalculated clone.
    Indicator none = ma(Indicator());
    EXPECT_TRUE(none.getImp());
    EXPECT_NE(none.getImp(), ma.getImp());
    EXPECT_TRUE(none.getImp()->isLeaf());
}

TEST_F(IndicatorModelTest, AppliedNodeRestoredWithoutResultSetsStillGetsOne) {
    // An uncalculated node loaded from an archive has m_result_num 0.
    auto imp = std::make_shared<WritesPreparedImp>();
    imp->_readyBuffer(0, 0);
    ASSERT_EQ(imp->getResultNumber(), 0u);
    Indicator applied = Indicator(imp)(PRICELIST({1, 2, 3}));
    expectSeries(applied, {2, 4, 6});
}

TEST_F(IndicatorModelTest, IncrementalPathExtendsBuffersAndCallsWithOldSize) {
    // The first binding to 5 bars runs _calculate once. Growing to 8 bars with the same leading
    // dates takes the incremental path with start 5, so positions 0..4 keep 100..104 and 5..7
    // become 205..207.
    auto imp = std::make_shared<CountingImp>();
    imp->setContext(m_a.getKData(KQuery(0, 5)));
    ASSERT_EQ(imp->m_full, 1);
    imp->setContext(m_a.getKData(KQuery(0, 8)));
    EXPECT_EQ(imp->m_full, 1);
    EXPECT_EQ(imp->m_starts, std::vector<size_t>{5});
    expectSeries(Indicator(imp), {100, 101, 102, 103, 104, 205, 206, 207});

    struct Case {
        const char* what;
        KQuery first;
        KQuery second;
        int min_start;
        bool stock_b;
    };
    // Each case must end in a second full calculation with no incremental call. KQuery(2, 8)
    // starts at day 3, so the old dates are not its prefix.
    const Case full_cases[] = {
        {"shorter context", KQuery(0, 5), KQuery(0, 3), 0, false},
        {"old dates not a prefix", KQuery(0, 5), KQuery(2, 8), 0, false},
        {"old size not above min_increment_start", KQuery(0, 3), KQuery(0, 8), 3, false},
        {"other stock", KQuery(0, 2), KQuery(), 0, true},
    };
    for (const auto& c : full_cases) {
        auto p = std::make_shared<CountingImp>();
        p->m_min_start = c.min_start;
        p->setContext(m_a.getKData(c.first));
        p->setContext((c.stock_b ? m_b : m_a).getKData(c.second));
        EXPECT_EQ(p->m_full, 2) << c.what;
        EXPECT_TRUE(p->m_starts.empty()) << c.what;
    }
}

TEST_F(IndicatorModelTest, CloneIsIndependentKeepsIdAndSharing) {
    // A clone gets its own implementation but keeps the origin id. Rebinding the copy to m_b
    // leaves the original's 10, 11, 12 in place.
    Indicator close = CLOSE()(m_a.getKData(KQuery(0, 3)));
    Indicator copy = close.clone();
    EXPECT_NE(copy.getImp(), close.getImp());
    EXPECT_EQ(copy.getImp()->originId(), close.getImp()->originId());
    expectSeries(copy, {10, 11, 12});
    copy.setContext(m_b.getKData(KQuery(0, 2)));
    expectSeries(copy, {1, 2});
    expectSeries(close, {10, 11, 12});

    // One node under two operand slots stays one node in the copy.
    auto shared = CLOSE().getImp();
    auto add = std::make_shared<IAdd>();
    add->m_left = shared;
    add->m_right = shared;
    add->m_optype = IndicatorImp::ADD;
    add->setIndParam("ref", Indicator(shared));
    auto c = add->clone();
    EXPECT_EQ(c->m_left, c->m_right);
    EXPECT_EQ(c->m_ind_params.at("ref"), c->m_left);
    EXPECT_NE(c->m_left, shared);
}

TEST_F(IndicatorModelTest, OriginIdRenewedByParameterChangesOnly) {
    // The clone shares the origin id until setParam renews it, and only the clone's id changes.
    // Two MA(5) built separately get distinct ids yet compare alike.
    Indicator ma = MA(5);
    const uint64_t id = ma.getImp()->originId();
    Indicator ma10 = ma.clone();
    EXPECT_EQ(ma10.getImp()->originId(), id);
    ma10.setParam<int>("n", 10);
    EXPECT_NE(ma10.getImp()->originId(), id);
    EXPECT_EQ(ma.getImp()->originId(), id);
    // Built from equal parameters: alike, yet different inputs for the rank cache.
    EXPECT_NE(MA(5).getImp()->originId(), MA(5).getImp()->originId());
    EXPECT_TRUE(MA(5).getImp()->alike(*ma.getImp()));
}

TEST_F(IndicatorModelTest, AlikeComparesNamesParamsOperandsAndSelfAlike) {
    struct Case {
        const char* what;
        Indicator a;
        Indicator b;
        bool alike;
    };
    // alike compares names, parameters and operands recursively. An applied node never matches a
    // bare operator, and a bound context is ignored.
    const Case cases[] = {
        {"same kind and params", MA(5), MA(5), true},
        {"other param", MA(5), MA(10), false},
        {"other name", CLOSE(), OPEN(), false},
        {"alike operands", MA(5)(CLOSE()), MA(5)(CLOSE()), true},
        {"other operand", MA(5)(CLOSE()), MA(5)(OPEN()), false},
        {"operand against none", MA(5)(CLOSE()), MA(5), false},
        {"context does not count", CLOSE()(m_a.getKData(KQuery())), CLOSE(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.getImp()->alike(*c.b.getImp()), c.alike) << c.what;
    }

    // Both are CountingImp with equal parameters. Only after m_need_self_alike_compare is set does
    // x's false selfAlike decide the result.
    auto x = std::make_shared<CountingImp>();
    auto y = std::make_shared<CountingImp>();
    x->m_self_alike = false;
    EXPECT_TRUE(x->alike(*y));  // selfAlike is asked only when the class requests it
    x->m_need_self_alike_compare = true;
    EXPECT_FALSE(x->alike(*y));
}

TEST_F(IndicatorModelTest, ParameterSequenceAndSetParameter) {
    auto imp = std::make_shared<CountingImp>();
    imp->m_params.set<int>("keep", 1);
    const uint64_t id = imp->originId();
    // The flags are cleared so that the effect of setParameter below can be seen.
    imp->m_param_changed = false;
    imp->m_need_calculate = false;

    // A failing check leaves the value stored.
    EXPECT_THROW(imp->setParam<int>("bad", -1), zel::exception);
    EXPECT_EQ(imp->getParam<int>("bad"), -1);

    // setParameter replaces the whole set, which drops "keep". It checks names in sorted order
    // ("a" before "z") whatever the insertion order, then marks the node changed and due for
    // calculation and renews its origin id.
    Parameter p;
    p.set<int>("z", 1);
    p.set<int>("a", 2);
    imp->m_checked.clear();
    imp->setParameter(p);
    EXPECT_EQ(imp->m_checked, (std::vector<std::string>{"a", "z"}));
    EXPECT_FALSE(imp->haveParam("keep"));
    EXPECT_TRUE(imp->m_param_changed);
    EXPECT_TRUE(imp->m_need_calculate);
    EXPECT_NE(imp->originId(), id);

    // Indicator::setParam recalculates a bound indicator.
    Indicator ma = MA(2)(CLOSE())(m_b.getKData(KQuery()));
    expectSeries(ma, {NaN, 1.5, 2.5});
    ma.setParam<int>("n", 3);
    expectSeries(ma, {NaN, NaN, 2});
}

TEST_F(IndicatorModelTest, BuffersDiscardAndAccess) {
    IndicatorImp imp("X", 1);
    imp.m_discard = 7;
    // _readyBuffer leaves m_discard alone, fills new positions with NaN and returns nullptr from
    // data for a result index past the count. Out-of-range reads, writes and result counts throw,
    // while back with argument 3 yields NaN instead of throwing.
    imp._readyBuffer(3, 2);
    EXPECT_EQ(imp.getResultNumber(), 2u);
    EXPECT_EQ(imp.size(), 3u);
    EXPECT_EQ(imp.m_discard, 7u);  // left as it was
    EXPECT_TRUE(std::isnan(imp.get(2, 1)));
    EXPECT_EQ(imp.data(2), nullptr);
    EXPECT_THROW(imp._readyBuffer(3, 7), zel::exception);
    EXPECT_THROW(imp.get(3), zel::exception);
    EXPECT_THROW(imp._set(1.0, 0, 2), zel::exception);
    EXPECT_TRUE(std::isnan(imp.back(3)));

    struct Case {
        const char* what;
        std::vector<double> r0;
        std::vector<double> r1;
        size_t start_discard;
        bool force;
        size_t discard;
    };
    // A forced update scans from 0; otherwise the scan starts at the current discard, clamped to
    // the size. It counts the positions where every set is NaN. With start 1 in the third case,
    // position 1 is NaN in both sets, so discard becomes 2, and position 2 stops the scan.
    const Case cases[] = {
        {"leading nulls in both sets", {NaN, NaN, 1}, {NaN, NaN, NaN}, 0, true, 2},
        {"a value in either set ends the scan", {NaN, NaN, 1}, {NaN, 5, NaN}, 0, true, 1},
        {"not forced starts at the current discard", {1, NaN, 1}, {1, NaN, NaN}, 1, false, 2},
        {"current discard clamped to the size", {1, 2, 3}, {1, 2, 3}, 9, false, 3},
        {"all null", {NaN, NaN, NaN}, {NaN, NaN, NaN}, 0, true, 3},
    };
    for (const auto& c : cases) {
        imp._readyBuffer(3, 2);
        for (size_t i = 0; i < 3; ++i) {
            imp._set(c.r0[i], i, 0);
            imp._set(c.r1[i], i, 1);
        }
        imp.m_discard = c.start_discard;
        imp.updateDiscard(c.force);
        EXPECT_EQ(imp.m_discard, c.discard) << c.what;
    }

    // A load readies empty buffers that it then sizes itself.
    imp._readyBuffer(0, 2);
    ASSERT_TRUE(imp.m_pBuffer[1]);
    EXPECT_EQ(imp.m_pBuffer[1]->size(), 0u);
    imp.m_pBuffer[1]->reallocate(2);
    EXPECT_EQ((*imp.m_pBuffer[1])[1], 0.0);

    IndicatorImp other("Y", 1);
    other._readyBuffer(2, 1);
    other._set(42.0, 1);
    // swap exchanges other's result 0 with imp's result 1, so imp gets 42 and other gets imp's
    // NaN. An out-of-range result index throws.
    imp._readyBuffer(2, 2);
    imp.swap(&other, 0, 1);
    EXPECT_EQ(imp.get(1, 1), 42.0);
    EXPECT_TRUE(std::isnan(other.get(1)));
    EXPECT_THROW(imp.swap(&other, 3, 0), zel::exception);
    EXPECT_EQ(imp.getResultAsPriceList(1).size(), 2u);
}

TEST_F(IndicatorModelTest, TextsTreeWalkAndEmptyIndicator) {
    Indicator sum = MA(2)(CLOSE()) + CVAL(1.0);
    EXPECT_EQ(sum.formula(), "(MA(CLOSE) + CVAL)");
    std::vector<IndicatorImpPtr> nodes;
    // getAllSubNodes lists nodes depth first, root before its left then right subtree: sum, MA,
    // CLOSE, CVAL.
    sum.getImp()->getAllSubNodes(nodes);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0], sum.getImp());
    EXPECT_EQ(nodes[1]->name(), "MA");
    EXPECT_EQ(nodes[2]->name(), "CLOSE");
    EXPECT_EQ(nodes[3]->name(), "CVAL");

    const std::string s = MA(3).str();
    EXPECT_EQ(s, "Indicator{\n  name: MA\n  size: 0\n  discard: 0\n  result sets: 1\n  params: " +
                     toString(MA(3).getImp()->getParameter()) + "\n  formula: MA\n}");

    // An indicator without an implementation still answers with neutral values, and cloning or
    // binding it yields another empty indicator.
    Indicator none;
    EXPECT_EQ(none.name(), "IndicatorImp");
    EXPECT_EQ(none.formula(), "");
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(std::isnan(none.back()));
    EXPECT_FALSE(none.clone().getImp());
    EXPECT_FALSE(none(m_a.getKData(KQuery())).getImp());
    EXPECT_EQ(IndicatorImp().name(), "IndicatorImp");
    EXPECT_EQ(IndicatorImp().getResultNumber(), 0u);
}

TEST_F(IndicatorModelTest, GetResultIsAFilledPriceList) {
    Indicator ma = MA(2)(CLOSE())(m_b.getKData(KQuery()));
    // getResult copies result 0 into a PRICELIST that keeps the values, discard, dates and
    // context, and records the dates as its align_date_list parameter.
    Indicator r = ma.getResult(0);
    EXPECT_EQ(r.name(), "PRICELIST");
    expectSeries(r, {NaN, 1.5, 2.5});
    EXPECT_EQ(r.discard(), 1u);
    EXPECT_EQ(r.getDatetimeList(), days({1, 2, 3}));
    EXPECT_TRUE(r.getContext() == ma.getContext());
    EXPECT_EQ(r.getParam<DatetimeList>("align_date_list"), days({1, 2, 3}));
}

TEST_F(IndicatorModelTest, OneFormulaAppliedOnManyThreadsAtOnce) {
    // Pool tasks apply one shared formula to different K data at the same time; the
    // framework must not share mutable state between those calculations.
    const Indicator formula = MA(2)(CLOSE());
    // Odd threads bind to kb, giving NaN, 1.5, 2.5. Even threads bind to ka, giving pairwise means
    // 10.5..16.5. The shared formula must stay unbound throughout.
    const KData ka = m_a.getKData(KQuery());
    const KData kb = m_b.getKData(KQuery());
    std::vector<Indicator> results(16);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        // Each thread writes only its own slot of results, so the vector needs no lock. t is
        // captured by value because the loop variable changes.
        threads.emplace_back([&, t] { results[t] = formula(t % 2 ? kb : ka); });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (size_t t = 0; t < results.size(); ++t) {
        SCOPED_TRACE(t);
        if (t % 2) {
            expectSeries(results[t], {NaN, 1.5, 2.5});
        } else {
            expectSeries(results[t], {NaN, 10.5, 11.5, 12.5, 13.5, 14.5, 15.5, 16.5});
        }
    }
    EXPECT_EQ(formula.size(), 0u);
}

}  // namespace
}  // namespace zel::testing
