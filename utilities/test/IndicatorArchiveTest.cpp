// Text archives of indicators: the dynamic class by export key, shared nodes written once,
// result buffers as item texts, and a calculated tree that computes the same after loading.
// The host's indicator classes are registered by libzelmar.so itself.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include "testing/TestEnv.h"
#include "utilities/test/ArchiveTestSupport.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/indicator/imp/IAdd.h"
#include "zelmar/indicator/imp/IMa.h"
#include "zelmar/indicator/imp/IPriceList.h"
#include "zelmar/standin/Fixtures.h"

namespace {

using namespace zel;
using boost::archive::archive_exception;

const std::string kHeader = "22 serialization::archive 18 ";

std::string toText(const Indicator& value) {
    std::ostringstream os;
    {
        boost::archive::text_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    }
    return os.str();
}

Indicator fromText(const std::string& text) {
    std::istringstream is(text);
    boost::archive::text_iarchive ia(is);
    Indicator value;
    ia >> boost::serialization::make_nvp("value", value);
    return value;
}

using zel::testing::plainImp;
using zel::testing::readFixture;

void expectSameValues(const Indicator& actual, const Indicator& expected) {
    ASSERT_EQ(actual.getResultNumber(), expected.getResultNumber());
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t r = 0; r < expected.getResultNumber(); ++r) {
        for (size_t i = 0; i < expected.size(); ++i) {
            const double a = actual.get(i, r);
            const double e = expected.get(i, r);
            if (std::isnan(e)) {
                EXPECT_TRUE(std::isnan(a)) << "result " << r << " at " << i;
            } else {
                EXPECT_NEAR(a, e, 5e-7) << "result " << r << " at " << i;  // six decimals are stored
            }
        }
    }
}

class IndicatorArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::addStandardMarkets();
        m_stock = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "600000"));
        KRecordList records;
        const std::vector<double> closes = {10, 11.5, 12, 9.25, 14, 15.125, 13, 16};
        for (size_t i = 0; i < closes.size(); ++i) {
            records.emplace_back(Datetime(2024, 1, static_cast<long>(i) + 1), closes[i] - 1, closes[i] + 1,
                                 closes[i] - 2, closes[i], closes[i] * 100, closes[i] * 10);
        }
        m_stock.setKRecordList(KQuery::DAY, records);
    }

    standin::ScopedMarketReset m_reset;
    Stock m_stock;
};

TEST_F(IndicatorArchiveTest, GoldenTreeWithASharedNodeLoadsAndIsWrittenAgainByteForByte) {
    // An ADD whose two operands are one price-list node, which is written once: the second
    // pointer is only its class id and a reference to the node's object id. The ADD holds two
    // result sets of three values; the node's values exercise every item text.
    const std::string golden = readFixture("indicator_shared_node.txt");
    EXPECT_NE(golden.find(" 8 2 -1 0 0 2 3 8 0.000000 8 1.500000 8 3.000000 3 9 -0.000000 9 -0.666667 9 -1.333333\n"),
              std::string::npos);
    EXPECT_NE(golden.find(" 1 6 10 123.456789 8 0.000000 3 nan 3 nan 4 +inf 4 -inf "), std::string::npos);

    const Indicator loaded = fromText(golden);
    const auto& root = loaded.getImp();
    ASSERT_TRUE(root);
    EXPECT_EQ(typeid(*root), typeid(IAdd));
    EXPECT_EQ(root->name(), "ADD");
    ASSERT_TRUE(root->m_left);
    EXPECT_EQ(root->m_left, root->m_right);  // one object, one owner
    EXPECT_EQ(typeid(*root->m_left), typeid(IPriceList));
    EXPECT_FALSE(root->m_three);

    ASSERT_EQ(root->getResultNumber(), 2u);
    ASSERT_EQ(root->size(), 3u);
    EXPECT_EQ(root->get(1, 0), 1.5);
    EXPECT_EQ(root->get(1, 1), -0.666667);

    const IndicatorImp& leaf = *root->m_left;
    ASSERT_EQ(leaf.size(), 6u);
    EXPECT_EQ(leaf.get(0), 123.456789);  // digits beyond the sixth decimal are not stored
    EXPECT_EQ(leaf.get(1), 0.0);         // 0.0000001 is stored as zero
    EXPECT_TRUE(std::isnan(leaf.get(2)));
    EXPECT_TRUE(std::isnan(leaf.get(3)) && !std::signbit(leaf.get(3)));  // a NaN loads without sign
    EXPECT_EQ(leaf.get(4), INFINITY);
    EXPECT_EQ(leaf.get(5), -INFINITY);
    const PriceList data = leaf.getParam<PriceList>("data");  // the parameter keeps full precision
    EXPECT_EQ(data[0], 123.4567891);
    EXPECT_TRUE(std::isnan(data[3]) && std::signbit(data[3]));

    EXPECT_EQ(toText(loaded), golden);
}

TEST_F(IndicatorArchiveTest, NullAndUncalculatedImplementations) {
    EXPECT_EQ(toText(Indicator()), kHeader + "0 0 0 1 -1\n");
    EXPECT_FALSE(fromText(toText(Indicator())).getImp());

    // Never calculated: act_result_num 0 and no buffer; it loads without result buffers.
    const Indicator ma = MA(3);
    ASSERT_EQ(ma.size(), 0u);
    const std::string text = toText(ma);
    EXPECT_EQ(text.substr(text.size() - 19), "-1 -1 -1 0 0 0 0 0\n");
    const Indicator loaded = fromText(text);
    EXPECT_EQ(typeid(*loaded.getImp()), typeid(IMa));
    EXPECT_EQ(loaded.size(), 0u);
    EXPECT_EQ(loaded.getResultNumber(), 0u);
    EXPECT_EQ(loaded.getParam<int>("n"), 3);

    // A plain implementation needs no export key: it is written by its static type.
    const Indicator plain(plainImp({{1.0, 2.0}}));
    const std::string plainText = toText(plain);
    EXPECT_EQ(plainText.substr(kHeader.size(), 18), "0 0 0 1 2 1 0\n0 5 ");
    const Indicator plainBack = fromText(plainText);
    EXPECT_EQ(typeid(*plainBack.getImp()), typeid(IndicatorImp));
    expectSameValues(plainBack, plain);
}

TEST_F(IndicatorArchiveTest, DefaultConstructedLoadKeepsConstructorParameters) {
    auto ma = std::make_shared<IMa>();
    ma->m_params.m_params.clear();  // an archive that names no parameter
    const Indicator loaded = fromText(toText(Indicator(ma)));
    EXPECT_EQ(loaded.getParam<int>("n"), 5);
}

TEST_F(IndicatorArchiveTest, CalculatedTreeRoundTripsAndComputesTheSameAfterLoading) {
    const KData k = m_stock.getKData(KQuery(0, 6));
    const Indicator formula = MA(3)(CLOSE()) + CUMSUM()(CLOSE());
    const Indicator computed = formula(k);
    computed.getImp()->setIndParam("ref", CLOSE());  // an indicator-valued parameter
    ASSERT_EQ(computed.size(), 6u);

    const Indicator loaded = fromText(toText(computed));
    ASSERT_TRUE(loaded.getImp());
    EXPECT_EQ(loaded.formula(), computed.formula());
    EXPECT_EQ(loaded.getContext(), k);
    EXPECT_EQ(loaded.getContext().size(), 6u);
    EXPECT_EQ(loaded.discard(), computed.discard());
    EXPECT_TRUE(loaded.getImp()->alike(*computed.getImp()));
    ASSERT_TRUE(loaded.getImp()->haveIndParam("ref"));
    EXPECT_EQ(loaded.getImp()->getIndParam("ref").name(), "CLOSE");
    expectSameValues(loaded, computed);

    // Bound to other K data, the loaded tree computes what the original formula computes.
    const KData longer = m_stock.getKData(KQuery(0, 8));
    const Indicator expected = formula(longer);
    const Indicator again = loaded(longer);
    ASSERT_EQ(again.size(), 8u);
    expectSameValues(again, expected);
}

TEST_F(IndicatorArchiveTest, RefusesDamagedArchives) {
    const std::string text = toText(Indicator(plainImp({{1.0}})));
    ASSERT_EQ(text.substr(text.size() - 16), " 1 1 8 1.000000\n");

    struct Case {
        const char* what;
        std::string from;
        std::string to;
        std::function<void(const std::string&)> check;
    };
    auto archiveError = [](archive_exception::exception_code code) {
        return [code](const std::string& crafted) {
            try {
                fromText(crafted);
                ADD_FAILURE() << crafted;
            } catch (const archive_exception& e) {
                EXPECT_EQ(e.code, code) << e.what();
            }
        };
    };
    const std::vector<Case> cases = {
        // More result buffers than an implementation holds: refused, never written past them.
        {"act_result_num above six", " 1 1 8 1.000000\n", " 7 1 8 1.000000\n",
         archiveError(archive_exception::array_size_too_short)},
        {"an item that is no number", "8 1.000000\n", "3 abc\n",
         [](const std::string& t) { EXPECT_THROW(fromText(t), std::invalid_argument); }},
        {"an item beyond the double range", "8 1.000000\n", "5 1e999\n",
         [](const std::string& t) { EXPECT_THROW(fromText(t), std::out_of_range); }},
        {"an implementation of a newer class version", "0 0 0 1 2 1 0\n", "0 0 0 1 2 1 1\n",
         archiveError(archive_exception::unsupported_class_version)},
        {"an indicator of a newer class version", "18 0 0 0 1", "18 0 1 0 1",
         archiveError(archive_exception::unsupported_class_version)},
        {"a count that is no token", "0 5 PLAIN 0 0 0 ", "0 5 PLAIN 0 0 x ",
         archiveError(archive_exception::input_stream_error)},
    };
    for (const Case& c : cases) {
        std::string crafted = text;
        const size_t at = crafted.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what << ": " << text;
        crafted.replace(at, c.from.size(), c.to);
        SCOPED_TRACE(c.what);
        c.check(crafted);
    }

    // An export key this process has not registered.
    std::string unknownKey = readFixture("indicator_shared_node.txt");
    unknownKey.replace(unknownKey.find("9 zel::IAdd"), 11, "9 zel::IXyz");
    archiveError(archive_exception::unregistered_class)(unknownKey);
}

// The library pads a string cut short by the end of the stream with NUL bytes and reports
// nothing; the number prefix of such a value must not pass for the stored value.
TEST_F(IndicatorArchiveTest, ArchiveCutInsideItsLastValueIsRefused) {
    const std::string text = toText(Indicator(plainImp({{2.5, 14.696429}})));
    const std::string tail = " 9 14.696429\n";
    ASSERT_EQ(text.substr(text.size() - tail.size()), tail);
    const size_t valueStart = text.size() - tail.size() + 3;
    for (size_t cut = valueStart - 1; cut < text.size() - 1; ++cut) {
        SCOPED_TRACE(text.substr(valueStart, cut - valueStart));
        try {
            fromText(text.substr(0, cut));
            ADD_FAILURE() << "loaded";
        } catch (const archive_exception& e) {
            EXPECT_EQ(e.code, archive_exception::input_stream_error) << e.what();
        }
    }
    EXPECT_EQ(fromText(text.substr(0, text.size() - 1)).get(1), 14.696429) << "only the line end is missing";
}

TEST_F(IndicatorArchiveTest, ARefusedArchiveReleasesWhatItHadLoaded) {
    // The sum is refused after both of its operands were loaded: once at its buffer count, once
    // at an item after its buffers were made.
    const std::string text = toText(Indicator(plainImp({{1.0}})) + Indicator(plainImp({{2.0}})));
    std::vector<std::string> crafted;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{" 1 1 8 3.000000\n", " 7 1 8 3.000000\n"}, {"8 3.000000\n", "3 abc\n"}}) {
        std::string t = text;
        const size_t at = t.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        t.replace(at, from.size(), to);
        crafted.push_back(t);
    }
    auto refuseAll = [&](int rounds) {
        for (int i = 0; i < rounds; i++) {
            for (const auto& t : crafted) {
                EXPECT_ANY_THROW(fromText(t));
            }
        }
    };
    refuseAll(5);  // the archive library's own one-time allocations
    const size_t before = mallinfo2().uordblks;
    refuseAll(500);
    const size_t grown = mallinfo2().uordblks - std::min(before, size_t(mallinfo2().uordblks));
    EXPECT_LT(grown, 64u * 1024) << "bytes still held after 1000 refused loads";
}

// A class the archive library knows nothing about.
class IUnregistered : public IndicatorImp {
public:
    IUnregistered() : IndicatorImp("UNREGISTERED", 1) {}
};

TEST_F(IndicatorArchiveTest, UnregisteredClassCannotBeWritten) {
    try {
        toText(Indicator(std::make_shared<IUnregistered>()));
        ADD_FAILURE();
    } catch (const archive_exception& e) {
        EXPECT_EQ(e.code, archive_exception::unregistered_class);
        EXPECT_NE(std::string(e.what()).find("derived class not registered or exported"), std::string::npos)
            << e.what();
    }
}

}  // namespace
