/*
 * Tests of Block: how a block without data differs from one with empty fields, the order of
 * members and the rules for rejecting them, equality and the strong hash, and text formatting for
 * logs. Each test gets three stocks, two in "SH" and one in "SZ", added to a StockManager that the
 * fixture's reset guard clears before the test and again after it.
 */
#include <gtest/gtest.h>

#include "zelmar/Block.h"
#include "zelmar/standin/Fixtures.h"

using namespace zel;

namespace {

class BlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& sm = StockManager::instance();
        a = sm.addStock(standin::makeStockInfo("SH", "600000", "a"));
        b = sm.addStock(standin::makeStockInfo("SH", "600001", "b"));
        c = sm.addStock(standin::makeStockInfo("SZ", "000001", "c"));
    }

    // Declared before the stocks, so it is built before SetUp adds them and destroyed after they
    // are, which clears the StockManager around every test.
    standin::ScopedMarketReset reset;
    Stock a, b, c;
};

}  // namespace

TEST_F(BlockTest, BlockWithoutDataReadsEmptyAndGainsDataFromSetters) {
    Block none;
    EXPECT_FALSE(none.hasData());
    EXPECT_EQ(none.category(), "");
    EXPECT_EQ(none.name(), "");
    EXPECT_TRUE(none.empty());
    // A default Block equals another default Block; the next check shows that setting any data
    // breaks that equality.
    EXPECT_EQ(none, Block());

    // A block with data but empty names is not the block without data.
    EXPECT_NE(Block("", ""), Block());

    Block named;
    named.setName("x");
    // A setter alone is enough to give a block data, even though its other field stays empty.
    EXPECT_TRUE(named.hasData());
    EXPECT_EQ(named.category(), "");
    Block categorised;
    categorised.setCategory("c");
    EXPECT_TRUE(categorised.hasData());
    EXPECT_EQ(categorised.name(), "");

    Block fromStocks(StockList{a, b});
    EXPECT_TRUE(fromStocks.hasData());
    EXPECT_EQ(fromStocks.category(), "");
    EXPECT_EQ(fromStocks.size(), 2u);
    // Even an empty stock list gives a block with data.
    EXPECT_TRUE(Block(StockList{}).hasData());
}

TEST_F(BlockTest, MembersKeepInsertionOrderAndRejectNullUnknownAndRepeated) {
    Block block("industry", "banks");
    EXPECT_TRUE(block.add(c));
    // The lowercase code resolves to stock a, showing that the code lookup ignores case.
    EXPECT_TRUE(block.add("sh600000"));  // resolved through getStock, any case
    EXPECT_TRUE(block.add(b));
    EXPECT_FALSE(block.add(a));           // already held
    EXPECT_FALSE(block.add(Stock()));     // null stock
    EXPECT_FALSE(block.add("SH999999"));  // unknown code

    StockList order(block.begin(), block.end());
    // Members come back in the order of the successful adds, c then a then b; the rejected adds
    // leave the order unchanged.
    EXPECT_EQ(order, (StockList{c, a, b}));
    EXPECT_EQ(block.getStockList(), order);
    // The filtered list keeps the insertion order of the members that pass.
    EXPECT_EQ(block.getStockList([](const Stock& s) { return s.market() == "SH"; }), (StockList{a, b}));
    EXPECT_TRUE(block.have(a));
    EXPECT_FALSE(block.have(Stock()));

    Block withIndex("industry", "banks", "SZ000001");
    EXPECT_EQ(withIndex.getIndexStock(), c);
    // An unknown index code gives a null index stock rather than an exception.
    EXPECT_TRUE(Block("x", "y", "SH999999").getIndexStock().isNull());
}

TEST_F(BlockTest, EqualityAndHashIgnoreMemberOrderButSeeMemberChanges) {
    Block x("c", "n");
    x.add(a);
    x.add(b);
    Block y("c", "n");
    y.add(b);
    y.add(a);
    // x and y hold the same two members, added in opposite order.
    EXPECT_EQ(x, y);
    EXPECT_EQ(x.strongHash(), y.strongHash());

    y.add(c);
    EXPECT_NE(x, y);
    EXPECT_NE(x.strongHash(), y.strongHash());

    Block renamed = x;
    renamed.setName("m");
    EXPECT_NE(x, renamed);
    EXPECT_NE(x.strongHash(), renamed.strongHash());

    // Field texts are kept apart in the hash.
    EXPECT_NE(Block("ab", "c").strongHash(), Block("a", "bc").strongHash());

    // The index stock is not part of a block's identity.
    Block indexed = x;
    indexed.setIndexStock(c);
    EXPECT_EQ(x, indexed);
}

TEST_F(BlockTest, FormatsForLogs) {
    Block block("industry", "banks");
    block.add(a);
    // The format shows the category, the name and the member count.
    EXPECT_EQ(fmt::format("{}", block), "Block(industry banks, 1 stocks)");
    EXPECT_EQ(fmt::format("{}", Block()), "Block()");
    EXPECT_EQ(fmt::format("{}", a), "Stock(SH600000 a)");
    EXPECT_EQ(fmt::format("{}", Stock()), "Stock()");
}
