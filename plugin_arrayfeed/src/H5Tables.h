#pragma once
// Groups and tables of the writer's HDF5 files, shared by the record writing, the period
// index tables and the removal. Internal to arrayfeed.

#include <H5Cpp.h>

#include <memory>
#include <optional>
#include <string>

namespace zel {

/// The group of that absolute name, created when missing.
H5::Group h5_get_group(const std::unique_ptr<H5::H5File>& file, const std::string& name);
/// The group of that absolute name; nothing when it is missing, which creates nothing.
std::optional<H5::Group> h5_open_group(const std::unique_ptr<H5::H5File>& file, const std::string& name);

// The open table of that name in the group, created empty (with its row layout, chunking and
// compression) when missing. Throw zel::exception when it can be neither created nor opened.
H5::DataSet h5_get_data_table(const H5::Group& group, const std::string& name);
H5::DataSet h5_get_index_table(const H5::Group& group, const std::string& name);
H5::DataSet h5_get_timeline_table(const H5::Group& group, const std::string& name);
H5::DataSet h5_get_trans_table(const H5::Group& group, const std::string& name);

/// The open table of that name in the group; nothing when the group holds no dataset of that
/// name, which creates nothing.
std::optional<H5::DataSet> h5_open_table(const H5::Group& group, const std::string& name);

/// Whether the file holds a link of that absolute path; every group on the way must exist.
bool h5_has_link(const std::unique_ptr<H5::H5File>& file, const std::string& path);

hsize_t h5_row_count(const H5::DataSet& table);

void h5_read_rows(const H5::DataSet& table, const H5::DataType& type, hsize_t start, hsize_t count, void* buffer);

void h5_append_rows(H5::DataSet& table, const H5::DataType& type, hsize_t count, const void* buffer);

}  // namespace zel
