#include "plugin_arrayfeed/src/H5Tables.h"

#include <hdf5.h>
#include <hdf5_hl.h>

#include <cstddef>
#include <optional>

#include "plugin_arrayfeed/src/H5Records.h"
#include "zelmar/Exception.h"

namespace zel {

namespace {

// The HDF5 native type ids are only known once the library is initialised, so the field-type
// tables are filled when this library is loaded.
const hid_t kDataFieldTypes[7] = {H5T_NATIVE_UINT64, H5T_NATIVE_UINT,   H5T_NATIVE_UINT,  H5T_NATIVE_UINT,
                                  H5T_NATIVE_UINT,   H5T_NATIVE_UINT64, H5T_NATIVE_UINT64};
const hid_t kIndexFieldTypes[2] = {H5T_NATIVE_UINT64, H5T_NATIVE_UINT64};
const hid_t kTimeLineFieldTypes[3] = {H5T_NATIVE_UINT64, H5T_NATIVE_UINT64, H5T_NATIVE_UINT64};
const hid_t kTransFieldTypes[4] = {H5T_NATIVE_UINT64, H5T_NATIVE_UINT64, H5T_NATIVE_UINT64, H5T_NATIVE_UINT8};

const char* kDataFieldNames[7] = {"datetime",   "openPrice",   "highPrice", "lowPrice",
                                  "closePrice", "transAmount", "transCount"};
const char* kIndexFieldNames[2] = {"datetime", "start"};
const char* kTimeLineFieldNames[3] = {"datetime", "price", "vol"};
const char* kTransFieldNames[4] = {"datetime", "price", "vol", "buyorsell"};

const size_t kDataFieldOffsets[7] = {offsetof(H5Record, datetime),   offsetof(H5Record, openPrice),
                                     offsetof(H5Record, highPrice),  offsetof(H5Record, lowPrice),
                                     offsetof(H5Record, closePrice), offsetof(H5Record, transAmount),
                                     offsetof(H5Record, transCount)};
const size_t kIndexFieldOffsets[2] = {offsetof(H5IndexEntry, datetime), offsetof(H5IndexEntry, start)};
const size_t kTimeLineFieldOffsets[3] = {offsetof(H5TimeLineRecord, datetime), offsetof(H5TimeLineRecord, price),
                                         offsetof(H5TimeLineRecord, vol)};
const size_t kTransFieldOffsets[4] = {offsetof(H5TransRecord, datetime), offsetof(H5TransRecord, price),
                                      offsetof(H5TransRecord, vol), offsetof(H5TransRecord, buyorsell)};

constexpr int kCompress = 9;

struct TableKind {
    hsize_t nfields;
    size_t rowSize;
    const char** names;
    const size_t* offsets;
    const hid_t* types;
    hsize_t chunk;
    const char* label;  // "data", "index", ... in the failure texts
};

const TableKind kDataKind{7, sizeof(H5Record), kDataFieldNames, kDataFieldOffsets, kDataFieldTypes, 240, "data"};
const TableKind kIndexKind{2,      sizeof(H5IndexEntry), kIndexFieldNames, kIndexFieldOffsets, kIndexFieldTypes, 160,
                           "index"};
const TableKind kTimeLineKind{
    3, sizeof(H5TimeLineRecord), kTimeLineFieldNames, kTimeLineFieldOffsets, kTimeLineFieldTypes, 240, "timeline"};
const TableKind kTransKind{4,      sizeof(H5TransRecord), kTransFieldNames, kTransFieldOffsets, kTransFieldTypes, 2903,
                           "trans"};

// H5::DataSet takes its own reference to an id it is built from, so ours is closed here.
H5::DataSet adoptDataSet(hid_t id) {
    H5::DataSet table(id);
    H5Dclose(id);
    return table;
}

// Tables are opened without a chunk cache: a row write then reaches the disk within the write
// call, so that a failing one is known before a flush writes any metadata in place over the
// stored tables. The access list is made once, as making one costs as much as opening the
// table; HDF5 closes it when it shuts down.
hid_t openUncached(const H5::Group& group, const std::string& name) {
    static const hid_t kAccess = [] {
        const hid_t access = H5Pcreate(H5P_DATASET_ACCESS);
        H5Pset_chunk_cache(access, 0, 0, 1.0);
        return access;
    }();
    return H5Dopen2(group.getId(), name.c_str(), kAccess);
}

H5::DataSet getTable(const H5::Group& group, const std::string& name, const TableKind& kind) {
    hid_t id = openUncached(group, name);
    if (id >= 0) {
        return adoptDataSet(id);
    }
    herr_t status = H5TBmake_table(name.c_str(), group.getId(), name.c_str(), kind.nfields, 0, kind.rowSize, kind.names,
                                   kind.offsets, kind.types, kind.chunk, nullptr, kCompress, nullptr);
    if (status < 0) {
        ZEL_THROW("Failed create H5 {} table {}!", kind.label, name);
    }
    id = openUncached(group, name);
    if (id < 0) {
        ZEL_THROW("Failed open H5 {} table {}!", kind.label, name);
    }
    return adoptDataSet(id);
}

}  // namespace

std::optional<H5::Group> h5_open_group(const std::unique_ptr<H5::H5File>& file, const std::string& name) {
    H5::H5File* h5file = file.get();
    ZEL_ASSERT(h5file);
    try {
        return h5file->openGroup(name);
    } catch (const H5::Exception&) {
        return std::nullopt;
    }
}

H5::Group h5_get_group(const std::unique_ptr<H5::H5File>& file, const std::string& name) {
    if (std::optional<H5::Group> group = h5_open_group(file, name)) {
        return *group;
    }
    return file->createGroup(name);
}

H5::DataSet h5_get_data_table(const H5::Group& group, const std::string& name) {
    return getTable(group, name, kDataKind);
}

H5::DataSet h5_get_index_table(const H5::Group& group, const std::string& name) {
    return getTable(group, name, kIndexKind);
}

H5::DataSet h5_get_timeline_table(const H5::Group& group, const std::string& name) {
    return getTable(group, name, kTimeLineKind);
}

H5::DataSet h5_get_trans_table(const H5::Group& group, const std::string& name) {
    return getTable(group, name, kTransKind);
}

std::optional<H5::DataSet> h5_open_table(const H5::Group& group, const std::string& name) {
    const hid_t id = openUncached(group, name);
    if (id < 0) {
        return std::nullopt;
    }
    return adoptDataSet(id);
}

bool h5_has_link(const std::unique_ptr<H5::H5File>& file, const std::string& path) {
    ZEL_ASSERT(file);
    // H5Lexists fails, rather than says no, when a group on the way is missing.
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        if (H5Lexists(file->getId(), path.substr(0, pos).c_str(), H5P_DEFAULT) <= 0) {
            return false;
        }
        if (pos == std::string::npos) {
            return true;
        }
    }
}

hsize_t h5_row_count(const H5::DataSet& table) {
    return static_cast<hsize_t>(table.getSpace().getSelectNpoints());
}

void h5_read_rows(const H5::DataSet& table, const H5::DataType& type, hsize_t start, hsize_t count, void* buffer) {
    H5::DataSpace space = table.getSpace();
    space.selectHyperslab(H5S_SELECT_SET, &count, &start);
    H5::DataSpace memory(1, &count);
    table.read(buffer, type, memory, space);
}

void h5_append_rows(H5::DataSet& table, const H5::DataType& type, hsize_t count, const void* buffer) {
    const hsize_t rows = h5_row_count(table);
    const hsize_t total = rows + count;
    table.extend(&total);
    H5::DataSpace space = table.getSpace();
    space.selectHyperslab(H5S_SELECT_SET, &count, &rows);
    H5::DataSpace memory(1, &count);
    table.write(buffer, type, memory, space);
}

}  // namespace zel
