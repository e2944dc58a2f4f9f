#pragma once
// Row layouts of the HDF5 tables. The host's HDF5 reader matches the members by name, so
// names, widths and offsets are the file format and must not change.

#include <cstddef>
#include <cstdint>

namespace zel {

/// A K-line bar: prices in thousandths, amount in tenths, volume whole.
struct H5Record {
    uint64_t datetime;  ///< YYYYMMDDhhmm
    uint32_t openPrice;
    uint32_t highPrice;
    uint32_t lowPrice;
    uint32_t closePrice;
    uint64_t transAmount;
    uint64_t transCount;
};

/// One period of a derived K type: its end and the row of its first bar in "/data".
struct H5IndexEntry {
    uint64_t datetime;  ///< period end, YYYYMMDDhhmm
    uint64_t start;
};

struct H5TimeLineRecord {
    uint64_t datetime;  ///< YYYYMMDDhhmm
    uint64_t price;     ///< thousandths
    uint64_t vol;
};

struct H5TransRecord {
    uint64_t datetime;  ///< YYYYMMDDhhmmss
    uint64_t price;     ///< thousandths
    uint64_t vol;
    uint8_t buyorsell;
};

static_assert(sizeof(H5Record) == 40);
static_assert(offsetof(H5Record, datetime) == 0 && offsetof(H5Record, openPrice) == 8 &&
              offsetof(H5Record, highPrice) == 12 && offsetof(H5Record, lowPrice) == 16 &&
              offsetof(H5Record, closePrice) == 20 && offsetof(H5Record, transAmount) == 24 &&
              offsetof(H5Record, transCount) == 32);
static_assert(sizeof(H5IndexEntry) == 16);
static_assert(offsetof(H5IndexEntry, datetime) == 0 && offsetof(H5IndexEntry, start) == 8);
static_assert(sizeof(H5TimeLineRecord) == 24);
static_assert(offsetof(H5TimeLineRecord, datetime) == 0 && offsetof(H5TimeLineRecord, price) == 8 &&
              offsetof(H5TimeLineRecord, vol) == 16);
static_assert(sizeof(H5TransRecord) == 32);
static_assert(offsetof(H5TransRecord, datetime) == 0 && offsetof(H5TransRecord, price) == 8 &&
              offsetof(H5TransRecord, vol) == 16 && offsetof(H5TransRecord, buyorsell) == 24);

}  // namespace zel
