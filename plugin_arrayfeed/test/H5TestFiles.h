#pragma once
// Test support of arrayfeed: a private temporary folder per test, and readers and raw writers
// of the HDF5 tables through HDF5's C API alone, with compound types of their own, so that
// what the writer stored is checked by member name, width and offset.

#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace zel::arrayfeed_test {

struct KRow {
    uint64_t datetime = 0;
    uint32_t open = 0, high = 0, low = 0, close = 0;
    uint64_t amount = 0, volume = 0;
    bool operator==(const KRow&) const = default;
};
struct IndexRow {
    uint64_t datetime = 0, start = 0;
    bool operator==(const IndexRow&) const = default;
};
struct TimeLineRow {
    uint64_t datetime = 0, price = 0, vol = 0;
    bool operator==(const TimeLineRow&) const = default;
};
struct TransRow {
    uint64_t datetime = 0, price = 0, vol = 0;
    uint8_t buyorsell = 0;
    bool operator==(const TransRow&) const = default;
};

inline void PrintTo(const KRow& r, std::ostream* os) {
    *os << "{" << r.datetime << " " << r.open << " " << r.high << " " << r.low << " " << r.close << " " << r.amount
        << " " << r.volume << "}";
}
inline void PrintTo(const IndexRow& r, std::ostream* os) {
    *os << "{" << r.datetime << ", " << r.start << "}";
}

/// A folder of its own for every test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir =
            std::filesystem::temp_directory_path() / ("zel_arrayfeed_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    std::filesystem::path m_dir;
};

/// The memory types of the readers, built member by member from the C API.
inline hid_t kRowType() {
    hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(KRow));
    H5Tinsert(t, "datetime", offsetof(KRow, datetime), H5T_NATIVE_UINT64);
    H5Tinsert(t, "openPrice", offsetof(KRow, open), H5T_NATIVE_UINT32);
    H5Tinsert(t, "highPrice", offsetof(KRow, high), H5T_NATIVE_UINT32);
    H5Tinsert(t, "lowPrice", offsetof(KRow, low), H5T_NATIVE_UINT32);
    H5Tinsert(t, "closePrice", offsetof(KRow, close), H5T_NATIVE_UINT32);
    H5Tinsert(t, "transAmount", offsetof(KRow, amount), H5T_NATIVE_UINT64);
    H5Tinsert(t, "transCount", offsetof(KRow, volume), H5T_NATIVE_UINT64);
    return t;
}
inline hid_t indexRowType() {
    hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(IndexRow));
    H5Tinsert(t, "datetime", offsetof(IndexRow, datetime), H5T_NATIVE_UINT64);
    H5Tinsert(t, "start", offsetof(IndexRow, start), H5T_NATIVE_UINT64);
    return t;
}
inline hid_t timeLineRowType() {
    hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(TimeLineRow));
    H5Tinsert(t, "datetime", offsetof(TimeLineRow, datetime), H5T_NATIVE_UINT64);
    H5Tinsert(t, "price", offsetof(TimeLineRow, price), H5T_NATIVE_UINT64);
    H5Tinsert(t, "vol", offsetof(TimeLineRow, vol), H5T_NATIVE_UINT64);
    return t;
}
inline hid_t transRowType() {
    hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(TransRow));
    H5Tinsert(t, "datetime", offsetof(TransRow, datetime), H5T_NATIVE_UINT64);
    H5Tinsert(t, "price", offsetof(TransRow, price), H5T_NATIVE_UINT64);
    H5Tinsert(t, "vol", offsetof(TransRow, vol), H5T_NATIVE_UINT64);
    H5Tinsert(t, "buyorsell", offsetof(TransRow, buyorsell), H5T_NATIVE_UINT8);
    return t;
}

template <typename Row>
hid_t rowType() {
    if constexpr (std::is_same_v<Row, KRow>) {
        return kRowType();
    } else if constexpr (std::is_same_v<Row, IndexRow>) {
        return indexRowType();
    } else if constexpr (std::is_same_v<Row, TimeLineRow>) {
        return timeLineRowType();
    } else {
        return transRowType();
    }
}

/// Whether the file holds a link of that absolute path.
inline bool hasLink(const std::string& file, const std::string& path) {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) {
        ADD_FAILURE() << "cannot open " << file;
        return false;
    }
    // Every link on the way must exist before the last one is asked about.
    bool found = true;
    for (size_t pos = path.find('/', 1); found; pos = path.find('/', pos + 1)) {
        found = H5Lexists(f, path.substr(0, pos).c_str(), H5P_DEFAULT) > 0;
        if (pos == std::string::npos) {
            break;
        }
    }
    H5Fclose(f);
    return found;
}

/// The first rows of the table at that absolute path (every row when count is not given); a
/// failure when it is missing or they cannot be read.
template <typename Row>
std::vector<Row> readRows(const std::string& file, const std::string& path, hsize_t count = HSIZE_UNDEF) {
    std::vector<Row> rows;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) {
        ADD_FAILURE() << "cannot open " << file;
        return rows;
    }
    hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
    if (d < 0) {
        ADD_FAILURE() << "no table " << path << " in " << file;
        H5Fclose(f);
        return rows;
    }
    hid_t space = H5Dget_space(d);
    const hsize_t total = static_cast<hsize_t>(H5Sget_simple_extent_npoints(space));
    count = std::min(count, total);
    rows.resize(static_cast<size_t>(count));
    const hsize_t first = 0;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, &first, nullptr, &count, nullptr);
    hid_t memory = H5Screate_simple(1, &count, nullptr);
    hid_t type = rowType<Row>();
    if (!rows.empty() && H5Dread(d, type, memory, space, H5P_DEFAULT, rows.data()) < 0) {
        ADD_FAILURE() << "cannot read " << path;
    }
    H5Tclose(type);
    H5Sclose(memory);
    H5Sclose(space);
    H5Dclose(d);
    H5Fclose(f);
    return rows;
}

/// The number of rows of the table at that absolute path; 0 with a failure when it is missing.
inline hsize_t rowCount(const std::string& file, const std::string& path) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = f < 0 ? -1 : H5Dopen2(f, path.c_str(), H5P_DEFAULT);
    hssize_t rows = 0;
    if (d < 0) {
        ADD_FAILURE() << "no table " << path << " in " << file;
    } else {
        hid_t space = H5Dget_space(d);
        rows = H5Sget_simple_extent_npoints(space);
        H5Sclose(space);
        H5Dclose(d);
    }
    if (f >= 0) {
        H5Fclose(f);
    }
    return static_cast<hsize_t>(rows);
}

/// Overwrites the stored bytes of the chunk that holds the table's last row with a pattern, so
/// that the row can no longer be read back; returns the row number the chunk starts at.
inline hsize_t damageLastChunk(const std::string& file, const std::string& path) {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
    hid_t space = H5Dget_space(d);
    const hsize_t rows = static_cast<hsize_t>(H5Sget_simple_extent_npoints(space));
    hid_t plist = H5Dget_create_plist(d);
    hsize_t chunk = 0;
    H5Pget_chunk(plist, 1, &chunk);
    const hsize_t start = (rows - 1) / chunk * chunk;
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    EXPECT_GE(H5Dget_chunk_info_by_coord(d, &start, &mask, &addr, &size), 0);
    H5Pclose(plist);
    H5Sclose(space);
    H5Dclose(d);
    H5Fclose(f);
    if (addr == HADDR_UNDEF || size == 0) {
        ADD_FAILURE() << "no stored chunk at row " << start << " of " << path;
        return start;
    }
    std::FILE* out = std::fopen(file.c_str(), "r+b");
    std::fseek(out, static_cast<long>(addr), SEEK_SET);
    for (hsize_t i = 0; i < size; ++i) {
        std::fputc(i % 2 ? 0xa5 : 0x5a, out);
    }
    std::fclose(out);
    return start;
}

/// A plain integer dataset at an absolute path: a table of no row layout at all.
inline void writePlainDataset(const std::string& file, const std::string& path) {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0) << file;
    const hsize_t dims = 2;
    const int values[2] = {1, 2};
    EXPECT_GE(H5LTmake_dataset(f, path.c_str(), 1, &dims, H5T_NATIVE_INT, values), 0);
    H5Fclose(f);
}

/// Creates (if needed) a table of the row's layout at group/name in an existing file with the
/// high-level table call and appends the rows: the raw form of what the writer does, used to
/// plant rows the writer would never write.
template <typename Row>
void writeRawRows(const std::string& file, const std::string& group, const std::string& name,
                  const std::vector<Row>& rows) {
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0) << file;
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    // H5Lexists fails (negative) when a group on the way is missing: then it is created too.
    hid_t g = H5Lexists(f, group.c_str(), H5P_DEFAULT) > 0
                  ? H5Gopen2(f, group.c_str(), H5P_DEFAULT)
                  : H5Gcreate2(f, group.c_str(), lcpl, H5P_DEFAULT, H5P_DEFAULT);
    H5Pclose(lcpl);
    ASSERT_GE(g, 0) << group;
    hid_t type = rowType<Row>();
    const int n = H5Tget_nmembers(type);
    std::vector<std::string> names(n);
    std::vector<const char*> namePtrs(n);
    std::vector<size_t> offsets(n);
    std::vector<hid_t> types(n);
    std::vector<size_t> sizes(n);
    for (int i = 0; i < n; ++i) {
        char* name_i = H5Tget_member_name(type, i);
        names[i] = name_i;
        H5free_memory(name_i);
        namePtrs[i] = names[i].c_str();
        offsets[i] = H5Tget_member_offset(type, i);
        types[i] = H5Tget_member_type(type, i);
        sizes[i] = H5Tget_size(types[i]);
    }
    if (H5Lexists(g, name.c_str(), H5P_DEFAULT) <= 0) {
        ASSERT_GE(H5TBmake_table(name.c_str(), g, name.c_str(), n, 0, sizeof(Row), namePtrs.data(), offsets.data(),
                                 types.data(), 16, nullptr, 0, nullptr),
                  0);
    }
    if (!rows.empty()) {
        ASSERT_GE(
            H5TBappend_records(g, name.c_str(), rows.size(), sizeof(Row), offsets.data(), sizes.data(), rows.data()),
            0);
    }
    for (hid_t t : types) {
        H5Tclose(t);
    }
    H5Tclose(type);
    H5Gclose(g);
    H5Fclose(f);
}

}  // namespace zel::arrayfeed_test
