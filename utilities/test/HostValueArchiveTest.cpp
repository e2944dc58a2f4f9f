// Text archives of date-times, stocks, blocks, queries, K data and their lists: the exact
// tokens, round trips, and what a load does with data this process does not hold.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include "testing/TestEnv.h"
#include "utilities/test/ArchiveTestSupport.h"
#include "utilities/serialization/HostValueSerialization.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace {

using namespace zel;

const std::string kHeader = "22 serialization::archive 18 ";

template <class T>
std::string toText(const T& value) {
    std::ostringstream os;
    {
        boost::archive::text_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    }
    return os.str();
}

template <class T>
void fromText(const std::string& text, T& value) {
    std::istringstream is(text);
    boost::archive::text_iarchive ia(is);
    ia >> boost::serialization::make_nvp("value", value);
}

template <class T>
T fromText(const std::string& text) {
    T value;
    fromText(text, value);
    return value;
}

using zel::testing::readFixture;

class HostValueArchiveTest : public zel::testing::ArchiveMarketTest {};

TEST_F(HostValueArchiveTest, WritesTheExactTokensOfEachValueKind) {
    struct Case {
        const char* what;
        std::function<std::string()> save;
        std::string body;  // after the header
    };
    const std::vector<Case> cases = {
        {"date-time as its text", [] { return toText(Datetime(2024, 1, 2, 9, 30)); }, "0 0 19 2024-01-02 09:30:00\n"},
        {"null date-time as its text", [] { return toText(Datetime()); }, "0 0 4 null\n"},
        {"stock as its market code only", [this] { return toText(m_a); }, "0 0 8 SH600000\n"},
        {"null stock as the empty code", [] { return toText(Stock()); }, "0 0 0 \n"},
        {"open index query keeps the largest end",
         [] { return toText(KQuery()); },
         "0 0 5 INDEX 3 DAY 10 NO_RECOVER 0 9223372036854775807\n"},
        {"index query with negative bounds", [] { return toText(KQuery(-5, -1, KQuery::MIN5)); },
         "0 0 5 INDEX 4 MIN5 10 NO_RECOVER -5 -1\n"},
        {"date query as two YYYYMMDDhhmm numbers, null end as the null number",
         [] { return toText(KQuery(Datetime(2024, 1, 2, 9, 30), Datetime(), KQuery::MIN5, KQuery::FORWARD)); },
         "0 0 4 DATE 4 MIN5 7 FORWARD 202401020930 18446744073709551615\n"},
        {"other query type: the three names alone", [] { return toText(KQuery(KQuery::INVALID)); },
         "0 0 7 INVALID 3 DAY 10 NO_RECOVER\n"},
        {"block without data: two empty strings and an empty list", [] { return toText(Block()); },
         "0 0 0  0  0 0 0 0\n"},
        {"K data: stock then query, no records", [this] { return toText(m_a.getKData(KQuery(1, 3))); },
         "0 0 0 0 8 SH600000 0 0 5 INDEX 3 DAY 10 NO_RECOVER 1 3\n"},
        {"void K data: the null stock and the default query", [] { return toText(KData()); },
         "0 0 0 0 0  0 0 5 INDEX 3 DAY 10 NO_RECOVER 0 9223372036854775807\n"},
        {"price list: no class information, 17 digits after the point",
         [] { return toText(PriceList{0.1, -2.5}); },
         "2 0 1.00000000000000006e-01 -2.50000000000000000e+00\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.save(), kHeader + c.body) << c.what;
    }
}

TEST_F(HostValueArchiveTest, GoldenBlockLoadsAndIsWrittenAgainByteForByte) {
    // Class information of the block (0 0), category, name, class information of the stock
    // list (0 0), count 3, item version 0, class information of the stock before the first
    // member only.
    const std::string golden = readFixture("block_three_members.txt");
    ASSERT_EQ(golden, kHeader + "0 0 5 SH_BK 4 TEST 0 0 3 0 0 0 8 SH600000 8 SZ000001 8 SH600004\n");

    const Block block = fromText<Block>(golden);
    ASSERT_TRUE(block.hasData());
    EXPECT_EQ(block.category(), "SH_BK");
    EXPECT_EQ(block.name(), "TEST");
    EXPECT_EQ(block.getStockList(), (StockList{m_a, m_c, m_b}));
    EXPECT_EQ(toText(block), golden);
}

TEST_F(HostValueArchiveTest, ValuesRoundTrip) {
    const Datetime micro(2024, 2, 29, 23, 59, 58, 1, 2);
    EXPECT_EQ(fromText<Datetime>(toText(micro)), micro);
    EXPECT_TRUE(fromText<Datetime>(toText(Datetime())).isNull());

    EXPECT_EQ(fromText<Stock>(toText(m_b)), m_b);
    EXPECT_TRUE(fromText<Stock>(toText(Stock())).isNull());

    const std::vector<KQuery> queries = {
        KQuery(),
        KQuery(2, 4, KQuery::WEEK, KQuery::BACKWARD),
        KQuery(Datetime(2024, 1, 2), Datetime(2024, 3, 1, 15, 0), KQuery::MIN15),
        KQuery(Datetime(2024, 1, 2)),
    };
    for (const KQuery& q : queries) {
        EXPECT_EQ(fromText<KQuery>(toText(q)), q) << q;
    }

    const KData kdata = m_a.getKData(KQuery(1, 4));
    const KData loaded = fromText<KData>(toText(kdata));
    EXPECT_EQ(loaded, kdata);
    ASSERT_EQ(loaded.size(), 3u);  // the records are fetched again from the stock
    EXPECT_EQ(loaded[0].close, 11.0);

    const StockList stocks = {m_c, m_a, Stock()};
    EXPECT_EQ(fromText<StockList>(toText(stocks)), stocks);
    const DatetimeList dates = {Datetime(2024, 1, 2), Datetime()};
    EXPECT_EQ(fromText<DatetimeList>(toText(dates)), dates);
}

TEST_F(HostValueArchiveTest, PriceListWithNanAndInfinitiesLoadsBack) {
    // The stream writes these as nan, -nan, inf and -inf and cannot read them itself: a
    // stored price list holding one would make the whole archive unreadable.
    const PriceList prices = {1.5, std::nan(""), -std::nan(""), INFINITY, -INFINITY, 1e-300, -0.0};
    const std::string text = toText(prices);
    EXPECT_EQ(text, kHeader + "7 0 1.50000000000000000e+00 nan -nan inf -inf 1.00000000000000003e-300 "
                              "-0.00000000000000000e+00\n");
    const PriceList loaded = fromText<PriceList>(text);
    ASSERT_EQ(loaded.size(), prices.size());
    EXPECT_EQ(loaded[0], 1.5);
    EXPECT_TRUE(std::isnan(loaded[1]) && !std::signbit(loaded[1]));
    EXPECT_TRUE(std::isnan(loaded[2]) && std::signbit(loaded[2]));
    EXPECT_EQ(loaded[3], INFINITY);
    EXPECT_EQ(loaded[4], -INFINITY);
    EXPECT_EQ(loaded[5], 1e-300);
    EXPECT_TRUE(loaded[6] == 0.0 && std::signbit(loaded[6]));
    EXPECT_EQ(toText(loaded), text);

    // Only those words: anything else still fails as the stream would.
    for (const char* bad : {"nanx", "NaN", "+inf", "infinity", "1.5x"}) {
        PriceList target;
        try {
            fromText(kHeader + "1 0 " + bad + "\n", target);
            ADD_FAILURE() << bad;
        } catch (const boost::archive::archive_exception& e) {
            EXPECT_EQ(e.code, boost::archive::archive_exception::input_stream_error) << bad;
        }
    }
}

TEST_F(HostValueArchiveTest, BlockLoadFollowsTheHasDataRule) {
    // Stored without data: the target is left as it was, data and members included.
    Block target("CAT", "KEEP");
    target.add(m_b);
    fromText(toText(Block()), target);
    EXPECT_EQ(target.name(), "KEEP");
    EXPECT_EQ(target.size(), 1u);
    EXPECT_FALSE(fromText<Block>(toText(Block())).hasData());

    // Empty names but one member: the block gets data and that member.
    const Block anonymous = fromText<Block>(kHeader + "0 0 0  0  0 0 1 0 0 0 8 SH600004\n");
    ASSERT_TRUE(anonymous.hasData());
    EXPECT_EQ(anonymous.getStockList(), StockList{m_b});

    // Names replaced, earlier members kept, new ones added in list order.
    Block named("OLD", "OLD");
    named.add(m_c);
    fromText(readFixture("block_three_members.txt"), named);
    EXPECT_EQ(named.category(), "SH_BK");
    EXPECT_EQ(named.getStockList(), (StockList{m_c, m_a, m_b}));

    // A member this process does not hold reaches Block::add as a null stock.
    const Block partial = fromText<Block>(kHeader + "0 0 1 X 1 Y 0 0 2 0 0 0 8 SH999999 8 SH600000\n");
    ASSERT_TRUE(partial.hasData());
    EXPECT_EQ(partial.getStockList(), StockList{m_a});
}

TEST_F(HostValueArchiveTest, QueryAndKDataLoadEdgeCases) {
    // Another query type reads no bounds and leaves the target untouched.
    KQuery target(3, 7, KQuery::MIN);
    fromText(toText(KQuery(KQuery::INVALID)), target);
    EXPECT_EQ(target, KQuery(3, 7, KQuery::MIN));

    // The K-type name of an index query is upper-cased.
    EXPECT_EQ(fromText<KQuery>(kHeader + "0 0 5 INDEX 4 min5 10 NO_RECOVER 0 9\n"), KQuery(0, 9, KQuery::MIN5));

    // A stock that is not held makes the K data empty, whatever the query says.
    const KData unknown = fromText<KData>(kHeader + "0 0 0 0 8 SZ999999 0 0 5 INDEX 3 DAY 10 NO_RECOVER 0 3\n");
    EXPECT_EQ(unknown, KData());
    EXPECT_TRUE(fromText<KData>(toText(KData())).empty());
}

TEST_F(HostValueArchiveTest, RefusesNewerClassVersionsAndBadTokens) {
    using boost::archive::archive_exception;
    struct Case {
        const char* type;
        std::string text;
        std::function<void(const std::string&)> load;
    };
    auto newer = [](const std::string& text) {
        // The first class information after the header: tracking 0, version 0 -> 1.
        std::string out = text;
        out.replace(kHeader.size(), 3, "0 1");
        return out;
    };
    const std::vector<Case> cases = {
        {"zel::Datetime", newer(toText(Datetime())), [](const std::string& t) { fromText<Datetime>(t); }},
        {"zel::Stock", newer(toText(m_a)), [](const std::string& t) { fromText<Stock>(t); }},
        {"zel::Block", newer(readFixture("block_three_members.txt")), [](const std::string& t) { fromText<Block>(t); }},
        {"zel::KQuery", newer(toText(KQuery())), [](const std::string& t) { fromText<KQuery>(t); }},
        {"zel::KData", newer(toText(KData())), [](const std::string& t) { fromText<KData>(t); }},
    };
    for (const Case& c : cases) {
        try {
            c.load(c.text);
            ADD_FAILURE() << c.type;
        } catch (const archive_exception& e) {
            EXPECT_EQ(e.code, archive_exception::unsupported_class_version) << c.type;
            EXPECT_NE(std::string(e.what()).find(c.type), std::string::npos) << e.what();
        }
    }

    // A bound that is not a number stops the load with the input-stream error.
    try {
        fromText<KQuery>(kHeader + "0 0 5 INDEX 3 DAY 10 NO_RECOVER x 3\n");
        ADD_FAILURE();
    } catch (const archive_exception& e) {
        EXPECT_EQ(e.code, archive_exception::input_stream_error);
    }
}

}  // namespace
