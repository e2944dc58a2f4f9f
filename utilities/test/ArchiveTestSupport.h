#pragma once
// Shared by the archive tests: the golden fixture texts and a small market whose stocks
// archives can name.

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/nvp.hpp>

#include <fstream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/IndicatorImp.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::testing {

inline std::string readFixture(const std::string& name) {
    std::ifstream in(sourceDir() + "/utilities/test/data/archive/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

/// Three stocks with day bars (five, two and none), removed again after each test.
class ArchiveMarketTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::addStandardMarkets();
        m_a = addStock("SH", "600000", {10, 11, 12, 13, 14});
        m_b = addStock("SH", "600004", {20, 21});
        m_c = addStock("SZ", "000001", {});
    }

    static Stock addStock(const std::string& market, const std::string& code, const std::vector<double>& closes) {
        Stock s = StockManager::instance().addStock(standin::makeStockInfo(market, code, code));
        KRecordList records;
        for (size_t i = 0; i < closes.size(); ++i) {
            records.emplace_back(Datetime(2024, 1, static_cast<long>(i) + 1), closes[i], closes[i], closes[i],
                                 closes[i], closes[i] * 100, closes[i] * 10);
        }
        s.setKRecordList(KQuery::DAY, records);
        return s;
    }

    standin::ScopedMarketReset m_reset;
    Stock m_a, m_b, m_c;
};

enum class ArchiveKind { Text, Xml, Binary };
inline constexpr ArchiveKind kArchiveKinds[] = {ArchiveKind::Text, ArchiveKind::Xml, ArchiveKind::Binary};

/// One value as the root "value" of an archive of the given kind, on a classic-locale stream.
template <typename T>
std::string saveArchive(ArchiveKind kind, const T& value) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    if (kind == ArchiveKind::Text) {
        boost::archive::text_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    } else if (kind == ArchiveKind::Xml) {
        boost::archive::xml_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    } else {
        boost::archive::binary_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    }
    return os.str();
}

/// Loads the root "value" of an archive of the given kind into `value`, as it is.
template <typename T>
void loadArchiveInto(ArchiveKind kind, const std::string& bytes, T& value) {
    std::istringstream is(bytes);
    is.imbue(std::locale::classic());
    if (kind == ArchiveKind::Text) {
        boost::archive::text_iarchive ia(is);
        ia >> boost::serialization::make_nvp("value", value);
    } else if (kind == ArchiveKind::Xml) {
        boost::archive::xml_iarchive ia(is);
        ia >> boost::serialization::make_nvp("value", value);
    } else {
        boost::archive::binary_iarchive ia(is);
        ia >> boost::serialization::make_nvp("value", value);
    }
}

template <typename T>
T loadArchive(ArchiveKind kind, const std::string& bytes) {
    T value;
    loadArchiveInto(kind, bytes, value);
    return value;
}

inline const char* kindName(ArchiveKind kind) {
    return kind == ArchiveKind::Text ? "text" : kind == ArchiveKind::Xml ? "xml" : "binary";
}

/// `bytes` with the first `from` replaced by `to` (a test failure when there is none).
inline std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
    const size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        bytes.replace(at, from.size(), to);
    }
    return bytes;
}

/// `load` fails with the archive exception `code`, whose text names `typeName` when given.
template <class Load>
void expectArchiveError(boost::archive::archive_exception::exception_code code, Load&& load,
                        const std::string& typeName = "") {
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, code) << e.what();
        if (!typeName.empty()) {
            EXPECT_NE(std::string(e.what()).find(typeName), std::string::npos) << e.what();
        }
    }
}

/// A plain implementation with the given result sets, calculated by hand.
inline std::shared_ptr<IndicatorImp> plainImp(const std::vector<std::vector<double>>& results) {
    auto imp = std::make_shared<IndicatorImp>("PLAIN", results.size());
    imp->_readyBuffer(results.empty() ? 0 : results[0].size(), results.size());
    for (size_t r = 0; r < results.size(); ++r) {
        for (size_t i = 0; i < results[r].size(); ++i) {
            imp->_set(results[r][i], i, r);
        }
    }
    imp->m_need_calculate = false;
    return imp;
}

}  // namespace zel::testing
