// Text archives of parameter sets: the record of each type tag, the value texts, the record's
// two class versions, and what loading does with bad or unknown entries.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/lexical_cast.hpp>

#include "testing/TestEnv.h"
#include "utilities/test/ArchiveTestSupport.h"
#include "utilities/serialization/ParameterSerialization.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace {

using namespace zel;

// Prefix that each text archive written in these tests begins with; the tests slice or patch the
// class-info tokens right after it by offsets from kHeader.size().
const std::string kHeader = "22 serialization::archive 18 ";

// Writes the value as one named item of a fresh text archive; the inner scope destroys the archive
// before str() is taken, so the text compared below includes everything the archive writes on
// destruction, such as the trailing newline.
template <class T>
std::string toText(const T& value) {
    std::ostringstream os;
    {
        boost::archive::text_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    }
    return os.str();
}

// Loads into the caller's object rather than a fresh one, so tests can see what loading keeps or
// replaces in an object that already holds entries; any exception from the archive or a parser
// reaches the caller.
template <class T>
void fromText(const std::string& text, T& value) {
    std::istringstream is(text);
    boost::archive::text_iarchive ia(is);
    ia >> boost::serialization::make_nvp("value", value);
}

// Loads text into a default-constructed Parameter, for tests that need only the loaded result.
Parameter paramFromText(const std::string& text) {
    Parameter p;
    fromText(text, p);
    return p;
}

using zel::testing::readFixture;

// Looks the name up in m_params and casts the boost::any to T by pointer, so a wrong held type
// fails the test with the actual type's name instead of throwing; in that case the shared default
// value is returned and the test goes on.
template <class T>
const T& held(const Parameter& p, const std::string& name) {
    const auto it = p.m_params.find(name);
    EXPECT_NE(it, p.m_params.end()) << name;
    const T* value = boost::any_cast<T>(&it->second);
    EXPECT_NE(value, nullptr) << name << " holds " << it->second.type().name();
    // One default value per T, returned by reference so callers still get a valid object when the
    // cast yields null.
    static const T none{};
    return value ? *value : none;
}

class ParameterArchiveTest : public zel::testing::ArchiveMarketTest {};

// The fixture holds one entry of each tag: every value must load with the C++ type shown, and
// writing the loaded set again must reproduce the fixture byte for byte.
TEST_F(ParameterArchiveTest, GoldenSetOfEveryTagLoadsAndIsWrittenAgainByteForByte) {
    const std::string golden = readFixture("parameter_all_kinds.txt");
    const Parameter p = paramFromText(golden);
    ASSERT_EQ(p.size(), 12u);

    EXPECT_EQ(held<bool>(p, "a_bool"), true);
    EXPECT_EQ(held<int64_t>(p, "b_int"), 5);  // saved from an int, back as a 64-bit integer
    EXPECT_EQ(held<int64_t>(p, "c_int64"), -9000000000LL);
    EXPECT_EQ(held<double>(p, "d_double"), 0.1);
    EXPECT_EQ(held<std::string>(p, "e_string"), "two words");
    EXPECT_EQ(held<Datetime>(p, "f_datetime"), Datetime(2024, 1, 2, 9, 30));
    EXPECT_EQ(held<Stock>(p, "g_stock"), m_a);
    const Block& block = held<Block>(p, "h_block");
    EXPECT_EQ(block.category(), "SH_BK");
    EXPECT_EQ(block.getStockList(), (StockList{m_a, m_c, m_b}));
    EXPECT_EQ(held<KQuery>(p, "i_query"), KQuery(Datetime(2024, 1, 1), Datetime(), KQuery::DAY));
    const KData& kdata = held<KData>(p, "j_kdata");
    EXPECT_EQ(kdata, m_a.getKData(KQuery(0, 3)));
    EXPECT_EQ(kdata.size(), 3u);
    const PriceList& prices = held<PriceList>(p, "k_prices");
    ASSERT_EQ(prices.size(), 6u);
    EXPECT_EQ(prices[0], 1.5);
    // Quiet NaNs of both signs are stored, and signbit tells them apart, since NaN never compares
    // equal even to itself.
    EXPECT_TRUE(std::isnan(prices[1]) && !std::signbit(prices[1]));
    EXPECT_TRUE(std::isnan(prices[2]) && std::signbit(prices[2]));
    EXPECT_EQ(prices[3], INFINITY);
    EXPECT_EQ(prices[4], -INFINITY);
    EXPECT_EQ(prices[5], 0.1);
    EXPECT_EQ(held<DatetimeList>(p, "l_dates"), (DatetimeList{Datetime(2024, 1, 2), Datetime()}));

    // Byte-exact equality also pins the record order, the length prefixes and the number
    // formatting.
    EXPECT_EQ(toText(p), golden);
}

TEST_F(ParameterArchiveTest, RecordOfVersionZeroHasNoDatetimeField) {
    // Version 1 writes the date-time last, after the lists; a version-0 record ends with the
    // date list, and its "Datetime" entries load as the null date-time.
    const Parameter v0 = paramFromText(readFixture("parameter_record_version0.txt"));
    EXPECT_TRUE(held<Datetime>(v0, "dt").isNull());
    EXPECT_EQ(held<int64_t>(v0, "n"), 7);

    Parameter p;
    p.set<Datetime>("dt", Datetime(2024, 1, 2, 9, 30));
    const std::string v1 = toText(p);
    // The 30 characters after the header hold the set's and the record's class info, then the
    // record name, tag and length-prefixed value text; a Datetime writes a zero-length text here.
    EXPECT_EQ(v1.substr(kHeader.size(), 30), "0 0 1 0 1 2 dt 8 Datetime 0  0");  // empty value text
    // The date-time is carried at the record's end as a 19-character text, after zero tokens for
    // the empty lists.
    EXPECT_NE(v1.find(" 0 0 0 0 0 0 0 0 19 2024-01-02 09:30:00\n"), std::string::npos) << v1;
    EXPECT_EQ(held<Datetime>(paramFromText(v1), "dt"), Datetime(2024, 1, 2, 9, 30));
}

TEST_F(ParameterArchiveTest, RecordsInNameOrderWithTheirTagsAndTexts) {
    // An empty set still writes its entry count and class info.
    EXPECT_EQ(toText(Parameter()), kHeader + "0 0 0\n");

    Parameter p;
    p.set<int>("n", 5);
    p.set<bool>("flag", true);
    const std::string text = toText(p);
    // Every token is length-prefixed, as in "4 flag"; an int value is written under the int64 tag.
    const size_t flag = text.find("4 flag 4 bool 1 1 ");
    const size_t n = text.find("1 n 5 int64 1 5 ");
    ASSERT_NE(flag, std::string::npos) << text;
    ASSERT_NE(n, std::string::npos) << text;
    // Records come out in name order, so "flag" precedes "n" whatever the insertion order.
    EXPECT_LT(flag, n);
    EXPECT_EQ(text.substr(kHeader.size(), 8), "0 0 2 0 ");  // count, then the record's class info

    const Parameter loaded = paramFromText(text);
    EXPECT_EQ(held<int64_t>(loaded, "n"), 5);
    EXPECT_EQ(held<bool>(loaded, "flag"), true);
    // The loaded value is an int64_t, yet get<int> still yields 5.
    EXPECT_EQ(loaded.get<int>("n"), 5);
}

TEST_F(ParameterArchiveTest, TagsAndValueTextsPerHeldType) {
    struct Case {
        boost::any value;
        std::string type;
        std::string text;
    };
    const std::vector<Case> cases = {
        {false, "bool", "0"},
        {int(-42), "int64", "-42"},
        {int64_t(INT64_MIN), "int64", "-9223372036854775808"},
        {0.1, "double", "0.10000000000000001"},
        {1e300, "double", "1.0000000000000001e+300"},
        {-0.0, "double", "-0"},
        {std::nan(""), "double", "nan"},
        {-std::nan(""), "double", "-nan"},
        {double(INFINITY), "double", "inf"},
        {-double(INFINITY), "double", "-inf"},
        {std::string("a b"), "string", "a b"},
        {Datetime(2024, 1, 2), "Datetime", ""},
        {Stock(), "stock", "stock"},
        {Block(), "block", "block"},
        {KQuery(), "query", "query"},
        {KData(), "kdata", "kdata"},
        {PriceList{1.0}, "PriceList", "price_list"},
        {DatetimeList{}, "DatetimeList", "date_list"},
        {1.5f, "Unknown", "Unknown"},
        {std::vector<int>{1}, "Unknown", "Unknown"},
    };
    for (const Case& c : cases) {
        // Constructing a record from a name and a boost::any fills its type tag and value text.
        const ParamItemRecord record("x", c.value);
        EXPECT_EQ(record.type, c.type) << c.value.type().name();
        EXPECT_EQ(record.value, c.text) << c.value.type().name();
    }

    // Doubles come back bit for bit, the special values as the same special values.
    for (const double d : {0.1, 1.0 / 3.0, -1e-310, 1e300, -0.0}) {
        Parameter p;
        p.set<double>("d", d);
        const double back = held<double>(paramFromText(toText(p)), "d");
        EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << d;
    }
    // NaN is never equal to itself, so for NaNs only NaN-ness and the sign are compared;
    // infinities are also compared by value.
    for (const double d : {std::nan(""), -std::nan(""), double(INFINITY), -double(INFINITY)}) {
        Parameter p;
        p.set<double>("d", d);
        const double back = held<double>(paramFromText(toText(p)), "d");
        EXPECT_EQ(std::isnan(back), std::isnan(d));
        EXPECT_EQ(std::signbit(back), std::signbit(d));
        if (!std::isnan(d)) {
            EXPECT_EQ(back, d);
        }
    }
}

// "b" must load as an empty Block even though it follows a Block with data, so no state from one
// record passes to the next.
TEST_F(ParameterArchiveTest, EachRecordStartsFromDefaultsAndTheTargetIsNeverCleared) {
    Parameter p;
    p.set<Block>("a", Block("CAT", "NAME"));
    p.set<Block>("b", Block());
    const Parameter loaded = paramFromText(toText(p));
    EXPECT_TRUE(held<Block>(loaded, "a").hasData());
    EXPECT_FALSE(held<Block>(loaded, "b").hasData());  // nothing of "a" passes to "b"

    Parameter target;
    target.set<std::string>("keep", "kept");
    target.set<int>("a", 1);
    // The target keeps "keep", which the archive lacks, while its int "a" is replaced with the
    // Block from the archive.
    fromText(toText(p), target);
    EXPECT_EQ(held<std::string>(target, "keep"), "kept");
    EXPECT_TRUE(held<Block>(target, "a").hasData());  // replaced, with the archive's type
}

TEST_F(ParameterArchiveTest, UnknownTagIsReportedAndSkipped) {
    Parameter p;
    p.set<bool>("a", true);
    p.set<int>("b", 2);
    p.set<int>("c", 3);
    std::string text = toText(p);
    const size_t at = text.find("1 b 5 int64");
    ASSERT_NE(at, std::string::npos);
    // "float" is as long as "int64", so the length prefix 5 stays right and only the tag becomes
    // unknown.
    text.replace(at, 11, "1 b 5 float");

    ::testing::internal::CaptureStdout();
    const Parameter loaded = paramFromText(text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unknown type! [Parameter::load]\n");
    EXPECT_FALSE(loaded.have("b"));
    EXPECT_TRUE(loaded.have("a"));
    EXPECT_EQ(held<int64_t>(loaded, "c"), 3);  // loading goes on after the skipped record
}

// The name "z" sorts after "a", so "a" is loaded before the bad record throws. Each bad text
// carries a matching length prefix, so the archive tokens stay aligned and only the value parser
// fails; "0 " is an empty text, and 9223372036854775808 is one past INT64_MAX.
TEST_F(ParameterArchiveTest, ValueTextThatDoesNotParseStopsTheLoad) {
    struct Case {
        const char* type;
        std::string good;
        std::string bad;
    };
    // Tags and a text each of their parsers refuses (an empty text included).
    const std::vector<Case> cases = {
        {"bool", "1 1", "1 2"},   {"bool", "1 1", "0 "},    {"int64", "1 7", "2 7x"},
        {"int64", "1 7", "0 "},   {"int64", "1 7", "3 1,2"}, {"int64", "1 7", "19 9223372036854775808"},
        {"double", "1 7", "3 abc"}, {"double", "1 7", "0 "},
    };
    for (const Case& c : cases) {
        Parameter p;
        p.set<int>("a", 1);
        if (std::string(c.type) == "bool") {
            p.set<bool>("z", true);
        } else if (std::string(c.type) == "int64") {
            p.set<int>("z", 7);
        } else {
            p.set<double>("z", 7.0);
        }
        std::string text = toText(p);
        // Matches the record layout seen above: name length, name, tag length, tag, then the
        // length-prefixed value text.
        const std::string token = std::string("1 z ") + std::to_string(std::strlen(c.type)) + " " + c.type + " " + c.good;
        const size_t at = text.find(token);
        ASSERT_NE(at, std::string::npos) << token << " in " << text;
        text.replace(at, token.size(),
                     std::string("1 z ") + std::to_string(std::strlen(c.type)) + " " + c.type + " " + c.bad);
        Parameter target;
        EXPECT_THROW(fromText(text, target), boost::bad_lexical_cast) << c.type << " " << c.bad;
        EXPECT_TRUE(target.have("a")) << "entries before the bad one stay";
        EXPECT_FALSE(target.have("z"));
    }

    // What the integer texts accept: the classic-locale form of lexical_cast.
    for (const auto& [text, value] : std::vector<std::pair<std::string, int64_t>>{
             {"+5", 5}, {"-5", -5}, {"0", 0}, {"9223372036854775807", INT64_MAX}}) {
        EXPECT_EQ(archive_detail::parseInteger(text), value) << text;
    }
    // A doubled or lone sign, surrounding spaces and hex notation are each refused.
    for (const char* bad : {"+-5", "+", "-", " 5", "5 ", "0x10"}) {
        EXPECT_THROW(archive_detail::parseInteger(bad), boost::bad_lexical_cast) << bad;
    }
}

// A global locale that groups digits by three, as many named locales do.
struct GroupingNumpunct : std::numpunct<char> {
    // With grouping "\3", a stream using this locale puts a comma before each group of three
    // digits counted from the right, so 1234567 prints as 1,234,567.
    char do_thousands_sep() const override {
        return ',';
    }
    std::string do_grouping() const override {
        return "\3";
    }
};

TEST_F(ParameterArchiveTest, IntegerTextsIgnoreTheGlobalLocale) {
    // std::locale::global returns the locale it replaces; it is restored once writing is done.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingNumpunct));
    ASSERT_EQ(boost::lexical_cast<std::string>(1234567), "1,234,567");  // the fault this guards against

    Parameter p;
    p.set<int>("i", 1234567);
    p.set<int64_t>("j", -9000000000LL);
    // Record texts keep plain digits although the global locale groups them.
    EXPECT_EQ(ParamItemRecord("i", p.m_params["i"]).value, "1234567");
    EXPECT_EQ(ParamItemRecord("j", p.m_params["j"]).value, "-9000000000");

    // The archive's own tokens follow the stream's locale, which the caller chooses.
    std::ostringstream os;
    // Without this the archive's own length tokens would take on the grouping.
    os.imbue(std::locale::classic());
    {
        boost::archive::text_oarchive oa(os);
        oa << p;
    }
    // Restored before loading, so the streams in paramFromText use the previous global locale.
    std::locale::global(previous);

    // The length prefix 7 shows the text was written without separators.
    EXPECT_NE(os.str().find("1 i 5 int64 7 1234567 "), std::string::npos) << os.str();
    const Parameter loaded = paramFromText(os.str());
    EXPECT_EQ(held<int64_t>(loaded, "i"), 1234567);
    EXPECT_EQ(held<int64_t>(loaded, "j"), -9000000000LL);
}

TEST_F(ParameterArchiveTest, RefusesNewerClassVersions) {
    using boost::archive::archive_exception;
    Parameter p;
    p.set<int>("n", 5);
    const std::string text = toText(p);
    // Checks the class-info layout that the replacements below rely on, so a layout change fails
    // here and not with an odd error.
    ASSERT_EQ(text.substr(kHeader.size(), 8), "0 0 1 0 ");

    std::string newerSet = text;
    // Replaces the set's version with 1 and the record's version, six characters further, with 2;
    // loading either must be refused.
    newerSet.replace(kHeader.size(), 3, "0 1");
    std::string newerRecord = text;
    newerRecord.replace(kHeader.size() + 6, 3, "0 2");
    for (const auto& [typeName, crafted] :
         std::vector<std::pair<std::string, std::string>>{{"zel::Parameter", newerSet}, {"zel::ParamItemRecord", newerRecord}}) {
        Parameter target;
        try {
            fromText(crafted, target);
            // Reached only if loading the crafted text did not throw.
            ADD_FAILURE() << typeName;
        } catch (const archive_exception& e) {
            EXPECT_EQ(e.code, archive_exception::unsupported_class_version) << typeName;
            // The message must name the refused class, so each crafted text is checked against its
            // own class.
            EXPECT_NE(std::string(e.what()).find(typeName), std::string::npos) << e.what();
        }
        // The version is checked before any record is stored, so the target stays empty.
        EXPECT_TRUE(target.empty());
    }
}

}  // namespace
