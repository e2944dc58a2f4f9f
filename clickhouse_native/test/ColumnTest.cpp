// Columns and type names without a server.
#include <gtest/gtest.h>

#include "clickhouse_native/block.h"
#include "clickhouse_native/exceptions.h"
#include "clickhouse_native/src/types.h"
#include "clickhouse_native/src/wire.h"

using namespace clickhouse;

namespace {

// Covers three groups: supported types must report their exact text back from GetType; known but
// unsupported ones must throw UnimplementedError quoting the full type; malformed text must throw
// ProtocolError. The malformed group includes an Array chain nested past the parser's depth limit
// and "FixedString(-1)".
TEST(ColumnTypes, FactoryBuildsKnownTypesAndNamesUnknownOnes) {
    for (const char* t : {"UInt8", "Int64", "Float32", "String", "FixedString(4)", "Date", "DateTime",
                          "DateTime('Asia/Shanghai')", "Nullable(Float64)", "Array(Array(Nullable(UInt8)))"}) {
        EXPECT_EQ(CreateColumnByType(t)->GetType(), t);
    }
    for (const char* t : {"LowCardinality(String)", "Decimal(9, 2)", "Enum8('a' = 1, 'b' = 2)", "UUID",
                          "Tuple(UInt8, String)", "Nullable(Nothing)", "Nullable(Array(UInt8))"}) {
        try {
            CreateColumnByType(t);
            ADD_FAILURE() << t;
        } catch (const UnimplementedError& e) {
            EXPECT_NE(std::string(e.what()).find(t), std::string::npos) << e.what();
        }
    }
    for (const char* t : {"", "UInt8(", "Array(UInt8", "FixedString(-1)", "Nullable(UInt8))",
                          "Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array("
                          "Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array(Array("
                          "Array(Array(Array(Array(Array(UInt8)))))))))))))))))))))))))))))))))"}) {
        EXPECT_THROW(CreateColumnByType(t), ProtocolError) << t;
    }
}

TEST(ColumnTypes, SameWireType) {
    // The zone is ignored even for a bare DateTime, inside Nullable, and with spaces around the
    // name.
    EXPECT_TRUE(SameWireType(ParseType("DateTime"), ParseType("DateTime('UTC')")));
    EXPECT_TRUE(SameWireType(ParseType("Nullable( DateTime )"), ParseType("Nullable(DateTime('UTC'))")));
    EXPECT_FALSE(SameWireType(ParseType("FixedString(2)"), ParseType("FixedString(6)")));
    EXPECT_FALSE(SameWireType(ParseType("UInt32"), ParseType("DateTime")));
}

TEST(Columns, AppendSliceAndMismatch) {
    auto s = std::make_shared<ColumnString>();
    s->Append("a");
    s->Append(std::string("\0b", 2));
    // Slice(1, 1) yields a one-row column, and the embedded zero byte survives it.
    auto t = s->Slice(1, 1)->As<ColumnString>();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->At(0), std::string("\0b", 2));
    s->Append(t);
    EXPECT_EQ(s->Size(), 3u);
    // Appending a column of another type throws ValidationError, and At past the end throws
    // std::out_of_range.
    EXPECT_THROW(s->Append(std::make_shared<ColumnUInt8>()), ValidationError);
    EXPECT_THROW(s->At(3), std::out_of_range);
    // FixedString(2) refuses 3 bytes. DateTime refuses values outside 0 .. 2^32 - 1, so both 2^32
    // and -1 fail.
    EXPECT_THROW(ColumnFixedString(2).Append("abc"), ValidationError);
    EXPECT_THROW(ColumnDateTime().Append(std::time_t(1) << 32), ValidationError);
    EXPECT_THROW(ColumnDateTime().Append(std::time_t(-1)), ValidationError);

    Block b;
    b.AppendColumn("s", s);
    // After a 3-row column, the block refuses an empty UInt8 column.
    EXPECT_THROW(b.AppendColumn("u", std::make_shared<ColumnUInt8>()), ValidationError);
}

// Body round trip through the wire form for nested types.
TEST(Columns, NestedBodiesRoundTrip) {
    // Array(Nullable(UInt8)) with two rows: [1, NULL, 3] and an empty one. Each value of 0 is
    // marked null.
    auto arr = std::make_shared<ColumnArray>(std::make_shared<ColumnNullable>(std::make_shared<ColumnUInt8>()));
    auto row = std::make_shared<ColumnNullable>(std::make_shared<ColumnUInt8>());
    for (uint8_t v : {1, 0, 3}) {
        row->Nested()->As<ColumnUInt8>()->Append(v);
        row->Append(v == 0);
    }
    arr->AppendAsColumn(row);
    arr->AppendAsColumn(row->CloneEmpty());
    wire::StringOutput out;
    arr->SaveBody(out);
    // offsets [3, 3], null map 00 01 00, values 01 00 03
    EXPECT_EQ(out.Bytes(), std::string("\3\0\0\0\0\0\0\0\3\0\0\0\0\0\0\0\0\1\0\1\0\3", 22));
    auto back = CreateColumnByType(arr->GetType());
    wire::MemoryInput in(out.Bytes());
    // The body carries no row count, so LoadBody is told 2 rows.
    back->LoadBody(in, 2);
    auto a = back->As<ColumnArray>();
    EXPECT_EQ(a->GetSize(0), 3u);
    EXPECT_EQ(a->GetSize(1), 0u);
    EXPECT_TRUE(a->GetAsColumn(0)->As<ColumnNullable>()->IsNull(1));

    // A second body loaded behind the first continues its offsets; bad offsets leave the
    // column as it was.
    wire::MemoryInput again(out.Bytes());
    // The second body's offsets are shifted by the previous end of 3, so they read 6, 6.
    back->LoadBody(again, 2);
    EXPECT_EQ(a->Offsets(), (std::vector<uint64_t>{3, 3, 6, 6}));
    EXPECT_TRUE(a->GetAsColumn(2)->As<ColumnNullable>()->IsNull(1));
    // Offsets 5 then 1 go backwards, so loading them throws ProtocolError and the size stays at 4.
    std::string descending("\5\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0", 16);
    wire::MemoryInput bad(descending);
    EXPECT_THROW(back->LoadBody(bad, 2), ProtocolError);
    EXPECT_EQ(a->Size(), 4u);
}

}  // namespace
