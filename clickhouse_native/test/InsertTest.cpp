// Insert against the local 18.16 server: round trip of every type and the checks of the
// block against the table's header.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clickhouse_native/test/ChTestUtil.h"
#include "clickhouse_native/src/wire.h"

using namespace clickhouse;

namespace {

// The wire bytes of a column: equal bytes mean equal values, NaN and padding included.
std::string bodyBytes(const Column& c) {
    // Writes only the column body into memory. Comparing these bytes tells -0.0 from 0.0 and
    // matches a NaN with itself, which comparing values would not.
    wire::StringOutput out;
    c.SaveBody(out);
    return out.Bytes();
}

// All rows of a select, one column per result column.
std::vector<ColumnRef> readAll(Client& c, const std::string& sql) {
    std::vector<ColumnRef> cols;
    c.Select(sql, [&](const Block& b) {
        // A block with no columns carries no rows. Skipping it keeps cols from being built from an
        // empty header.
        if (b.GetColumnCount() == 0) return;
        if (cols.empty()) {
            // The first block with columns sets the result's shape: an empty clone of each column
            // keeps its type. Later blocks are taken to have the same count and order of columns.
            for (size_t i = 0; i < b.GetColumnCount(); ++i) cols.push_back(b[i]->CloneEmpty());
        }
        // Every block, the first one included, is appended to the clones, so a result split over
        // several blocks comes back as one column per result column. If no block has columns, cols
        // stays empty.
        for (size_t i = 0; i < b.GetColumnCount(); ++i) cols[i]->Append(b[i]);
    });
    return cols;
}

class ClientInsert : public ::testing::Test {
protected:
    // One table per test, so that tests can run at the same time.
    void SetUp() override {
        // The name is the prefix plus the test's name, e.g. zel_native_ins_EveryTypeRoundTrips, so
        // each test owns one table. A table left over from an earlier run is dropped first.
        table = std::string("zel_native_ins_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        c = chtest::connect();
        c->Execute("DROP TABLE IF EXISTS " + table);
    }
    void TearDown() override {
        // A second connection drops the table, so cleanup still works when a test has left c
        // broken, as ServerFailingMidStreamIsReported does.
        auto d = chtest::connect();
        d->Execute("DROP TABLE IF EXISTS " + table);
    }
    // The default engine is a MergeTree with no sort key. Tests that need no part checks pass
    // Memory instead.
    void create(const std::string& columns, const std::string& engine = "MergeTree ORDER BY tuple()") {
        c->Execute("CREATE TABLE " + table + " (" + columns + ") ENGINE = " + engine);
    }
    std::string table;
    std::unique_ptr<Client> c;
};

TEST_F(ClientInsert, EveryTypeRoundTrips) {
    create("id UInt32, u8 UInt8, u16 UInt16, u64 UInt64, i8 Int8, i16 Int16, i32 Int32, i64 Int64,"
           " f32 Float32, f64 Float64, s String, fs FixedString(4), d Date, dt DateTime('UTC'),"
           " nf Nullable(Float64), ns Nullable(String), arr Array(UInt32)");
    // 300 rows pass many times through every remainder of r % 2, 3, 4, 5 and 7, so each pattern
    // below occurs in many rows.
    const size_t n = 300;
    auto id = std::make_shared<ColumnUInt32>();
    auto u8 = std::make_shared<ColumnUInt8>();
    auto u16 = std::make_shared<ColumnUInt16>();
    auto u64 = std::make_shared<ColumnUInt64>();
    auto i8 = std::make_shared<ColumnInt8>();
    auto i16 = std::make_shared<ColumnInt16>();
    auto i32 = std::make_shared<ColumnInt32>();
    auto i64 = std::make_shared<ColumnInt64>();
    auto f32 = std::make_shared<ColumnFloat32>();
    auto f64 = std::make_shared<ColumnFloat64>();
    auto s = std::make_shared<ColumnString>();
    auto fs = std::make_shared<ColumnFixedString>(4);
    auto d = std::make_shared<ColumnDate>();
    auto dt = std::make_shared<ColumnDateTime>("UTC");
    auto nfv = std::make_shared<ColumnFloat64>();
    auto nfn = std::make_shared<ColumnUInt8>();
    auto nsv = std::make_shared<ColumnString>();
    auto nsn = std::make_shared<ColumnUInt8>();
    auto arr = std::make_shared<ColumnArray>(std::make_shared<ColumnUInt32>());
    // Row 1 holds all 256 byte values in order. Other rows hold r % 7 bytes, so row 0 gets an
    // empty string and row 10 gets the three bytes 70, 71, 72.
    auto text = [](size_t r) {
        std::string t;
        if (r == 1) {
            for (int v = 0; v < 256; ++v) t.push_back(char(v));
            return t;
        }
        for (size_t k = 0; k < r % 7; ++k) t.push_back(char((r * 7 + k) % 256));  // every byte value, NUL too
        return t;
    };
    for (size_t r = 0; r < n; ++r) {
        id->Append(uint32_t(r));
        u8->Append(uint8_t(r));
        // u16 counts down from 65535 and u64 from UINT64_MAX, so the high bits are set and a
        // narrowing or a sign mix-up would change the bytes.
        u16->Append(uint16_t(65535 - r));
        u64->Append(UINT64_MAX - r);
        // Signed columns alternate between their minimum and maximum, the values a wrong width or
        // sign would change first.
        i8->Append(int8_t(r % 2 ? -128 : 127));
        i16->Append(int16_t(r % 2 ? -32768 : 32767));
        i32->Append(r % 2 ? INT32_MIN : INT32_MAX);
        i64->Append(r % 2 ? INT64_MIN : INT64_MAX);
        // -0.0f differs from 0.0f only in its sign bit, and the byte comparison below sees that
        // bit.
        f32->Append(r % 2 ? -0.0f : 1.5f);
        f64->Append(r * 0.25);
        s->Append(text(r));
        // Values of 0 to 4 bytes go into FixedString(4), so most of them exercise the padding that
        // bodyBytes compares.
        fs->Append(std::string(r % 5, 'a'));
        // Each date is set one hour past the start of day r, not on the day boundary.
        d->Append(std::time_t(r) * 86400 + 3600);
        dt->Append(std::time_t(1546300800 + r));
        // Row r is null when r % 3 == 0, e.g. rows 0, 3 and 6. Those rows still get a nested
        // value, 0.0, so the nested column keeps one entry per row.
        nfn->Append(r % 3 == 0);
        nfv->Append(r % 3 == 0 ? 0.0 : r / 3.0);
        nsn->Append(r % 4 == 0);
        // Every fourth row is null with "" underneath. The others take the text of the next row,
        // so ns does not just repeat s.
        nsv->Append(r % 4 == 0 ? "" : text(r + 1));
        // Row r's array holds r % 3 elements counting up from r, e.g. row 5 gets [5, 6] and row 3
        // gets [].
        auto row = std::make_shared<ColumnUInt32>();
        for (uint32_t k = 0; k < r % 3; ++k) row->Append(uint32_t(r + k));
        arr->AppendAsColumn(row);
    }
    Block b;
    b.AppendColumn("id", id);
    b.AppendColumn("u8", u8);
    b.AppendColumn("u16", u16);
    b.AppendColumn("u64", u64);
    b.AppendColumn("i8", i8);
    b.AppendColumn("i16", i16);
    b.AppendColumn("i32", i32);
    b.AppendColumn("i64", i64);
    b.AppendColumn("f32", f32);
    b.AppendColumn("f64", f64);
    b.AppendColumn("s", s);
    b.AppendColumn("fs", fs);
    b.AppendColumn("d", d);
    b.AppendColumn("dt", dt);
    // Nullable is built from a values column and a flag column of equal length. A flag of 1 marks
    // the row null.
    b.AppendColumn("nf", std::make_shared<ColumnNullable>(nfv, nfn));
    b.AppendColumn("ns", std::make_shared<ColumnNullable>(nsv, nsn));
    b.AppendColumn("arr", arr);
    c->Insert(table, b);

    // ORDER BY id puts the rows back in insertion order, so they line up with b row by row.
    std::vector<ColumnRef> back = readAll(*c, "SELECT * FROM " + table + " ORDER BY id");
    ASSERT_EQ(back.size(), b.GetColumnCount());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i]->Size(), n) << b.GetColumnName(i);
        // Equal bytes check every value exactly, including -0.0, the FixedString padding and the
        // nested values under the nulls.
        EXPECT_EQ(bodyBytes(*back[i]), bodyBytes(*b[i])) << b.GetColumnName(i);
    }
}

TEST_F(ClientInsert, ZeroRowBlockAndSeveralBlocks) {
    create("a UInt64, s String");
    Block empty;
    empty.AppendColumn("a", std::make_shared<ColumnUInt64>());
    empty.AppendColumn("s", std::make_shared<ColumnString>());
    // A block with columns but no rows must be accepted and add nothing. The count of 3 below
    // depends on it.
    c->Insert(table, empty);
    for (int k = 0; k < 3; ++k) {
        Block b;
        auto s = std::make_shared<ColumnString>();
        s->Append("x" + std::to_string(k));
        b.AppendColumn("s", s);
        b.AppendColumn("a", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{uint64_t(k)}));
        c->Insert(table, b);  // columns in another order than the table's
    }
    // The three one-row inserts give a = 0, 1, 2, so the s of row 2 is x2.
    auto back = readAll(*c, "SELECT a, s FROM " + table + " ORDER BY a");
    ASSERT_EQ(back.size(), 2u);
    ASSERT_EQ(back[0]->Size(), 3u);
    EXPECT_EQ(back[1]->As<ColumnString>()->At(2), "x2");
}

TEST_F(ClientInsert, ConversionsThatKeepTheValue) {
    // Every block column below is narrower or plainer than its table column, but each value fits.
    create("k UInt32, v Nullable(Float64), t DateTime('UTC'), u DateTime", "Memory");
    Block b;
    b.AppendColumn("k", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1, 2}));
    b.AppendColumn("v", std::make_shared<ColumnFloat64>(std::vector<double>{0.5, -1.25}));
    // UInt32 seconds go into DateTime('UTC'), and toUInt64 below reads them back unchanged.
    b.AppendColumn("t", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1546300800, 7}));
    // 4294967295 is the largest UInt32, so a UInt64 column is accepted for DateTime while each
    // value fits. 2^32 is refused in the mismatch test.
    b.AppendColumn("u", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{4294967295u, 0}));
    c->Insert(table, b);
    auto back = readAll(*c, "SELECT v, toUInt64(t), toUInt64(u) FROM " + table + " ORDER BY k");
    // A plain Float64 column inserted into Nullable(Float64) comes back nullable, with no nulls.
    auto v = back[0]->As<ColumnNullable>();
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->IsNull(0));
    EXPECT_FALSE(v->IsNull(1));
    EXPECT_EQ(v->Nested()->As<ColumnFloat64>()->At(1), -1.25);
    EXPECT_EQ(back[1]->As<ColumnUInt64>()->At(0), 1546300800u);
    EXPECT_EQ(back[2]->As<ColumnUInt64>()->At(0), 4294967295u);
}

// The client announces a revision below LowCardinality on the wire, so the server hands it
// plain types both ways: a String block goes into a LowCardinality(String) column.
TEST_F(ClientInsert, LowCardinalityColumnTakesAndGivesPlainStrings) {
    // The LowCardinality column type needs this setting before the CREATE.
    c->Execute("SET allow_experimental_low_cardinality_type = 1");
    create("k UInt32, s LowCardinality(String), n LowCardinality(Nullable(String))");
    auto s = std::make_shared<ColumnString>();
    auto nv = std::make_shared<ColumnString>();
    auto nn = std::make_shared<ColumnUInt8>();
    for (uint32_t i = 0; i < 1000; ++i) {
        s->Append(i % 3 ? "SH" : "SZ");
        nv->Append(i % 2 ? "x" : "");
        nn->Append(i % 2 == 0);
    }
    Block b;
    // A vector of 1000 copies of 7. Column k plays no part in the checks.
    b.AppendColumn("k", std::make_shared<ColumnUInt32>(std::vector<uint32_t>(1000, 7)));
    b.AppendColumn("s", s);
    b.AppendColumn("n", std::make_shared<ColumnNullable>(nv, nn));
    c->Insert(table, b);
    auto back = readAll(*c, "SELECT s, n FROM " + table);
    ASSERT_EQ(back.size(), 2u);
    // The server returns plain String and Nullable(String), not the table's LowCardinality types,
    // and the bytes of s equal the ones sent.
    EXPECT_EQ(back[0]->GetType(), "String");
    EXPECT_EQ(back[1]->GetType(), "Nullable(String)");
    EXPECT_EQ(bodyBytes(*back[0]), bodyBytes(*s));
}

TEST_F(ClientInsert, MismatchesAreRefusedBeforeAnyRowIsSent) {
    // Memory does not check types itself: a wrong block would corrupt the table.
    create("a UInt64, s String, t DateTime, n Nullable(Float64)", "Memory");
    // Each case names the block column, its values and a text the error message must contain,
    // either the offending type or the offending value.
    struct Case {
        const char* what;
        std::string column;
        ColumnRef value;
        const char* expect;
    };
    std::vector<Case> cases = {
        {"narrower integer", "a", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1}), "UInt64"},
        {"signed into unsigned", "a", std::make_shared<ColumnInt64>(std::vector<int64_t>{1}), "Int64"},
        {"float into integer", "a", std::make_shared<ColumnFloat64>(std::vector<double>{1}), "Float64"},
        {"UInt64 seconds too big", "t", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{uint64_t(1) << 32}), "4294967296"},
        {"Float32 into Nullable(Float64)", "n", std::make_shared<ColumnFloat32>(std::vector<float>{1}), "Float32"},
    };
    for (auto& cs : cases) {
        Block b;
        b.AppendColumn(cs.column, cs.value);
        // Each case gets a fresh connection, so one case's refusal cannot affect the next.
        auto cl = chtest::connect();
        try {
            cl->Insert(table, b);
            ADD_FAILURE() << cs.what << ": accepted";
        } catch (const ValidationError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(cs.column), std::string::npos) << cs.what << ": " << what;
            EXPECT_NE(what.find(cs.expect), std::string::npos) << cs.what << ": " << what;
        }
    }
    // A name the table lacks would be dropped without a word; the server refuses it here.
    Block misspelled;
    misspelled.AppendColumn("sx", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{1}));
    // Any Error passes here, since this refusal comes from the server.
    EXPECT_THROW(chtest::connect()->Insert(table, misspelled), Error);
    Block uneven;  // columns that grew apart after they were added
    auto s = std::make_shared<ColumnString>();
    s->Append("x");
    uneven.AppendColumn("a", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{1}));
    uneven.AppendColumn("s", s);
    // a and s first hold one row each. Then a grows to two rows, so the counts only differ once
    // the block is inserted.
    uneven[0]->As<ColumnUInt64>()->Append(2);
    EXPECT_THROW(c->Insert(table, uneven), ValidationError);
    // A block without columns is refused by the client as well.
    EXPECT_THROW(c->Insert(table, Block()), ValidationError);
    // A count of 0 shows that none of the refused inserts stored a row.
    auto back = readAll(*chtest::connect(), "SELECT count() FROM " + table);
    EXPECT_EQ(back[0]->As<ColumnUInt64>()->At(0), 0u);
}

// Returns the first value of a one-column UInt64 result. at() throws if the select returned no
// columns.
uint64_t scalar(Client& c, const std::string& sql) {
    auto cols = readAll(c, sql);
    return cols.at(0)->As<ColumnUInt64>()->At(0);
}

// Blocks streamed into one INSERT land as one statement: one part holding every row,
// whatever each block's column order, with the same conversions as Insert.
TEST_F(ClientInsert, StreamedBlocksLandAsOneStatement) {
    create("a UInt64, s String, t DateTime");
    // BeginInsert returns the header for the listed columns: names and types, no rows.
    Block header = c->BeginInsert("INSERT INTO " + table + " (a, s, t) VALUES");
    ASSERT_EQ(header.GetColumnCount(), 3u);
    EXPECT_EQ(header.GetRowCount(), 0u);
    EXPECT_EQ(header.GetColumnName(2), "t");
    EXPECT_EQ(header.GetColumnType(2), "DateTime");
    uint64_t next = 0;
    for (int k = 0; k < 4; ++k) {
        // Block 1 is empty, so 3000 rows are sent in all. next counts them across blocks and gives
        // each its values.
        const size_t rows = k == 1 ? 0 : 1000;
        auto a = std::make_shared<ColumnUInt64>();
        auto s = std::make_shared<ColumnString>();
        auto t = std::make_shared<ColumnUInt64>();  // seconds as UInt64 go into DateTime
        for (size_t r = 0; r < rows; ++r, ++next) {
            a->Append(next);
            s->Append(std::string("v").append(std::to_string(next)));
            t->Append(1546300800 + next);
        }
        Block b;
        // Odd blocks list their columns in reverse, so SendInsertBlock must match them to the
        // header by name.
        if (k % 2) {
            b.AppendColumn("t", t);
            b.AppendColumn("s", s);
            b.AppendColumn("a", a);
        } else {
            b.AppendColumn("a", a);
            b.AppendColumn("s", s);
            b.AppendColumn("t", t);
        }
        c->SendInsertBlock(b);
    }
    c->EndInsert();
    auto back = readAll(*c, "SELECT a, s, toUInt64(t) FROM " + table + " ORDER BY a");
    ASSERT_EQ(back.size(), 3u);
    ASSERT_EQ(back[0]->Size(), next);
    for (uint64_t r = 0; r < next; ++r) {
        ASSERT_EQ(back[0]->As<ColumnUInt64>()->At(r), r);
        ASSERT_EQ(back[1]->As<ColumnString>()->At(r), "v" + std::to_string(r));
        ASSERT_EQ(back[2]->As<ColumnUInt64>()->At(r), 1546300800 + r);
    }
    // One active part means the server wrote all the blocks as one insert, not one part per block.
    EXPECT_EQ(scalar(*c, "SELECT count() FROM system.parts WHERE database = currentDatabase() AND table = '" + table +
                             "' AND active"),
              1u);
}

// A wrong block is refused before any of it is sent and the INSERT stays open; nothing
// else may use the connection meanwhile, and the calls of an INSERT need an open one.
TEST_F(ClientInsert, StreamRefusesWrongBlocksAndOtherRequests) {
    create("a UInt64, s String", "Memory");
    // Builds a one-row block with a = v and s = "x", in table order.
    auto good = [](uint64_t v) {
        Block b;
        auto s = std::make_shared<ColumnString>();
        s->Append("x");
        b.AppendColumn("a", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{v}));
        b.AppendColumn("s", s);
        return b;
    };
    c->BeginInsert("INSERT INTO " + table + " VALUES");
    // a = 1 goes in and the INSERT stays open for the cases below.
    c->SendInsertBlock(good(1));
    struct Case {
        const char* what;
        Block block;
        const char* expect;
    };
    std::vector<Case> cases;
    cases.push_back({"no columns", Block(), "without columns"});
    cases.push_back({"unknown column", Block(), "'sx'"});
    cases.back().block.AppendColumn("sx", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{1}));
    cases.push_back({"wrong type", Block(), "UInt32"});
    // Takes column s from another good block, then adds a as UInt32 where the header wants UInt64.
    cases.back().block.AppendColumn("s", good(2)[1]);
    cases.back().block.AppendColumn("a", std::make_shared<ColumnUInt32>(std::vector<uint32_t>{1}));
    // The server casts a block column to the header column at the same position first, so
    // a column left out would shift the others onto the wrong types.
    cases.push_back({"missing column", Block(), "'a'"});
    cases.back().block.AppendColumn("s", good(2)[1]);
    // good(2) with s grown to two rows while a keeps one.
    cases.push_back({"uneven columns", good(2), "'s' has 2 rows"});
    cases.back().block[1]->As<ColumnString>()->Append("y");
    for (auto& cs : cases) {
        try {
            c->SendInsertBlock(cs.block);
            ADD_FAILURE() << cs.what << ": accepted";
        } catch (const ValidationError& e) {
            EXPECT_NE(std::string(e.what()).find(cs.expect), std::string::npos) << cs.what << ": " << e.what();
        }
    }
    // While the INSERT is open, every other request on c is refused by the client.
    EXPECT_THROW(c->Ping(), ValidationError);
    EXPECT_THROW(c->Select("SELECT 1", [](const Block&) {}), ValidationError);
    EXPECT_THROW(c->Insert(table, good(9)), ValidationError);
    EXPECT_THROW(c->BeginInsert("INSERT INTO " + table + " VALUES"), ValidationError);
    // After all the refusals the INSERT still accepts a good block. The sum 1 + 3 = 4 shows that
    // only the two good blocks were stored.
    c->SendInsertBlock(good(3));
    c->EndInsert();
    EXPECT_EQ(scalar(*c, "SELECT sum(a) FROM " + table), 4u);

    // With no INSERT open, the stream calls are refused, and BeginInsert refuses a statement that
    // is not an INSERT.
    EXPECT_THROW(c->SendInsertBlock(good(5)), ValidationError);
    EXPECT_THROW(c->EndInsert(), ValidationError);
    EXPECT_THROW(c->BeginInsert("SELECT 1"), ValidationError);
    // The connection is usable again: Ping works, and the table holds the two good rows.
    c->Ping();
    EXPECT_EQ(scalar(*c, "SELECT count() FROM " + table), 2u);
}

// When the server gives up part-way (here a default it computes for each block throws),
// its exception is what the caller gets, and the connection is not used again.
TEST_F(ClientInsert, ServerFailingMidStreamIsReported) {
    // The server computes y's default for each block and throws once a block has x = 5.
    create("x UInt64, y UInt8 DEFAULT throwIf(x = 5)");
    c->BeginInsert("INSERT INTO " + table + " (x) VALUES");
    auto block = [](uint64_t v) {
        Block b;
        b.AppendColumn("x", std::make_shared<ColumnUInt64>(std::vector<uint64_t>{v}));
        return b;
    };
    c->SendInsertBlock(block(1));
    c->SendInsertBlock(block(5));
    std::string reported;
    try {
        // The server's error can arrive while blocks are still going out. Up to 50 more blocks,
        // with pauses between them, give it time to be read, either by SendInsertBlock or by
        // EndInsert.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            c->SendInsertBlock(block(2));
        }
        c->EndInsert();
        ADD_FAILURE() << "the INSERT succeeded";
    } catch (const ServerException& e) {
        reported = e.what();
    }
    EXPECT_NE(reported.find("throwIf"), std::string::npos) << reported;
    // After the failure no INSERT is open and the connection is broken, so Ping fails with a
    // protocol error.
    EXPECT_THROW(c->EndInsert(), ValidationError);
    EXPECT_THROW(c->Ping(), ProtocolError);
    // A new client with the same options finds no rows: the failed statement stored none, not even
    // the row with x = 1.
    Client fresh(c->GetOptions());
    EXPECT_EQ(scalar(fresh, "SELECT count() FROM " + table), 0u);
}

}  // namespace
