// Double texts of parameters and result items are classic whatever the process's C and C++
// numeric locales, in every archive kind: written under a decimal comma they still read back
// in another process, and the texts are those of the classic locale.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

#include <boost/lexical_cast.hpp>

#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/test/ArchiveTestSupport.h"
#include "zelmar/indicator/HostIndicators.h"

namespace {

using namespace zel;

class CommaNumpunct : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

using zel::testing::ArchiveKind;
using zel::testing::loadArchive;
using zel::testing::saveArchive;

struct Sample {
    Parameter params;
    Indicator ind;
};

Sample sample() {
    Sample s;
    s.params.set<double>("d", 1234.5);
    s.params.set<double>("tiny", 0.1);
    s.ind = PRICELIST({1.5, -2.25, 1234567.125}, 0);
    return s;
}

// Everything written in the hostile state `enter` reads back, after `leave`, as in the
// classic locale, and carries the classic texts.
void roundTripUnder(const std::function<void()>& enter, const std::function<void()>& leave) {
    const Sample s = sample();
    for (ArchiveKind kind : zel::testing::kArchiveKinds) {
        enter();
        const std::string params = saveArchive(kind, s.params);
        const std::string ind = saveArchive(kind, s.ind);
        // Loading in the hostile state works too.
        const Parameter params_here = loadArchive<Parameter>(kind, params);
        leave();
        const int k = static_cast<int>(kind);
        if (kind != ArchiveKind::Binary) {
            EXPECT_NE(params.find("1234.5"), std::string::npos) << k << params;
            EXPECT_NE(params.find("0.10000000000000001"), std::string::npos) << k << params;
            EXPECT_NE(ind.find("1234567.125000"), std::string::npos) << k << ind;
            EXPECT_NE(ind.find("-2.250000"), std::string::npos) << k << ind;
        }
        for (const Parameter& p : {loadArchive<Parameter>(kind, params), params_here}) {
            EXPECT_EQ(p.get<double>("d"), 1234.5) << k;
            EXPECT_EQ(p.get<double>("tiny"), 0.1) << k;
        }
        const Indicator back = loadArchive<Indicator>(kind, ind);
        ASSERT_EQ(back.size(), 3u) << k;
        EXPECT_EQ(back.get(0), 1.5) << k;
        EXPECT_EQ(back.get(1), -2.25) << k;
        EXPECT_EQ(back.get(2), 1234567.125) << k;
    }
}

TEST(ArchiveLocaleTest, GlobalCppLocaleWithDecimalComma) {
    std::locale previous;
    const std::locale comma(std::locale::classic(), new CommaNumpunct);
    {
        // The fault this guards against: the cast follows the global locale.
        const std::locale before = std::locale::global(comma);
        EXPECT_THROW(boost::lexical_cast<double>("1234.5"), boost::bad_lexical_cast);
        std::locale::global(before);
    }
    roundTripUnder([&] { previous = std::locale::global(comma); }, [&] { std::locale::global(previous); });
}

TEST(ArchiveLocaleTest, CLocaleWithDecimalComma) {
    std::string found;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"}) {
        const char* previous = std::setlocale(LC_NUMERIC, nullptr);
        const std::string keep = previous ? previous : "C";
        if (std::setlocale(LC_NUMERIC, name) && std::localeconv()->decimal_point[0] == ',') {
            found = name;
        }
        std::setlocale(LC_NUMERIC, keep.c_str());
        if (!found.empty()) {
            break;
        }
    }
    if (found.empty()) {
        GTEST_SKIP() << "no C locale with a decimal comma is installed (de_DE.UTF-8, fr_FR.UTF-8 or ru_RU.UTF-8)";
    }
    ASSERT_EQ(std::to_string(1.5).find(','), std::string::npos);
    roundTripUnder([&] { std::setlocale(LC_NUMERIC, found.c_str()); }, [] { std::setlocale(LC_NUMERIC, "C"); });
}

TEST(ArchiveLocaleTest, ParsesKeepTheirAcceptanceAndErrors) {
    using archive_detail::classicStod;
    using archive_detail::parseDouble;
    // std::stod's rules: leading blanks, trailing rest ignored, its two errors named "stod".
    EXPECT_EQ(classicStod("  1.5abc"), 1.5);
    EXPECT_EQ(classicStod("-3"), -3.0);
    for (const char* bad : {"abc", "", ","}) {
        try {
            classicStod(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stod");
        }
    }
    EXPECT_THROW(classicStod("1e999"), std::out_of_range);
    // The cast's rules: the whole text, special words with signs, nothing else.
    EXPECT_EQ(parseDouble("1234.5"), 1234.5);
    EXPECT_EQ(parseDouble("-1e-3"), -1e-3);
    EXPECT_TRUE(std::isnan(parseDouble("nan")));
    EXPECT_TRUE(std::isnan(parseDouble("-nan")));
    EXPECT_EQ(parseDouble("-inf"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parseDouble("Infinity"), std::numeric_limits<double>::infinity());
    for (const char* bad : {"", " 1", "1 ", "1,5", "1.5x", "0x10", "1e999", "abc"}) {
        EXPECT_THROW(parseDouble(bad), boost::bad_lexical_cast) << bad;
    }
    // The written forms equal the library's classic texts.
    const double kNaN = std::nan(""), kInf = std::numeric_limits<double>::infinity();
    for (double v : {0.1, -2.5, 1e300, 123456789.0, kNaN, -kInf}) {
        EXPECT_EQ(archive_detail::doubleText(v), boost::lexical_cast<std::string>(v)) << v;
    }
    for (double v : {0.1, -2.5, 1e300, 123456789.0, -0.0, 1e-9}) {
        EXPECT_EQ(archive_detail::fixedText(v), std::to_string(v)) << v;
    }
}

}  // namespace
