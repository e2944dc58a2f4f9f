// The golden archives of plugin_augmenta/test/data are what this build writes for a tree of
// the framework classes in each archive kind; the tests through libaugmenta.so load them and
// write them again. ZEL_WRITE_GOLDEN=1 rewrites them after a deliberate change of the format.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "plugin_augmenta/src/IndicatorAggImp.h"
#include "plugin_augmenta/src/imp/IAggMean.h"
#include "plugin_augmenta/src/imp/IFixedStartDate.h"
#include "plugin_augmenta/src/imp/IGroupSum.h"
#include "plugin_augmenta/src/imp/IRank.h"
#include "plugin_augmenta/src/imp/IWithKType.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/test/ArchiveTestSupport.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

const char* goldenName(ArchiveKind kind) {
    return kind == ArchiveKind::Text  ? "framework_tree.txt"
           : kind == ArchiveKind::Xml ? "framework_tree.xml"
                                      : "framework_tree.bin";
}

/// AGG_MEAN (unit 2) of WITHKTYPE of the aggregation base of GROUP_SUM of CLOSE, calculated on
/// two day bars of a stock with three minute bars a day. Built and calculated in place, without
/// copies: the base class has no clone of its own.
Indicator frameworkTree() {
    Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "600000"));
    DatetimeList minutes;
    for (const Datetime& d : {Datetime(2024, 3, 4), Datetime(2024, 3, 5)}) {
        for (int m : {9 * 60 + 31, 9 * 60 + 32, 15 * 60}) {
            minutes.push_back(d + Minutes(m));
        }
    }
    addMinuteBars(stock, minutes, [](size_t i) { return 10.0 + 0.25 * static_cast<double>(i); });
    stock.setKRecordList(KQuery::DAY, {KRecord(Datetime(2024, 3, 4), 10, 11, 9, 10.5, 100, 10),
                                       KRecord(Datetime(2024, 3, 5), 11, 12, 10, 11.25, 100, 10)});
    auto groupSum = std::make_shared<IGroupSum>(CLOSE());
    auto base = std::make_shared<IndicatorAggImp>("AGG_BASE", Indicator(groupSum));
    auto withKType = std::make_shared<IWithKType>(Indicator(base), true, "min");
    auto mean = std::make_shared<IAggMean>(Indicator(withKType));
    mean->setParam<int>("unit", 2);
    mean->setContext(stock.getKData(KQuery(0, Null<int64_t>(), KQuery::DAY)));
    return Indicator(mean);
}

TEST(ArchiveGolden, TheFrameworkTreeIsWrittenAsStored) {
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();
    const Indicator tree = frameworkTree();
    const bool write = std::getenv("ZEL_WRITE_GOLDEN") != nullptr;
    for (ArchiveKind kind : kArchiveKinds) {
        const std::string path = sourceDir() + "/plugin_augmenta/test/data/" + goldenName(kind);
        const std::string bytes = saveArchive(kind, tree);
        if (write) {
            std::ofstream(path, std::ios::binary) << bytes;
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        EXPECT_EQ(bytes, std::string(std::istreambuf_iterator<char>(in), {})) << goldenName(kind);
    }
}

}  // namespace
}  // namespace zel::testing
