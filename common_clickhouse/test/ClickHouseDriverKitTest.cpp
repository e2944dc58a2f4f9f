// The drivers' shared pieces without a server: connection parameters from a
// driver's set, typed result columns, and the stored fixed-point scales.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseScales.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;

namespace {

TEST(ChConnectParam, DefaultsAreWrittenBackAndPassed) {
    Parameter own;
    Parameter connect = chConnectParam(own, {"zel_base"});
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"host", "localhost"}, {"usr", "default"}, {"pwd", ""}, {"db", "zel_base"}, {"port", "9000"}}) {
        EXPECT_EQ(own.get<std::string>(key), value) << key;
        if (key != "port") {
            EXPECT_EQ(connect.get<std::string>(key), value) << key;
        }
    }
    EXPECT_EQ(connect.get<int>("port"), 9000);
    EXPECT_FALSE(connect.have("recv_timeout"));

    own.set<std::string>("host", "127.0.0.1");
    own.set<int>("recv_timeout", 1500);
    connect = chConnectParam(own, {"zel_data"});
    EXPECT_EQ(connect.get<std::string>("host"), "127.0.0.1");
    EXPECT_EQ(connect.get<std::string>("db"),
              "zel_base");  // present: the default does not apply
    EXPECT_EQ(connect.get<int>("recv_timeout"), 1500);  // a configured time-out reaches the connection
    EXPECT_FALSE(connect.have("send_timeout"));
    own.set<std::string>("send_timeout", "700");  // a text, as host settings often are
    EXPECT_EQ(chConnectParam(own, {"zel_base"}).get<int>("send_timeout"), 700);
    own.set<std::string>("send_timeout", "soon");
    EXPECT_THROW(chConnectParam(own, {"zel_base"}), boost::bad_lexical_cast);
}

TEST(ChConnectParam, PortTexts) {
    struct Case {
        const char* text;
        ChPortText rule;
        int port;  // 0: throws bad_lexical_cast
    };
    const Case cases[] = {
        {"9001", ChPortText::Unsigned32, 9001}, {"+9000", ChPortText::Unsigned32, 9000},
        {"-1", ChPortText::Unsigned32, -1},  // negated modulo 2^32, stored as int
        {"12a", ChPortText::Unsigned32, 0},     {"", ChPortText::Unsigned32, 0},
        {"+9000", ChPortText::Int32, 9000},     {"-9000", ChPortText::Int32, -9000},
        {"2147483648", ChPortText::Int32, 0},  // out of an int's range
        {"9 000", ChPortText::Int32, 0},        {"", ChPortText::Int32, 0},
    };
    for (const Case& c : cases) {
        Parameter own;
        own.set<std::string>("port", c.text);
        if (c.port == 0) {
            EXPECT_THROW(chConnectParam(own, {"zel_data", c.rule}), boost::bad_lexical_cast) << c.text;
        } else {
            EXPECT_EQ(chConnectParam(own, {"zel_data", c.rule}).get<int>("port"), c.port) << c.text;
        }
    }
    Parameter typed;
    typed.set<int>("port", 9000);  // the port is a text in a driver's set
    EXPECT_THROW(chConnectParam(typed, {"zel_data"}), std::runtime_error);
}

TEST(ChColumn, WrongTypeNamesColumnAndTypes) {
    clickhouse::Block b;
    auto prices = std::make_shared<clickhouse::ColumnUInt32>();
    prices->Append(12345);
    b.AppendColumn("close", prices);
    EXPECT_EQ(column<clickhouse::ColumnUInt32>(b, 0)->At(0), 12345u);
    try {
        column<clickhouse::ColumnUInt64>(b, 0);
        FAIL() << "no error";
    } catch (const zel::exception& e) {
        EXPECT_NE(std::string(e.what()).find("column 0 'close' is UInt32, expected UInt64"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(column<clickhouse::ColumnUInt32>(b, 1), zel::exception);
}

TEST(ChLogFailure, LogsTheOperationsTextAndAnswersFalse) {
    standin::LogCapture log;
    auto text = [](const char* what) { return what ? std::string("Failed op! ") + what : std::string("Failed op! ?"); };
    EXPECT_TRUE(chLogFailure([] {}, text));
    EXPECT_FALSE(chLogFailure([] { throw std::runtime_error("boom"); }, text));
    EXPECT_THROW(chLogFailure([] { throw 7; }, text),
                 int);  // only the any-form takes other exceptions
    EXPECT_FALSE(chLogAnyFailure([] { throw 7; }, text));
    EXPECT_EQ(log.count(spdlog::level::err, "Failed op! boom"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "Failed op! ?"), 1u);
}

// Writing a host value and reading it back gives the value to the column's
// resolution, with halves rounded away from zero; the largest stored values
// survive the double.
TEST(ChScales, StoredHostRoundTrip) {
    using namespace chscale;
    struct PriceCase {
        double host;
        uint32_t stored;
        double back;
    };
    const PriceCase prices[] = {
        {0.0, 0, 0.0},
        {0.1, 100, 0.1},
        {1.005, 1005, 1.005},  // 1004.9999... in binary: rounding, not truncation
        {12.3456, 12346, 12.346},
        {0.0005, 1, 0.001},                       // half away from zero
        {4294967.295, 4294967295u, 4294967.295},  // the largest UInt32
        {-1.0, 4294966296u, 4294966.296},         // cut to 32 bits, as the writers store it
    };
    for (const auto& c : prices) {
        EXPECT_EQ(storedPrice(c.host), c.stored) << c.host;
        EXPECT_DOUBLE_EQ(hostPrice(storedPrice(c.host)), c.back) << c.host;
    }
    struct WideCase {
        double host;
        uint64_t stored;
    };
    const WideCase amounts[] = {
        {0.0, 0}, {0.3, 3000}, {123456789.0001, 1234567890001}, {900719925474.0992, 9007199254740992}};
    for (const auto& c : amounts) {
        EXPECT_EQ(storedAmount(c.host), c.stored) << c.host;
        EXPECT_EQ(storedAmount(hostAmount(c.stored)), c.stored) << c.host;
    }
    const WideCase volumes[] = {{0.0, 0}, {0.7, 700}, {5000.001, 5000001}, {9007199254740.992, 9007199254740992}};
    for (const auto& c : volumes) {
        EXPECT_EQ(storedVolume(c.host), c.stored) << c.host;
        EXPECT_EQ(storedVolume(hostVolume(c.stored)), c.stored) << c.host;
    }
    EXPECT_EQ(storedTickVolume(2.5), 3u);
    EXPECT_EQ(hostTickVolume(storedTickVolume(4294967295.0)), 4294967295.0);
    for (uint32_t s : {0u, 86400u, 1577836800u, 4294967295u}) {
        EXPECT_EQ(storedSeconds(hostDatetime(s)), s);
    }
    EXPECT_EQ(hostDatetime(1577836800), Datetime(202001010000));
}

}  // namespace
