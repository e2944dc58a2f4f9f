/*
 * Checks Parameter: which value types support() accepts, and that names are kept in sorted order
 * for getNameList, iteration and fmt text. It also checks how equality treats integer widths,
 * strings against integers, NaN values and extra keys.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Parameter.h"
#include "zelmar/Stock.h"

using zel::Parameter;

// Twelve types are accepted. Float, unsigned integers, other vectors, a string literal (stored as
// const char*), KRecord and an empty any are not.
TEST(ParameterShellTest, SupportIsExactlyTheTwelveTypes) {
    const boost::any supported[] = {
        std::string("s"),  int(1),         int64_t(1),      true,           1.0,
        zel::Datetime(),   zel::Block(),   zel::KQuery(),   zel::KData(),   zel::Stock(),
        zel::PriceList(),  zel::DatetimeList(),
    };
    for (const auto& v : supported) {
        EXPECT_TRUE(Parameter::support(v)) << v.type().name();
    }
    const boost::any unsupported[] = {
        1.0f, uint32_t(1), uint64_t(1), std::vector<int>(), "chars", zel::KRecord(), boost::any(),
    };
    for (const auto& v : unsupported) {
        EXPECT_FALSE(Parameter::support(v)) << v.type().name();
    }
}

TEST(ParameterShellTest, KeyOrderEqualityAndText) {
    Parameter p;
    p.set("zeta", 1);
    p.set<std::string>("alpha", "x");
    p.set("mid", 2.5);
    p.set("flag", false);
    p.set("query", zel::KQuery(0, 10));
    EXPECT_TRUE(p.have("mid"));
    EXPECT_FALSE(p.have("Mid"));
    // Names come back sorted, not in the order they were set, and have() is case-sensitive.
    EXPECT_EQ(p.getNameList(), (std::vector<std::string>{"alpha", "flag", "mid", "query", "zeta"}));
    std::vector<std::string> iterated;
    for (const auto& [name, value] : p) {
        iterated.push_back(name);
    }
    EXPECT_EQ(iterated, p.getNameList());

    // Values print in name order; a KQuery prints all its fields and a bool prints as false.
    EXPECT_EQ(fmt::format("{}", p),
              "params[alpha=x, flag=false, mid=2.5, query=KQuery(INDEX, 0, 10, DAY, NO_RECOVER), zeta=1]");
    EXPECT_EQ(fmt::format("{}", Parameter()), "params[]");

    Parameter q = p;
    EXPECT_EQ(q, p);
    // An int and an int64_t of the same value are one integer to readers.
    Parameter a;
    Parameter b;
    a.set("n", 3);
    const int three = 3;
    b.set("n", three);
    EXPECT_EQ(a, b);
    q.set("mid", 2.75);
    EXPECT_NE(q, p);
    Parameter r = p;
    r.set("extra", true);
    EXPECT_NE(r, p);
    Parameter s;
    s.set<std::string>("zeta", "1");
    Parameter t;
    t.set("zeta", 1);
    EXPECT_NE(s, t);  // a string never equals an integer

    // A NaN setting equals itself, so an unchanged parameter set stays alike.
    Parameter n1;
    n1.set("fill", zel::Null<double>());
    n1.set("prices", zel::PriceList{1.0, zel::Null<double>()});
    Parameter n2 = n1;
    EXPECT_EQ(n1, n2);
    n2.set("prices", zel::PriceList{1.0, 2.0});
    // Replacing the NaN element with a number makes the two sets differ.
    EXPECT_NE(n1, n2);

    Parameter moved = std::move(q);
    // The parameter moved into keeps q's names.
    EXPECT_TRUE(moved.have("mid"));
}
