// The archive bodies in xml and binary next to text: a parameter set of every tag loads in
// each kind as it does from text, and each entry loads from a fresh record.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/test/ArchiveTestSupport.h"

namespace {

using namespace zel;
using zel::testing::ArchiveKind;
using zel::testing::kArchiveKinds;
using zel::testing::loadArchive;
using zel::testing::saveArchive;

class ArchiveKindsTest : public zel::testing::ArchiveMarketTest {};

TEST_F(ArchiveKindsTest, EveryTagLoadsInEachKindAsFromText) {
    Block block("CAT", "NAME");
    block.add(m_a);
    block.add(m_b);
    Parameter p;
    p.set<bool>("bool", true);
    p.set<int>("int", -7);
    p.set<int64_t>("int64", 9000000000LL);
    p.set<double>("double", 0.1);
    p.set<double>("nan", std::numeric_limits<double>::quiet_NaN());
    p.set<double>("ninf", -std::numeric_limits<double>::infinity());
    p.set<std::string>("string", "text with blanks");
    p.set<Datetime>("datetime", Datetime(2024, 1, 2, 9, 31));
    p.set<Stock>("stock", m_a);
    p.set<Block>("block", block);
    p.set<KQuery>("index", KQuery(2, 5, KQuery::MIN));
    p.set<KQuery>("date", KQuery(Datetime(2024, 1, 2), Datetime(2024, 1, 4)));
    p.set<KData>("kdata", m_a.getKData(KQuery(0, 3)));
    p.set<PriceList>("prices", {1.5, std::nan(""), std::numeric_limits<double>::infinity(), -2.0});
    p.set<DatetimeList>("dates", {Datetime(2024, 1, 2), Datetime(2024, 1, 3)});

    const Parameter from_text = loadArchive<Parameter>(ArchiveKind::Text, saveArchive(ArchiveKind::Text, p));
    for (ArchiveKind kind : kArchiveKinds) {
        const std::string bytes = saveArchive(kind, p);
        const Parameter loaded = loadArchive<Parameter>(kind, bytes);
        EXPECT_EQ(loaded.getNameList(), p.getNameList()) << static_cast<int>(kind);
        EXPECT_TRUE(loaded == from_text) << static_cast<int>(kind);
        EXPECT_EQ(loaded.get<std::string>("string"), "text with blanks");
        EXPECT_EQ(loaded.get<KQuery>("index"), KQuery(2, 5, KQuery::MIN));
        EXPECT_EQ(loaded.get<Block>("block").size(), 2u);
        EXPECT_EQ(loaded.get<KData>("kdata").size(), 3u);
        const PriceList prices = loaded.get<PriceList>("prices");
        ASSERT_EQ(prices.size(), 4u);
        EXPECT_TRUE(std::isnan(prices[1]));
        EXPECT_EQ(prices[2], std::numeric_limits<double>::infinity());
        EXPECT_TRUE(std::isnan(loaded.get<double>("nan")));
        // Written again, the loaded set gives the same bytes.
        EXPECT_EQ(saveArchive(kind, loaded), bytes) << static_cast<int>(kind);
    }
}

TEST_F(ArchiveKindsTest, EachEntryLoadsFromAFreshRecord) {
    // With a reused record the second block would come back as the first (with its members
    // added twice) and the query of the invalid type as the index query.
    Block first("CAT", "FIRST");
    first.add(m_a);
    Parameter p;
    p.set<Block>("a", first);
    p.set<Block>("b", Block());
    p.set<KQuery>("q1", KQuery(1, 4));
    p.set<KQuery>("q2", KQuery(KQuery::INVALID));
    for (ArchiveKind kind : kArchiveKinds) {
        const Parameter loaded = loadArchive<Parameter>(kind, saveArchive(kind, p));
        EXPECT_EQ(loaded.get<Block>("a").size(), 1u) << static_cast<int>(kind);
        EXPECT_FALSE(loaded.get<Block>("b").hasData()) << static_cast<int>(kind);
        EXPECT_EQ(loaded.get<KQuery>("q1"), KQuery(1, 4)) << static_cast<int>(kind);
        EXPECT_NE(loaded.get<KQuery>("q2"), KQuery(1, 4)) << static_cast<int>(kind);
    }
}

}  // namespace
