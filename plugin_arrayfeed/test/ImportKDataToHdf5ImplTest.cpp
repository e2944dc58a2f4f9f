// The HDF5 writer against real files: opening and creating, the table layouts as HDF5 reports
// them, appends filtered against the stored tail, the tail repair and the stored conversions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "plugin_arrayfeed/src/ImportKDataToHdf5Impl.h"
#include "plugin_arrayfeed/test/H5TestFiles.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::arrayfeed_test;
using spdlog::level::err;
using spdlog::level::warn;

namespace {

KRecord bar(uint64_t number, double close = 10.0) {
    return KRecord(Datetime(number), close, close + 1, close - 1, close, close * 100, 100);
}

std::string fileBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint64_t> datetimes(const std::vector<KRow>& rows) {
    std::vector<uint64_t> out;
    for (const auto& r : rows) {
        out.push_back(r.datetime);
    }
    return out;
}

using WriterTest = TempDirTest;

TEST_F(WriterTest, OpensCreatesOrRefusesItsFile) {
    const std::string created = path("sh_day.h5");
    {
        standin::LogCapture log;
        ImportKDataToHdf5Impl writer(created);
        EXPECT_TRUE(writer.hasFile());
        EXPECT_EQ(log.count(err, ""), 0u);
        writer.addKRecordList("SH", "600000", {bar(202403040000)}, KQuery::DAY);
    }
    EXPECT_GT(H5Fis_hdf5(created.c_str()), 0);
    {
        // Opened again read-write: the stored row stays and later rows follow it.
        ImportKDataToHdf5Impl writer(created);
        ASSERT_TRUE(writer.hasFile());
        writer.addKRecordList("SH", "600000", {bar(202403050000)}, KQuery::DAY);
    }
    EXPECT_EQ(datetimes(readRows<KRow>(created, "/data/SH600000")),
              (std::vector<uint64_t>{202403040000, 202403050000}));

    // An empty file, as a create that found the disk full leaves it, holds nothing: it is created
    // again. A file of a single byte that is no HDF5 file is left alone, as any such file.
    const std::string empty = path("empty.h5");
    std::ofstream{empty};
    {
        standin::LogCapture log;
        ImportKDataToHdf5Impl writer(empty);
        EXPECT_TRUE(writer.hasFile());
        EXPECT_EQ(log.count(warn, "File " + empty + " is empty"), 1u);
        writer.addKRecordList("SH", "600000", {bar(202403040000)}, KQuery::DAY);
    }
    EXPECT_EQ(readRows<KRow>(empty, "/data/SH600000").size(), 1u);

    const std::string text = path("notes.h5");
    std::ofstream(text) << "not hdf5 at all";
    const std::string byte = path("byte.h5");
    std::ofstream(byte) << "x";
    const std::string missingDir = path("nowhere/sh_day.h5");
    struct Case {
        std::string file;
        std::string message;
    };
    for (const Case& c : {Case{text, "File " + text + " is not a HDF5 file!"},
                          Case{byte, "File " + byte + " is not a HDF5 file!"},
                          Case{missingDir, "Can't open " + missingDir + "!"}}) {
        standin::LogCapture log;
        ImportKDataToHdf5Impl writer(c.file);
        EXPECT_FALSE(writer.hasFile()) << c.file;
        EXPECT_EQ(log.count(err, c.message), 1u) << c.message;
        // A writer without a file does nothing at all.
        writer.addKRecordList("SH", "600000", {bar(202403040000)}, KQuery::DAY);
        EXPECT_TRUE(writer.getLastDatetime("SH", "600000", KQuery::DAY).isNull());
    }
    EXPECT_EQ(fileBytes(text), "not hdf5 at all");
    EXPECT_EQ(fileBytes(byte), "x");
    EXPECT_FALSE(std::filesystem::exists(missingDir));
}

// Row size, member names, offsets and types, chunking and compression of the four kinds, as
// HDF5 itself reports them.
TEST_F(WriterTest, TablesHaveTheirLayouts) {
    {
        ImportKDataToHdf5Impl day(path("day.h5")), time(path("time.h5")), trans(path("trans.h5"));
        day.addKRecordList("SH", "600000", {bar(202403040000)}, KQuery::DAY);
        time.addTimeLineList("SH", "600000", {TimeLineRecord(Datetime(202403040931), 1, 1)});
        trans.addTransList("SH", "600000", {TransRecord(Datetime(20240304093105), 1, 1, 1)});
    }
    // The index layout is planted by the index table function through the raw table
    // interface elsewhere; its creation is checked through updateIndex.
    struct Member {
        const char* name;
        size_t offset;
        hid_t type;
    };
    struct Layout {
        std::string file;
        size_t rowSize;
        hsize_t chunk;
        std::vector<Member> members;
    };
    const std::vector<Layout> layouts = {
        {path("day.h5"),
         40,
         240,
         {{"datetime", 0, H5T_NATIVE_UINT64},
          {"openPrice", 8, H5T_NATIVE_UINT},
          {"highPrice", 12, H5T_NATIVE_UINT},
          {"lowPrice", 16, H5T_NATIVE_UINT},
          {"closePrice", 20, H5T_NATIVE_UINT},
          {"transAmount", 24, H5T_NATIVE_UINT64},
          {"transCount", 32, H5T_NATIVE_UINT64}}},
        {path("time.h5"),
         24,
         240,
         {{"datetime", 0, H5T_NATIVE_UINT64}, {"price", 8, H5T_NATIVE_UINT64}, {"vol", 16, H5T_NATIVE_UINT64}}},
        {path("trans.h5"),
         32,
         2903,
         {{"datetime", 0, H5T_NATIVE_UINT64},
          {"price", 8, H5T_NATIVE_UINT64},
          {"vol", 16, H5T_NATIVE_UINT64},
          {"buyorsell", 24, H5T_NATIVE_UINT8}}},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.file);
        hid_t f = H5Fopen(l.file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        hid_t d = H5Dopen2(f, "/data/SH600000", H5P_DEFAULT);
        ASSERT_GE(d, 0);
        hid_t type = H5Dget_type(d);
        EXPECT_EQ(H5Tget_class(type), H5T_COMPOUND);
        EXPECT_EQ(H5Tget_size(type), l.rowSize);
        ASSERT_EQ(H5Tget_nmembers(type), static_cast<int>(l.members.size()));
        for (unsigned i = 0; i < l.members.size(); ++i) {
            char* name = H5Tget_member_name(type, i);
            EXPECT_STREQ(name, l.members[i].name);
            H5free_memory(name);
            EXPECT_EQ(H5Tget_member_offset(type, i), l.members[i].offset) << l.members[i].name;
            hid_t mt = H5Tget_member_type(type, i);
            EXPECT_GT(H5Tequal(mt, l.members[i].type), 0) << l.members[i].name;
            H5Tclose(mt);
        }
        hid_t plist = H5Dget_create_plist(d);
        EXPECT_EQ(H5Pget_layout(plist), H5D_CHUNKED);
        hsize_t chunk = 0;
        H5Pget_chunk(plist, 1, &chunk);
        EXPECT_EQ(chunk, l.chunk);
        ASSERT_EQ(H5Pget_nfilters(plist), 1);
        unsigned flags = 0;
        size_t nvalues = 0;
        EXPECT_EQ(H5Pget_filter2(plist, 0, &flags, &nvalues, nullptr, 0, nullptr, nullptr), H5Z_FILTER_DEFLATE);
        hid_t space = H5Dget_space(d);
        hsize_t dims = 0, maxdims = 0;
        H5Sget_simple_extent_dims(space, &dims, &maxdims);
        EXPECT_EQ(dims, 1u);
        EXPECT_EQ(maxdims, H5S_UNLIMITED);
        H5Sclose(space);
        H5Pclose(plist);
        H5Tclose(type);
        H5Dclose(d);
        H5Fclose(f);
    }
}

TEST_F(WriterTest, AppendsOnlyRecordsAfterTheStoredTail) {
    const std::string file = path("sh_day.h5");
    ImportKDataToHdf5Impl writer(file);
    writer.addKRecordList("SH", "600000", {bar(202403040000), bar(202403050000)}, KQuery::DAY);
    {
        standin::LogCapture log;
        // The stored tail again, a null date-time (refused), an earlier one inside the list and two new.
        writer.addKRecordList("SH", "600000",
                              {bar(202403050000), bar(202403060000), KRecord(), bar(202403040000), bar(202403070000)},
                              KQuery::DAY);
        EXPECT_EQ(log.count(warn, "SH600000: Ignore out-of-order or duplicate record (datetime: 2024-03-05 00:00:00)!"),
                  1u);
        EXPECT_EQ(log.count(warn, "SH600000: Ignore out-of-order or duplicate record (datetime: 2024-03-04 00:00:00)!"),
                  1u);
        EXPECT_EQ(log.count(err, "SH600000: 1 record(s) dated with the null or the largest date-time refused!"), 1u);
        EXPECT_EQ(log.records().size(), 3u);
    }
    EXPECT_EQ(datetimes(readRows<KRow>(file, "/data/SH600000")),
              (std::vector<uint64_t>{202403040000, 202403050000, 202403060000, 202403070000}));
    EXPECT_EQ(writer.getLastDatetime("SH", "600000", KQuery::DAY), Datetime(202403070000));

    // Every record old: the file is not touched at all.
    const std::string before = fileBytes(file);
    {
        standin::LogCapture log;
        writer.addKRecordList("SH", "600000", {bar(202403060000), bar(202403070000)}, KQuery::DAY);
        EXPECT_EQ(log.count(warn, "Ignore out-of-order"), 2u);
    }
    EXPECT_EQ(fileBytes(file), before);

    // Another stock gets a table of its own; the code is used as given.
    writer.addKRecordList("SH", "abc", {bar(202403040000)}, KQuery::DAY);
    EXPECT_EQ(readRows<KRow>(file, "/data/SHabc").size(), 1u);
    EXPECT_FALSE(hasLink(file, "/data/SHABC"));
}

TEST_F(WriterTest, LastDatetimeOfMissingEmptyAndFilledTables) {
    const std::string file = path("sh_day.h5");
    {
        ImportKDataToHdf5Impl writer(file);
        standin::LogCapture log;
        EXPECT_TRUE(writer.getLastDatetime("SH", "600000", KQuery::DAY).isNull());
        EXPECT_TRUE(log.records().empty());
    }
    // The read created the group, but no table.
    EXPECT_TRUE(hasLink(file, "/data"));
    EXPECT_FALSE(hasLink(file, "/data/SH600000"));

    writeRawRows<KRow>(file, "/data", "SH600000", {});
    writeRawRows<TimeLineRow>(file, "/data", "SH600001", {{202403041502, 1, 1}});
    writeRawRows<TransRow>(file, "/data", "SH600002", {{20240304093105, 1, 1, 0}});
    writeRawRows<KRow>(file, "/data", "SH600003", {{202403040000}, {202403050935}});
    ImportKDataToHdf5Impl writer(file);
    EXPECT_TRUE(writer.getLastDatetime("SH", "600000", KQuery::DAY).isNull());
    EXPECT_EQ(writer.getLastDatetime("SH", "600001", "TIMELINE"), Datetime(202403041502));
    EXPECT_EQ(writer.getLastDatetime("SH", "600002", "TRANSDATA"), Datetime(2024, 3, 4, 9, 31, 5));
    EXPECT_EQ(writer.getLastDatetime("SH", "600002", KQuery::TRANS), Datetime(2024, 3, 4, 9, 31, 5));
    EXPECT_EQ(writer.getLastDatetime("SH", "600003", KQuery::MIN5), Datetime(202403050935));
}

// A tail the host cannot read as a date-time moves the stock's base table and, for day and
// 5-minute files, its index tables under "/damaged" with their rows; the next append starts the
// stock afresh.
TEST_F(WriterTest, UnreadableTailMovesTheStocksTablesAside) {
    struct Case {
        KQuery::KType ktype;
        std::vector<std::string> groups;  // moved, in this order, "/data" first
    };
    const std::vector<Case> cases = {
        {KQuery::DAY, {"/data", "/week", "/month", "/quarter", "/halfyear", "/year"}},
        {KQuery::MIN5, {"/data", "/min15", "/min30", "/min60", "/hour2"}},
        {KQuery::MIN, {"/data"}},
        {"TIMELINE", {"/data"}},
        {KQuery::TRANS, {"/data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ktype);
        const std::string file = path(c.ktype + ".h5");
        { ImportKDataToHdf5Impl(file).getLastDatetime("SH", "600000", c.ktype); }
        if (c.ktype == "TIMELINE") {
            writeRawRows<TimeLineRow>(file, "/data", "SH600000", {{202403040931, 1, 1}, {12345, 1, 1}});
        } else if (c.ktype == KQuery::TRANS) {
            writeRawRows<TransRow>(file, "/data", "SH600000", {{20240304093105, 1, 1, 0}, {12345, 1, 1, 0}});
        } else {
            writeRawRows<KRow>(file, "/data", "SH600000", {{202403040000}, {12345}});
        }
        // One index table exists: it goes aside with the base table, the missing ones are passed over.
        if (c.groups.size() > 1) {
            writeRawRows<IndexRow>(file, c.groups[2], "SH600000", {{202403310000, 0}});
        }
        writeRawRows<KRow>(file, "/data", "SH600001", {{202403040000}});

        ImportKDataToHdf5Impl writer(file);
        {
            standin::LogCapture log;
            EXPECT_TRUE(writer.getLastDatetime("SH", "600000", c.ktype).isNull());
            EXPECT_EQ(log.count(err, "Failed to get last datetime SH600000 " + c.ktype + "! "), 1u);
            EXPECT_EQ(
                log.count(warn, "The tail record of SH600000 " + c.ktype + " is invalid, move related tables aside!"),
                1u);
            EXPECT_EQ(log.count(warn, "Moved h5 table /data/SH600000 aside to /damaged/data/SH600000.1!"), 1u);
            EXPECT_EQ(log.count(warn, "Moved h5 table "), c.groups.size() > 1 ? 2u : 1u);
            EXPECT_EQ(log.count(err, "Failed move"), 0u);
        }
        for (const auto& g : c.groups) {
            EXPECT_FALSE(hasLink(file, g + "/SH600000")) << g;
        }
        EXPECT_TRUE(hasLink(file, "/data/SH600001"));
        if (c.ktype == "TIMELINE") {
            EXPECT_EQ(readRows<TimeLineRow>(file, "/damaged/data/SH600000.1").size(), 2u);
        } else if (c.ktype == KQuery::TRANS) {
            EXPECT_EQ(readRows<TransRow>(file, "/damaged/data/SH600000.1").size(), 2u);
        } else {
            EXPECT_EQ(readRows<KRow>(file, "/damaged/data/SH600000.1").size(), 2u);
        }
        if (c.groups.size() > 1) {
            EXPECT_EQ(readRows<IndexRow>(file, "/damaged" + c.groups[2] + "/SH600000.1"),
                      (std::vector<IndexRow>{{202403310000, 0}}));
        }

        if (c.ktype == "TIMELINE") {
            writer.addTimeLineList("SH", "600000", {TimeLineRecord(Datetime(202403040931), 2, 3)});
            EXPECT_EQ(readRows<TimeLineRow>(file, "/data/SH600000"),
                      (std::vector<TimeLineRow>{{202403040931, 2000, 3}}));
        } else if (c.ktype == KQuery::TRANS) {
            writer.addTransList("SH", "600000", {TransRecord(Datetime(20240304093105), 2, 3, 1)});
            EXPECT_EQ(readRows<TransRow>(file, "/data/SH600000"),
                      (std::vector<TransRow>{{20240304093105, 2000, 3, 1}}));
        } else {
            writer.addKRecordList("SH", "600000", {bar(202403040000), bar(202403050000)}, c.ktype);
            EXPECT_EQ(readRows<KRow>(file, "/data/SH600000").size(), 2u);
        }
    }
}

// When the tables cannot go aside (here "/damaged" is a table, not a group), they stay where they
// are with their rows, and appends leave them alone rather than add rows after the unreadable
// tail. The index tables are tried first, so that none is left over a fresh base table.
TEST_F(WriterTest, UnreadableTailThatCannotGoAsideStaysAndTakesNoRows) {
    for (const bool withIndex : {false, true}) {
        SCOPED_TRACE(withIndex);
        const std::string file = path(withIndex ? "indexed.h5" : "day.h5");
        { ImportKDataToHdf5Impl(file).getLastDatetime("SH", "600000", KQuery::DAY); }
        writeRawRows<KRow>(file, "/data", "SH600000", {{202403040000}, {12345}});
        if (withIndex) {
            writeRawRows<IndexRow>(file, "/week", "SH600000", {{202403080000, 0}});
        }
        writePlainDataset(file, "/damaged");
        ImportKDataToHdf5Impl writer(file);
        standin::LogCapture log;
        writer.addKRecordList("SH", "600000", {bar(202403050000)}, KQuery::DAY);
        const std::string first = withIndex ? "/week" : "/data";
        EXPECT_EQ(
            log.count(err, "Failed move h5 table " + first + "/SH600000 aside to /damaged" + first + "/SH600000.1!"),
            1u);
        EXPECT_EQ(log.count(err, "Failed move"), 1u);
        EXPECT_TRUE(writer.getLastDatetime("SH", "600000", KQuery::DAY).isNull());
        EXPECT_EQ(datetimes(readRows<KRow>(file, "/data/SH600000")), (std::vector<uint64_t>{202403040000, 12345}));
        EXPECT_EQ(hasLink(file, "/week/SH600000"), withIndex);
    }
}

// A call that fails after it took room for its rows, here at a stock table that cannot grow,
// gives that room back all the same; the file keeps no more than a standing room of a few MiB
// past its end while it is open, and nothing once it is closed.
TEST_F(WriterTest, ACallThatFailsGivesBackTheRoomItTook) {
    const std::string file = path("day.h5");
    { ImportKDataToHdf5Impl(file).addKRecordList("SH", "600000", {bar(202403040000)}, KQuery::DAY); }
    {
        // A table of the row layout with a fixed size, not chunked: it cannot be extended.
        hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        const hsize_t rows = 1;
        hid_t space = H5Screate_simple(1, &rows, nullptr);
        hid_t type = kRowType();
        hid_t table = H5Dcreate2(f, "/data/SH600001", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        const KRow row{202403040000};
        ASSERT_GE(H5Dwrite(table, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &row), 0);
        H5Dclose(table);
        H5Tclose(type);
        H5Sclose(space);
        H5Fclose(f);
    }
    // Rows for more room than the standing room.
    KRecordList records;
    for (int i = 0; i < 200000; ++i) {
        records.emplace_back(Datetime(2024, 3, 5) + TimeDelta(0, 0, i), 10, 11, 9, 10, 1000, 100);
    }
    auto roomPastTheEnd = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_blocks * 512 - st.st_size;
    };
    {
        ImportKDataToHdf5Impl writer(file);
        standin::LogCapture log;
        writer.addKRecordList("SH", "600001", records, KQuery::DAY);
        EXPECT_EQ(log.count(err, "unknown exception"), 1u);
        EXPECT_LT(roomPastTheEnd(), 256 * 1024);
        writer.addKRecordList("SH", "600000", {bar(202403050000)}, KQuery::DAY);
        EXPECT_LT(roomPastTheEnd(), 6 * 1024 * 1024);
    }
    EXPECT_LT(roomPastTheEnd(), 256 * 1024);
}

TEST_F(WriterTest, StoresThousandthsTenthsAndDateTimeNumbers) {
    const std::string day = path("day.h5"), time = path("time.h5"), trans = path("trans.h5");
    {
        ImportKDataToHdf5Impl writer(day);
        writer.addKRecordList("SH", "600000",
                              {KRecord(Datetime(202403040931), 1.0005, 2.5, 0.0004, 12.3456, 1234.56, 100.5)},
                              KQuery::MIN5);
    }
    EXPECT_EQ(readRows<KRow>(day, "/data/SH600000"),
              (std::vector<KRow>{{202403040931, 1001, 2500, 0, 12346, 12346, 101}}));
    {
        ImportKDataToHdf5Impl writer(time);
        writer.addTimeLineList("SH", "600000",
                               {TimeLineRecord(Datetime(2024, 3, 4, 9, 31, 59), 12.3456, 100.9),
                                TimeLineRecord(Datetime(2024, 3, 4, 9, 32), 1.5, 7)});
    }
    EXPECT_EQ(readRows<TimeLineRow>(time, "/data/SH600000"),
              (std::vector<TimeLineRow>{{202403040931, 12346, 100}, {202403040932, 1500, 7}}));
    {
        ImportKDataToHdf5Impl writer(trans);
        writer.addTransList("SH", "600000",
                            {TransRecord(Datetime(2024, 3, 4, 9, 30, 5), 12.3456, 100.9, 1),
                             TransRecord(Datetime(2024, 3, 4, 9, 30, 6), 1, 1, 258),
                             TransRecord(Datetime(2024, 3, 4, 9, 30, 7), 1, 1, -1)});
    }
    EXPECT_EQ(readRows<TransRow>(trans, "/data/SH600000"),
              (std::vector<TransRow>{
                  {20240304093005, 12346, 100, 1}, {20240304093006, 1000, 1, 2}, {20240304093007, 1000, 1, 255}}));
    // The seven bytes after the direction are padding, written as zeros.
    hid_t f = H5Fopen(trans.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, "/data/SH600000", H5P_DEFAULT);
    hid_t type = H5Dget_type(d);
    std::vector<unsigned char> raw(3 * 32, 0xff);
    ASSERT_GE(H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()), 0);
    for (size_t row = 0; row < 3; ++row) {
        for (size_t b = 25; b < 32; ++b) {
            EXPECT_EQ(raw[row * 32 + b], 0) << row << ":" << b;
        }
    }
    H5Tclose(type);
    H5Dclose(d);
    H5Fclose(f);
}

// Values a field cannot hold are clamped into it, with one warning per call.
TEST_F(WriterTest, ClampsValuesOutsideTheirFields) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string day = path("day.h5"), trans = path("trans.h5");
    {
        ImportKDataToHdf5Impl writer(day);
        standin::LogCapture log;
        writer.addKRecordList("SH", "600000",
                              {KRecord(Datetime(202403040000), -1.0, 4294967.2954, 4294967.2955, nan, -0.04, 1e30),
                               KRecord(Datetime(202403050000), 1, 1, 1, 1, inf, -inf)},
                              KQuery::DAY);
        EXPECT_EQ(log.count(warn, "SH600000: 6 value(s) outside their stored range were clamped"), 1u);
        EXPECT_EQ(log.records().size(), 1u);
        log.clear();
        writer.addKRecordList("SH", "600000", {bar(202403060000)}, KQuery::DAY);
        EXPECT_TRUE(log.records().empty());
    }
    const uint32_t u32 = std::numeric_limits<uint32_t>::max();
    const uint64_t u64 = std::numeric_limits<uint64_t>::max();
    const auto rows = readRows<KRow>(day, "/data/SH600000");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (KRow{202403040000, 0, u32, u32, 0, 0, u64}));
    EXPECT_EQ(rows[1], (KRow{202403050000, 1000, 1000, 1000, 1000, u64, 0}));
    {
        ImportKDataToHdf5Impl writer(trans);
        standin::LogCapture log;
        writer.addTransList("SH", "600000", {TransRecord(Datetime(20240304093005), -5, 2e20, 300)});
        EXPECT_EQ(log.count(warn, "SH600000: 2 value(s)"), 1u);
    }
    EXPECT_EQ(readRows<TransRow>(trans, "/data/SH600000"), (std::vector<TransRow>{{20240304093005, 0, u64, 44}}));
}

}  // namespace
