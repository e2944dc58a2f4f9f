/*
 * Checks the parameter set's type-name strings, the exceptions and message texts its get and set
 * raise, its integer-width rules and a set and get round trip for each supported type. The error
 * test builds each case from a setup step and an action that must throw. A helper runs the action
 * and tells out_of_range, logic_error and runtime_error apart. The test then compares the set with
 * a copy taken before the action, so a failing call must leave every name, held type and value as
 * it was. The other tests read m_params directly to see which type an entry really holds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "utilities/Parameter.h"
#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KData.h"
#include "zelmar/KRecord.h"

using zel::Parameter;

namespace {

// The platform's type name for std::string, which the mismatch messages below embed; it must equal
// parameterTypeName(typeid(std::string)) character for character.
const std::string kStringName = "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";

// OutOfRange is a kind of its own even though std::out_of_range derives from std::logic_error, so
// a missing name cannot pass as a type mismatch.
enum class Kind { OutOfRange, Runtime, Logic };

// setup runs on a fresh set before the snapshot is taken; action is the one call that must throw;
// kind and text are the exact family and the full what() string.
struct ErrorCase {
    const char* what;  // the fault the case guards against
    std::function<void(Parameter&)> setup;
    std::function<void(Parameter&)> action;
    Kind kind;
    std::string text;
};

// Runs action and reports the exception's kind and text; the exact type
// matters, so a logic_error must not pass as a runtime_error.
std::pair<Kind, std::string> caught(const std::function<void(Parameter&)>& action, Parameter& p, bool& threw) {
    // Set before the call, so every return from a handler reports a throw; only falling out of the
    // try clears it.
    threw = true;
    try {
        action(p);
    } catch (const std::out_of_range& e) {
        // This handler must stay above the logic_error one, or an out_of_range would be reported
        // as Logic.
        return {Kind::OutOfRange, e.what()};
    } catch (const std::logic_error& e) {
        return {Kind::Logic, e.what()};
    } catch (const std::runtime_error& e) {
        // runtime_error and logic_error are separate branches of std::exception, so the order of
        // these two handlers does not matter.
        return {Kind::Runtime, e.what()};
    }
    // No exception: the kind and text returned are placeholders, and the caller's
    // EXPECT_TRUE(threw) reports the failure.
    threw = false;
    return {Kind::Logic, ""};
}

// A parameter set whose support() rejects everything cannot be had from the
// host class, so the "Unsuport Type!" path is reached with a type outside the
// supported list.
struct Unsupported {
    int x = 0;
};

}  // namespace

// The mismatch and unsupported-type messages are built from these strings, so a change in naming
// shows here before it shows in the error texts.
TEST(ParameterTest, TypeNamesAreThePlatformNames) {
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(std::string)), kStringName);
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(int)), "i");
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(int64_t)), "l");
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(bool)), "b");
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(double)), "d");
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(zel::Datetime)), "N3zel8DatetimeE");
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(zel::Block)), "N3zel5BlockE");
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(zel::KData)), "N3zel5KDataE");
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(zel::PriceList)), "St6vectorIdSaIdEE");
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(zel::DatetimeList)), "St6vectorIN3zel8DatetimeESaIS1_EE");
    // void is the type an empty boost::any reports, which is why the "bool over an empty any" case
    // names v as the needed type.
    EXPECT_EQ(zel::detail::parameterTypeName(typeid(void)), "v");
}

TEST(ParameterTest, ErrorTextsAndTheSetStaysUnchanged) {
    const std::vector<ErrorCase> cases = {
        {"missing name", [](Parameter&) {}, [](Parameter& p) { p.get<std::string>("host"); }, Kind::OutOfRange,
         "out_of_range in Parameter::get : host"},
        {"string read of an int", [](Parameter& p) { p.set<int>("port", 9000); },
         [](Parameter& p) { p.get<std::string>("port"); }, Kind::Runtime, "failed conversion param: port"},
        {"no numeric conversion int -> double", [](Parameter& p) { p.set<int>("n", 3); },
         [](Parameter& p) { p.get<double>("n"); }, Kind::Runtime, "failed conversion param: n"},
        {"int64 is not read as bool", [](Parameter& p) { p.set<int64_t>("n", 3); },
         [](Parameter& p) { p.get<bool>("n"); }, Kind::Runtime, "failed conversion param: n"},
        {"empty any matches nothing", [](Parameter& p) { p.m_params["e"] = boost::any(); },
         [](Parameter& p) { p.get<int>("e"); }, Kind::Runtime, "failed conversion param: e"},
        {"double over a string", [](Parameter& p) { p.set<std::string>("host", "a"); },
         [](Parameter& p) { p.set<double>("host", 1.5); }, Kind::Logic,
         "Mismatching type! need type " + kStringName + " but value type is d"},
        {"copying form checks too", [](Parameter& p) { p.set<bool>("flag", true); },
         [](Parameter& p) {
             // A const lvalue picks the copying form of set, which does its own type check apart
             // from the moving form.
             const std::string v = "x";
             p.set("flag", v);
         },
         Kind::Logic, "Mismatching type! need type b but value type is " + kStringName},
        {"double over an int64", [](Parameter& p) { p.set<int64_t>("n", 1); },
         [](Parameter& p) { p.set<double>("n", 1.0); }, Kind::Logic,
         "Mismatching type! need type l but value type is d"},
        {"bool over an empty any", [](Parameter& p) { p.m_params["e"] = boost::any(); },
         [](Parameter& p) { p.set<bool>("e", true); }, Kind::Logic,
         "Mismatching type! need type v but value type is b"},
        {"list over a date-time", [](Parameter& p) { p.set<zel::Datetime>("d", zel::Datetime(2024, 1, 1)); },
         [](Parameter& p) {
             // The held and offered types both appear in full in the message: the entry's type
             // first, the new value's type second.
             const zel::PriceList prices{1.0};
             p.set("d", prices);
         },
         Kind::Logic, "Mismatching type! need type N3zel8DatetimeE but value type is St6vectorIdSaIdEE"},
        {"int over a double (copying)", [](Parameter& p) { p.set<double>("x", 2.5); },
         [](Parameter& p) {
             // Over a double entry the copying int is refused with a message naming both integer
             // widths, because either width would have been accepted.
             const int v = 1;
             p.set("x", v);
         },
         Kind::Logic, "Mismatching type! need type int or int64_t, but value type is i"},
        {"int over a string (moving)", [](Parameter& p) { p.set<std::string>("x", "s"); },
         [](Parameter& p) { p.set("x", 1); }, Kind::Logic,
         "Mismatching type! need type int or int64_t, but value type is i"},
        {"unsupported new type", [](Parameter&) {}, [](Parameter& p) { p.set<float>("f", 1.0f); }, Kind::Logic,
         "Unsuport Type! input valut type: f"},
        {"unsupported list", [](Parameter&) {},
         [](Parameter& p) {
             // A vector of int is refused even though vectors of double and of Datetime are
             // supported.
             const std::vector<int> v{1};
             p.set("v", v);
         },
         Kind::Logic, "Unsuport Type! input valut type: St6vectorIiSaIiEE"},
        {"unsupported class", [](Parameter&) {}, [](Parameter& p) { p.set("u", Unsupported{}); }, Kind::Logic,
         std::string("Unsuport Type! input valut type: ") + typeid(Unsupported).name()},
    };
    for (const auto& c : cases) {
        // A fresh set for each case, so entries from one case cannot reach the next.
        Parameter p;
        c.setup(p);
        // Snapshot taken after setup and before the action; every check below compares with it.
        const Parameter before = p;
        bool threw = false;
        const auto [kind, text] = caught(c.action, p, threw);
        EXPECT_TRUE(threw) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
        // Names, then each entry's held type, then the whole set: an action that added, dropped or
        // retyped an entry before throwing fails one of these checks.
        EXPECT_EQ(p.getNameList(), before.getNameList()) << c.what;
        for (const auto& [name, value] : before) {
            EXPECT_EQ(p.m_params.at(name).type(), value.type()) << c.what << ": " << name;
        }
        EXPECT_TRUE(p == before) << c.what;
    }
}

TEST(ParameterTest, IntegerRules) {
    Parameter p;
    // Moving form of a new int keeps an int, copying form widens.
    p.set("moved", 3);
    const int three = 3;
    p.set("copied", three);
    int lvalue = 4;
    p.set("lvalue", lvalue);  // a named non-const int is a copy as well
    // A first insertion by the moving form keeps int; the two copying forms store int64_t.
    EXPECT_EQ(p.m_params.at("moved").type(), typeid(int));
    EXPECT_EQ(p.m_params.at("copied").type(), typeid(int64_t));
    EXPECT_EQ(p.m_params.at("lvalue").type(), typeid(int64_t));

    // A replacement by either form leaves an int64_t.
    p.set("moved", 5);
    // Setting an existing int entry again, even by the moving form, stores int64_t, and get<int>
    // still reads it.
    EXPECT_EQ(p.m_params.at("moved").type(), typeid(int64_t));
    EXPECT_EQ(p.get<int>("moved"), 5);

    // int64_t over an int succeeds and leaves an int64_t.
    p.set("small", 3);
    // An explicit int64_t set over an entry holding int is accepted rather than reported as a
    // mismatch.
    p.set<int64_t>("small", 7);
    EXPECT_EQ(p.m_params.at("small").type(), typeid(int64_t));
    EXPECT_EQ(p.get<int64_t>("small"), 7);

    // get<int> reads either width; a wide value gives its low 32 bits.
    p.set<int64_t>("wide", 4294967297LL);
    p.set<int64_t>("neg", -5);
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1, which is what get<int> returns.
    EXPECT_EQ(p.get<int>("wide"), 1);
    // For -5 the low 32 bits are still -5 in two's complement, so the narrowing keeps negative
    // values that fit.
    EXPECT_EQ(p.get<int>("neg"), -5);
    EXPECT_EQ(p.get<int>("copied"), 3);

    // get<int64_t> needs an int64_t: a held int does not convert.
    p.set("narrow", 9);
    // "narrow" was first set by the moving form and still holds int; get<int64_t> does not widen
    // and throws like any failed conversion.
    EXPECT_THROW(p.get<int64_t>("narrow"), std::runtime_error);

    // int over an int64 entry sign-extends.
    p.set("neg", -2);
    // "neg" holds int64_t, so the new int -2 is stored widened with its sign kept, and
    // get<int64_t> reads -2.
    EXPECT_EQ(p.get<int64_t>("neg"), -2);
}

TEST(ParameterTest, RoundTripOfEveryTableType) {
    Parameter p;
    std::string host = "localhost";
    p.set("host", host);
    // An rvalue passed with an explicit type goes through the moving form.
    p.set<std::string>("moved", std::string("m"));
    p.set("flag", true);
    p.set("ratio", 0.25);
    p.set("start", zel::Datetime(2024, 3, 1));
    p.set("block", zel::Block("A", "B"));
    p.set("kdata", zel::KData());
    const zel::PriceList prices{1.0, 2.0};
    p.set("prices", prices);
    const zel::DatetimeList dates{zel::Datetime(2024, 1, 1)};
    p.set("dates", dates);

    EXPECT_EQ(p.get<std::string>("host"), "localhost");
    EXPECT_EQ(host, "localhost");  // an lvalue is copied, never moved from
    EXPECT_EQ(p.get<std::string>("moved"), "m");
    EXPECT_TRUE(p.get<bool>("flag"));
    EXPECT_EQ(p.get<double>("ratio"), 0.25);
    EXPECT_EQ(p.get<zel::Datetime>("start"), zel::Datetime(2024, 3, 1));
    // name() returns the second constructor argument, "B".
    EXPECT_EQ(p.get<zel::Block>("block").name(), "B");
    // KData is checked only by the type held, not by value.
    EXPECT_EQ(p.m_params.at("kdata").type(), typeid(zel::KData));
    // The lists are read with any_cast on the stored entry rather than through get.
    EXPECT_EQ(boost::any_cast<zel::PriceList>(p.m_params.at("prices")), prices);
    EXPECT_EQ(boost::any_cast<zel::DatetimeList>(p.m_params.at("dates")), dates);

    // Replacing keeps one entry and the new value.
    p.set<std::string>("host", "db.local");
    p.set("ratio", 0.5);
    EXPECT_EQ(p.get<std::string>("host"), "db.local");
    EXPECT_EQ(p.get<double>("ratio"), 0.5);
    // Nine names, each once: replacing host and ratio added no entries, and getNameList returns
    // the names in sorted order.
    EXPECT_EQ(p.getNameList(),
              (std::vector<std::string>{"block", "dates", "flag", "host", "kdata", "moved", "prices", "ratio", "start"}));
}
