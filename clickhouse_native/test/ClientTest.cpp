// The client against the local 18.16 server: handshake, select of every column type over
// several blocks, errors and the refusal to reuse a broken connection.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <system_error>

#include "clickhouse_native/test/ChTestUtil.h"

using namespace clickhouse;

namespace {

// Expects the exact identity of the local server: 18.16.1, revision 54412, zone Etc/UTC. Two pings
// in a row show that the connection stays usable after a ping.
TEST(ClientHandshake, ReportsServerVersion) {
    auto c = chtest::connect();
    const ServerInfo& s = c->GetServerInfo();
    EXPECT_EQ(s.name, "ClickHouse");
    EXPECT_EQ(s.version_major, 18u);
    EXPECT_EQ(s.version_minor, 16u);
    EXPECT_EQ(s.version_patch, 1u);
    EXPECT_EQ(s.revision, 54412u);
    EXPECT_EQ(s.timezone, "Etc/UTC");
    c->Ping();
    c->Ping();
}

// The constructor performs the login, so each refusal surfaces as a ServerException from
// constructing the Client. The test expects code 193 for the wrong password and 81 for the missing
// database, whose name must appear in the message.
TEST(ClientHandshake, RefusedLoginAndDatabase) {
    try {
        Client c(chtest::localOptions().SetPassword("wrong"));
        FAIL() << "login with a wrong password succeeded";
    } catch (const ServerException& e) {
        EXPECT_EQ(e.GetCode(), 193);
    }
    try {
        Client c(chtest::localOptions().SetDefaultDatabase("no_such_db_zel"));
        FAIL() << "login into a missing database succeeded";
    } catch (const ServerException& e) {
        EXPECT_EQ(e.GetCode(), 81);
        EXPECT_NE(std::string(e.what()).find("no_such_db_zel"), std::string::npos);
    }
}

// Nothing listens on port 1 of the loopback address. With a 300 ms connect time-out the attempt
// must throw std::system_error, and the time check shows that the configured limit, not a system
// default, ends the wait.
TEST(ClientHandshake, UnreachablePortFailsWithinConnectTimeout) {
    auto o = chtest::localOptions();
    // A port nobody listens on.
    for (auto [host, port] : {std::pair<std::string, uint16_t>{"127.0.0.1", 1}}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(Client(ClientOptions(o).SetHost(host).SetPort(port).SetConnectionConnectTimeout(
                         std::chrono::milliseconds(300))),
                     std::system_error)
            << host;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << host;
    }
}

TEST(ClientSelect, EveryTypeOverSeveralBlocks) {
    auto c = chtest::connect();
    // With 30000 rows per block, 200000 rows need at least 7 data blocks, since 200000 / 30000
    // rounds up to 7.
    c->Execute("SET max_block_size = 30000");
    std::vector<size_t> blockRows;
    size_t headers = 0, ends = 0, n = 0;
    c->Select(
        "SELECT toUInt8(number % 256) AS u8, toUInt16(number) AS u16, toUInt32(number) AS u32, number AS u64,"
        " toInt8(number % 256 - 128) AS i8, toInt16(-number) AS i16, toInt32(-number) AS i32, -toInt64(number) AS i64,"
        " toFloat32(number / 4) AS f32, number / 8 AS f64, toString(number) AS s, toFixedString(toString(number % 10), 3) AS fs,"
        " toDate(number % 30000) AS d, toDateTime(number, 'UTC') AS dtz, toDateTime(number) AS dt,"
        " if(number % 3 = 0, NULL, number / 2) AS nf, if(number % 5 = 0, NULL, toString(number)) AS ns,"
        " range(toUInt32(number % 4)) AS arr FROM system.numbers LIMIT 200000",
        [&](const Block& b) {
            // The callback sees three kinds of block: one header with all columns and no rows, the
            // data blocks, and a final block with no columns that marks the end.
            if (b.GetColumnCount() == 0) {
                ++ends;
                return;
            }
            if (b.GetRowCount() == 0) {
                ++headers;
                // The header already carries the full type text, including the zone of column 13.
                EXPECT_EQ(b.GetColumnType(13), "DateTime('UTC')");
                EXPECT_EQ(b.GetColumnType(15), "Nullable(Float64)");
                return;
            }
            blockRows.push_back(b.GetRowCount());
            auto u8 = b[0]->As<ColumnUInt8>();
            auto u16 = b[1]->As<ColumnUInt16>();
            auto u32 = b[2]->As<ColumnUInt32>();
            auto u64 = b[3]->As<ColumnUInt64>();
            auto i8 = b[4]->As<ColumnInt8>();
            auto i16 = b[5]->As<ColumnInt16>();
            auto i32 = b[6]->As<ColumnInt32>();
            auto i64 = b[7]->As<ColumnInt64>();
            auto f32 = b[8]->As<ColumnFloat32>();
            auto f64 = b[9]->As<ColumnFloat64>();
            auto s = b[10]->As<ColumnString>();
            auto fs = b[11]->As<ColumnFixedString>();
            auto d = b[12]->As<ColumnDate>();
            auto dtz = b[13]->As<ColumnDateTime>();
            auto dt = b[14]->As<ColumnDateTime>();
            auto nf = b[15]->As<ColumnNullable>();
            auto ns = b[16]->As<ColumnNullable>();
            auto arr = b[17]->As<ColumnArray>();
            ASSERT_TRUE(u8 && u16 && u32 && u64 && i8 && i16 && i32 && i64 && f32 && f64 && s && fs && d && dtz &&
                        dt && nf && ns && arr);
            // As<T> returns null when the column is of another type, rather than throwing. A
            // DateTime column does not pass as UInt32.
            EXPECT_FALSE(b[2]->As<ColumnUInt64>());  // a mismatch gives null
            EXPECT_FALSE(b[13]->As<ColumnUInt32>());
            EXPECT_EQ(dtz->Timezone(), "UTC");
            auto nfv = nf->Nested()->As<ColumnFloat64>();
            auto nsv = ns->Nested()->As<ColumnString>();
            auto arrv = arr->Nested()->As<ColumnUInt32>();
            ASSERT_TRUE(nfv && nsv && arrv);
            // n keeps counting across blocks, so each block must start exactly where the previous
            // one ended.
            for (size_t r = 0; r < b.GetRowCount(); ++r, ++n) {
                ASSERT_EQ(u64->At(r), n);
                ASSERT_EQ(u8->At(r), n % 256);
                ASSERT_EQ(u16->At(r), uint16_t(n));
                ASSERT_EQ(u32->At(r), uint32_t(n));
                // The server's toInt8(number % 256 - 128) is mirrored here. For example, n = 0
                // gives -128 and n = 255 gives 127.
                ASSERT_EQ(i8->At(r), int8_t(int(n % 256) - 128));
                ASSERT_EQ(i16->At(r), int16_t(-int64_t(n)));
                ASSERT_EQ(i32->At(r), -int32_t(n));
                ASSERT_EQ(i64->At(r), -int64_t(n));
                ASSERT_EQ(f32->At(r), float(n) / 4);
                ASSERT_EQ(f64->At(r), double(n) / 8);
                ASSERT_EQ(s->At(r), std::to_string(n));
                // FixedString(3) pads the one-digit string with two zero bytes, so 7 reads back as
                // "7\0\0".
                ASSERT_EQ(fs->At(r), std::to_string(n % 10) + std::string(2, '\0'));
                ASSERT_EQ(d->RawAt(r), n % 30000);
                // RawAt gives the stored day number, and At gives seconds at 86400 per day: raw 2
                // reads as 172800.
                ASSERT_EQ(d->At(r), std::time_t(n % 30000) * 86400);
                ASSERT_EQ(dtz->At(r), std::time_t(n));
                ASSERT_EQ(dt->At(r), std::time_t(n));
                // Every third row is null, and only the non-null rows have their nested value
                // compared.
                ASSERT_EQ(nf->IsNull(r), n % 3 == 0);
                if (n % 3) {
                    ASSERT_EQ(nfv->At(r), double(n) / 2);
                }
                ASSERT_EQ(ns->IsNull(r), n % 5 == 0);
                if (n % 5) {
                    ASSERT_EQ(nsv->At(r), std::to_string(n));
                }
                // range(n % 4) yields 0 .. n % 4 - 1, so row n = 6 holds [0, 1].
                ASSERT_EQ(arr->GetSize(r), n % 4);
                auto row = arr->GetAsColumn(r)->As<ColumnUInt32>();
                for (size_t k = 0; k < row->Size(); ++k) {
                    ASSERT_EQ(row->At(k), k);
                }
            }
        });
    EXPECT_EQ(n, 200000u);
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(ends, 1u);
    // The 7-block lower bound follows from the row count and max_block_size set above. No block
    // may exceed that size.
    EXPECT_GE(blockRows.size(), 7u);
    for (size_t r : blockRows) {
        EXPECT_LE(r, 30000u);
    }
}

// The select loads a block into the previous block's columns where the callback kept
// none of them: whatever the callback did keep (a block, one column, the part of a
// Nullable) must still hold its own rows after the select.
TEST(ClientSelect, WhatTheCallbackKeepsSurvivesLaterBlocks) {
    auto c = chtest::connect();
    c->Execute("SET max_block_size = 10000");
    std::vector<Block> blocks;
    std::vector<ColumnRef> strings;
    std::vector<ColumnRef> nullableParts;
    std::vector<uint64_t> firsts;
    size_t seen = 0;
    c->Select("SELECT number AS n, toString(number) AS s, if(number % 2 = 0, NULL, number) AS m"
              " FROM system.numbers LIMIT 100000",
              [&](const Block& b) {
                  if (b.GetRowCount() == 0) {
                      return;
                  }
                  const uint64_t first = b[0]->As<ColumnUInt64>()->At(0);
                  // Works in a cycle of four: keep the whole block, keep only its string column,
                  // keep only the nested part of the Nullable, then keep nothing. The fourth block
                  // lets the select load the next block into reused columns.
                  switch (seen++ % 4) {
                      case 0: blocks.push_back(b); break;
                      case 1: strings.push_back(b[1]); break;
                      case 2: nullableParts.push_back(b[2]->As<ColumnNullable>()->Nested()); break;
                      default: return;  // dropped: its columns may be loaded anew
                  }
                  firsts.push_back(first);
              });
    // 100000 rows in blocks of at most 10000 give at least 10 data blocks. At least 8 are
    // required, so each kind of kept block occurs twice.
    ASSERT_GE(seen, 8u);
    size_t k = 0, bi = 0, si = 0, ni = 0;
    // Replays the same cycle. firsts holds an entry only for kept blocks, so k advances only for
    // those.
    for (size_t i = 0; i < seen; ++i) {
        if (i % 4 == 3) {
            continue;
        }
        const uint64_t first = firsts[k++];
        if (i % 4 == 0) {
            auto n = blocks[bi++][0]->As<ColumnUInt64>();
            for (size_t r = 0; r < n->Size(); ++r) {
                ASSERT_EQ(n->At(r), first + r);
            }
        } else if (i % 4 == 1) {
            auto s = strings[si++]->As<ColumnString>();
            for (size_t r = 0; r < s->Size(); ++r) {
                ASSERT_EQ(s->At(r), std::to_string(first + r));
            }
        } else {
            auto m = nullableParts[ni++]->As<ColumnUInt64>();
            for (size_t r = 0; r < m->Size(); ++r) {
                // Even numbers are null in m, so only odd ones are compared.
                if ((first + r) % 2) {
                    ASSERT_EQ(m->At(r), first + r);
                }
            }
        }
    }
}

// With LIMIT 0 the callback runs exactly twice: the header block with two columns and no rows,
// then the end marker with neither.
TEST(ClientSelect, EmptyResultGivesHeaderAndEndMarker) {
    auto c = chtest::connect();
    std::vector<std::pair<size_t, size_t>> shapes;
    c->Select("SELECT number, toString(number) AS s FROM system.numbers LIMIT 0",
              [&](const Block& b) { shapes.emplace_back(b.GetColumnCount(), b.GetRowCount()); });
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_EQ(shapes[0], std::make_pair(size_t(2), size_t(0)));
    EXPECT_EQ(shapes[1], std::make_pair(size_t(0), size_t(0)));
}

TEST(ClientErrors, ServerExceptionCarriesCodeAndText) {
    auto c = chtest::connect();
    try {
        c->Select("SELECT * FROM no_such_table_zel", [](const Block&) {});
        FAIL() << "select from a missing table succeeded";
    } catch (const ServerException& e) {
        // The test expects code 60 for the missing table. Both the code and the table name must
        // appear in what().
        EXPECT_EQ(e.GetCode(), 60);
        EXPECT_EQ(e.GetException().name, "DB::Exception");
        EXPECT_NE(e.GetException().display_text.find("no_such_table_zel"), std::string::npos);
        std::string what = e.what();
        EXPECT_NE(what.find("60"), std::string::npos);
        EXPECT_NE(what.find("no_such_table_zel"), std::string::npos);
    }
    // The reply may have been cut short: the client refuses to go on until rebuilt.
    auto start = std::chrono::steady_clock::now();
    // After a server exception the client refuses at once with ProtocolError. The one-second bound
    // shows that no network round trip happens.
    EXPECT_THROW(c->Ping(), ProtocolError);
    EXPECT_THROW(c->Execute("SELECT 1"), ProtocolError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // no network wait
}

TEST(ClientErrors, ExceptionMidStreamAndFromCallback) {
    auto c = chtest::connect();
    size_t rows = 0;
    // The server throws at row 150000, after earlier blocks may already have reached the callback.
    // rows is summed but not checked.
    EXPECT_THROW(c->Select("SELECT throwIf(number = 150000) FROM system.numbers LIMIT 200000",
                           [&](const Block& b) { rows += b.GetRowCount(); }),
                 ServerException);
    auto d = chtest::connect();
    // An exception thrown by the callback leaves Select unchanged, as std::runtime_error, and
    // leaves that client refusing further calls.
    EXPECT_THROW(d->Select("SELECT number FROM system.numbers LIMIT 100000",
                           [](const Block& b) {
                               if (b.GetRowCount()) throw std::runtime_error("callback failed");
                           }),
                 std::runtime_error);
    EXPECT_THROW(d->Ping(), ProtocolError);
    // A new client from the same options works.
    Client again(d->GetOptions());
    again.Ping();
}

TEST(ClientErrors, PingBeforeQueryRebuildsABrokenConnection) {
    // With SetPingBeforeQuery(true), a client broken by the failed select rebuilds its connection
    // on the next query instead of throwing ProtocolError.
    Client c(chtest::localOptions().SetPingBeforeQuery(true));
    EXPECT_THROW(c.Select("SELECT * FROM no_such_table_zel", [](const Block&) {}), ServerException);
    uint64_t one = 0;
    c.Select("SELECT toUInt64(1)", [&](const Block& b) {
        if (b.GetRowCount()) one = b[0]->As<ColumnUInt64>()->At(0);
    });
    EXPECT_EQ(one, 1u);
}

TEST(ClientErrors, ReceiveTimeoutOnSlowQuery) {
    // The receive time-out is 300 ms against a query that sleeps 3 s. The call must fail with
    // std::errc::timed_out well before the query ends, and the client is unusable afterwards.
    Client c(chtest::localOptions().SetConnectionRecvTimeout(std::chrono::milliseconds(300)));
    auto start = std::chrono::steady_clock::now();
    try {
        c.Select("SELECT sleep(3)", [](const Block&) {});
        FAIL() << "slow query did not time out";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_THROW(c.Ping(), ProtocolError);
}

TEST(ClientExecute, DdlAndInlineValuesAreRefused) {
    auto c = chtest::connect();
    c->Execute("DROP TABLE IF EXISTS zel_native_ddl");
    c->Execute("CREATE TABLE zel_native_ddl (a UInt32, s String) ENGINE = MergeTree ORDER BY a");
    // Execute also runs DDL and INSERT ... SELECT, and the count of 10 confirms that the rows
    // arrived.
    c->Execute("INSERT INTO zel_native_ddl SELECT toUInt32(number), toString(number) FROM system.numbers LIMIT 10");
    uint64_t count = 0;
    c->Select("SELECT count() FROM zel_native_ddl", [&](const Block& b) {
        if (b.GetRowCount()) count = b[0]->As<ColumnUInt64>()->At(0);
    });
    EXPECT_EQ(count, 10u);
    // 18.16 ignores inline rows and waits for blocks: that must not pass as success.
    EXPECT_THROW(c->Execute("INSERT INTO zel_native_ddl VALUES (1, 'x')"), UnimplementedError);
    // The table is dropped through a fresh client, not c, which just had its insert refused.
    auto d = chtest::connect();
    d->Execute("DROP TABLE zel_native_ddl");
}

TEST(ClientTypes, UnknownTypeIsNamed) {
    auto c = chtest::connect();
    try {
        // The server does send Decimal columns, but reading one throws UnimplementedError naming
        // the type.
        c->Select("SELECT toDecimal32(1, 2) AS x", [](const Block&) {});
        FAIL();
    } catch (const UnimplementedError& e) {
        EXPECT_NE(std::string(e.what()).find("Decimal"), std::string::npos) << e.what();
    }
}

}  // namespace
