// Key rows of the wide value tables and stored factor sets, against the local server's
// zel_data: seeding from the host's bars, the clean-up against the K-data tables, and sets
// saved, read back with their members' definitions, listed and removed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/test/FactorDriverTestPeer.h"
#include "testing/TestSchema.h"
#include "testing/ZelDataFixture.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

class FactorStoreTest : public ZelDataTest {
protected:
    void SetUp() override {
        ZelDataTest::SetUp();
        standin::addStandardMarkets();
        ClickHouseFactorDriver{1};  // the store's tables
    }
    uint64_t mutations(const std::string& table) {
        return count("SELECT count() FROM system.mutations WHERE database = 'zel_data' AND table = '" + table + "'");
    }
    void exec(const std::string& sql) { conn().execute(clickhouse::Query(sql)); }
    standin::ScopedMarketReset m_reset;
};

// ---- key rows ----

TEST_F(FactorStoreTest, SeedsOnlyAnEmptyTableInBlocksOfAtMost65536Rows) {
    // 40000 + 25537 = 65537 keys: one full block and one of a single row, both in SH's partition.
    addStandInStock("SH", "600000", dayBars("SH", "600000", 40000, 86400));
    addStandInStock("SH", "600001", dayBars("SH", "600001", 25537, 86400));
    StockManager::instance().addStock(standin::makeStockInfo("SH", "600002", "no bars"));
    exec("DROP TABLE zel_data.factor_day");
    ClickHouseFactorDriver driver(1);

    standin::LogCapture log;
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 65537u);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE market = 'SH' AND code = '600001' AND "
                    "toUInt64(date) BETWEEN 86400 AND 86400 * 25537"),
              25537u);
    // Each insert takes one block number: two inserts whatever the merges did since.
    EXPECT_EQ(count("SELECT toUInt64(max(max_block_number) - min(min_block_number) + 1) FROM system.parts WHERE "
                    "database = 'zel_data' AND table = 'factor_day' AND active"),
              2u);
    EXPECT_EQ(log.count(spdlog::level::info, "1|3 SH600000 table initializing"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "3|3 SH600002 table initializing"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "waiting for create factor table ..."), 1u);

    // A table with rows is only counted.
    log.clear();
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 65537u);
    EXPECT_EQ(log.records().size(), 0u);

    // No stock has WEEK bars: nothing to write, nothing to wait for.
    exec("DROP TABLE IF EXISTS zel_data.factor_week");
    driver.fillFactorTableIfEmpty(KQuery::WEEK);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_week"), 0u);
    EXPECT_EQ(log.count(spdlog::level::info, "waiting for create factor table ..."), 0u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    exec("TRUNCATE TABLE zel_data.factor_day");
}

TEST_F(FactorStoreTest, CleanUpKeepsExactlyTheKeysOfEachKDataTable) {
    // DAY: seeded from the host's bars; one bar is gone from day_k since.
    const auto bars = dayBars("SH", "600000", 3);
    addStandInStock("SH", "600000", bars);
    insertBars(conn(), "zel_data.day_k", {bars[0], bars[1]});
    exec("TRUNCATE TABLE zel_data.factor_day");
    ClickHouseFactorDriver driver(1);
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    exec("ALTER TABLE zel_data.factor_day ADD COLUMN F1 Nullable(Float64)");
    exec(
        fmt::format("INSERT INTO zel_data.factor_day (market, code, date, F1) VALUES ('SZ', '600000', {0}, 1), "
                    "('SH', '600001', {0}, 2)",
                    bars[0].date));

    // The other K types: their own K-data table holds date 2 only, day_k holds date 1, so a
    // K type that read day_k instead would keep the wrong row.
    const std::vector<std::string> others = {KQuery::WEEK,  KQuery::MONTH, KQuery::QUARTER, KQuery::HALFYEAR,
                                             KQuery::YEAR,  KQuery::MIN,   KQuery::MIN5,    KQuery::MIN15,
                                             KQuery::MIN30, KQuery::MIN60, KQuery::HOUR2};
    for (const auto& ktype : others) {
        const std::string table = driver._getFactorTableName(ktype);
        std::string kdata = ktype + "_k";
        for (char& c : kdata)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        exec("TRUNCATE TABLE zel_data." + table);
        exec(fmt::format("TRUNCATE TABLE zel_data.{}", kdata));
        insertBars(conn(), "zel_data." + kdata, {bars[1]});
        exec(
            fmt::format("INSERT INTO zel_data.{} (market, code, date) VALUES ('SH', '600000', {}), ('SH', "
                        "'600000', {})",
                        table, bars[0].date, bars[1].date));
    }

    standin::LogCapture log;
    ClickHouseFactorDriverTestPeer::checkAndRemoveInvalidData(driver, KQuery::DAY);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 2u);
    EXPECT_EQ(count(fmt::format("SELECT count() FROM zel_data.factor_day WHERE market = 'SH' AND code = '600000' AND "
                                "toUInt64(date) IN ({}, {})",
                                bars[0].date, bars[1].date)),
              2u);
    for (const auto& ktype : others) {
        SCOPED_TRACE(ktype);
        ClickHouseFactorDriverTestPeer::checkAndRemoveInvalidData(driver, ktype);
        const std::string table = driver._getFactorTableName(ktype);
        EXPECT_EQ(count("SELECT toUInt64(min(date)) * (count() = 1) FROM zel_data." + table), bars[1].date);
    }
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, ""), 0u);

    // A K type the store knows but the clean-up does not map, and one the store refuses.
    const uint64_t before = mutations("factor_min3") + mutations("factor_day");
    ClickHouseFactorDriverTestPeer::checkAndRemoveInvalidData(driver, KQuery::MIN3);
    ClickHouseFactorDriverTestPeer::checkAndRemoveInvalidData(driver, "DAY2");
    EXPECT_EQ(log.count(spdlog::level::warn, "Unsupported ktype for invalid data check: MIN3"), 1u);
    EXPECT_EQ(
        log.count(spdlog::level::err,
                  "_checkAndRemoveInvalidData failed: ZEL_CHECK(KQuery::isValidKType(ktype)) Invalid ktype! DAY2"),
        1u);
    EXPECT_EQ(mutations("factor_min3") + mutations("factor_day"), before);
    exec("ALTER TABLE zel_data.factor_day DROP COLUMN F1");
    exec("TRUNCATE TABLE zel_data.factor_day");
}

// ---- factor sets ----

class FactorSetTest : public FactorStoreTest {
protected:
    void SetUp() override {
        FactorStoreTest::SetUp();
        for (const char* code : {"600000", "600001"}) {
            StockManager::instance().addStock(standin::makeStockInfo("SH", code, code));
        }
        exec("TRUNCATE TABLE zel_data.factor_meta");
        exec("TRUNCATE TABLE zel_data.factor_set");
    }
    static Factor factor(const std::string& name, int n, const Block& block) {
        return Factor(name, MA(n)(CLOSE()), KQuery::DAY, name + " brief", "it's " + name, true, Datetime(202001010000),
                      block, KQuery::FORWARD);
    }
    static FactorSet set(const std::string& name, const KQuery::KType& ktype, const std::vector<std::string>& names) {
        FactorSet s(name, ktype);
        for (const auto& n : names) {
            s.add(factor(n, 1, Block()));
        }
        return s;
    }
    std::vector<std::string> names(const FactorSet& s) {
        std::vector<std::string> out;
        for (const Factor& f : s) {
            out.push_back(f.name());
        }
        return out;
    }
};

TEST_F(FactorSetTest, SaveReadAgainAndRemove) {
    ClickHouseFactorDriver driver(1);
    Block two("test", "two");
    two.add("SH600000");
    two.add("SH600001");
    driver._updateFactorBlock(factor("MA10", 10, two));
    driver._updateFactorBlock(factor("MA5", 5, Block()));  // stored with an empty block text below
    driver._updateFactorBlock(factor("GONE", 3, two));
    driver.removeFactor("GONE", KQuery::DAY);  // inactive: still a member with its last definition
    exec("ALTER TABLE zel_data.factor_meta UPDATE block = '' WHERE name = 'MA5'");
    exec(
        "INSERT INTO zel_data.factor_meta (name, ktype, is_active, formula) VALUES ('BAD', 'DAY', 1, 'not an "
        "archive')");

    standin::LogCapture log;
    driver.saveFactorSet(set("MYSET", KQuery::DAY, {"MA10", "BAD", "MA5", "NONE", "GONE"}));
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_set WHERE name = 'MYSET' AND ktype = 'DAY' AND "
                    "toUInt64(update_at) = 0 AND ((factor_name, factor_seq) IN (('MA10', 0), ('BAD', 1), ('MA5', 2), "
                    "('NONE', 3), ('GONE', 4)))"),
              5u);

    FactorSet got = driver.getFactorSet("myset", KQuery::DAY);  // the lookup upper-cases the name
    EXPECT_EQ(got.name(), "myset");
    EXPECT_EQ(got.ktype(), KQuery::DAY);
    EXPECT_TRUE(got.block().empty());
    // BAD does not load (a warning), NONE has no definition (silently left out).
    EXPECT_EQ(names(got), (std::vector<std::string>{"MA10", "MA5", "GONE"}));
    EXPECT_EQ(log.count(spdlog::level::warn, "Failed to load factor BAD: "), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, ""), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    ASSERT_EQ(got.size(), 3u);
    const Factor& ma10 = got[0];
    EXPECT_EQ(ma10.ktype(), KQuery::DAY);
    EXPECT_EQ(ma10.brief(), "MA10 brief");
    EXPECT_EQ(ma10.details(), "it's MA10");
    EXPECT_TRUE(ma10.needSaveValue());
    EXPECT_EQ(ma10.recoverType(), KQuery::FORWARD);
    EXPECT_EQ(ma10.startDate(), Datetime(202001010000));
    EXPECT_FALSE(ma10.createAt().isNull());
    EXPECT_EQ(ma10.block(), two);
    EXPECT_EQ(ma10.formula().getParam<int>("n"), 10);
    EXPECT_TRUE(got[1].block().empty());
    EXPECT_EQ(got[2].formula().getParam<int>("n"), 3);

    // A save replaces the members, and a read right after it sees only the new ones.
    driver.saveFactorSet(set("MYSET", KQuery::DAY, {"MA5"}));
    EXPECT_EQ(names(driver.getFactorSet("MYSET", KQuery::DAY)), std::vector<std::string>{"MA5"});

    // Nothing to store: the stored rows stay and no statement runs.
    const uint64_t before = mutations("factor_set");
    driver.saveFactorSet(FactorSet("MYSET", KQuery::DAY));
    driver.saveFactorSet(set("", KQuery::DAY, {"MA10"}));
    driver.saveFactorSet(set("MYSET", "", {"MA10"}));
    EXPECT_EQ(mutations("factor_set"), before);
    EXPECT_EQ(names(driver.getFactorSet("MYSET", KQuery::DAY)), std::vector<std::string>{"MA5"});

    // Listed by name, then K type.
    exec(
        "INSERT INTO zel_data.factor_set (name, ktype, factor_name, factor_seq) VALUES ('MYSET', 'WEEK', 'MA5', 0), "
        "('ASET', 'DAY', 'MA10', 1), ('ASET', 'DAY', 'MA5', 0)");
    auto all = driver.getAllFactorSets();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name() + "/" + all[0].ktype(), "ASET/DAY");
    EXPECT_EQ(names(all[0]), (std::vector<std::string>{"MA5", "MA10"}));
    EXPECT_EQ(all[1].name() + "/" + all[1].ktype(), "MYSET/DAY");
    EXPECT_EQ(all[2].name() + "/" + all[2].ktype(), "MYSET/WEEK");
    EXPECT_TRUE(all[2].empty());  // MA5 has no WEEK definition

    // Removing a set leaves its members' definitions alone.
    const uint64_t definitions = count("SELECT count() FROM zel_data.factor_meta");
    driver.removeFactorSet("myset", KQuery::DAY);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_set WHERE name = 'MYSET'"), 1u);
    EXPECT_TRUE(driver.hasFactor("MA5", KQuery::DAY));
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_meta"), definitions);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
}

TEST_F(FactorSetTest, FailuresAreLoggedWithTheirTexts) {
    ClickHouseFactorDriver driver(1);
    standin::LogCapture log;
    FactorSet empty = driver.getFactorSet("", KQuery::DAY);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(
        log.count(spdlog::level::err, "getFactorSet failed: ZEL_CHECK(!in_name.empty()) factor set name is empty!"),
        1u);

    // A database the server does not have: every connection is refused, every operation logs
    // and returns.
    Parameter missing = zelDataDriverParam();
    missing.set<std::string>("db", "zel_data_missing");
    StockManager::instance().setKDataDriverParameter(missing);
    ClickHouseFactorDriver unreachable(1);
    log.clear();
    EXPECT_TRUE(unreachable.getFactorSet("MYSET", KQuery::DAY).empty());
    EXPECT_TRUE(unreachable.getAllFactorSets().empty());
    unreachable.saveFactorSet(set("MYSET", KQuery::DAY, {"MA5"}));
    unreachable.removeFactorSet("MYSET", KQuery::DAY);
    unreachable.fillFactorTableIfEmpty(KQuery::WEEK);
    ClickHouseFactorDriverTestPeer::checkAndRemoveInvalidData(unreachable, KQuery::WEEK);
    EXPECT_EQ(log.count(spdlog::level::err, "getFactorSet failed: "), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "getAllFactorSets failed: "), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "removeFactorSet failed: "), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "_checkAndRemoveInvalidData failed: "), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 6u);
}

}  // namespace
