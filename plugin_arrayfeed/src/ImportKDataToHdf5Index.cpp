// The writer's period index tables and its removals: both rewrite tables of a stock that its base
// table's rows make.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "plugin_arrayfeed/src/H5Records.h"
#include "plugin_arrayfeed/src/H5Tables.h"
#include "plugin_arrayfeed/src/ImportKDataToHdf5Impl.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel {

namespace {

const std::vector<KQuery::KType>& dayPeriods() {
    static const std::vector<KQuery::KType> kPeriods = {KQuery::WEEK, KQuery::MONTH, KQuery::QUARTER, KQuery::HALFYEAR,
                                                        KQuery::YEAR};
    return kPeriods;
}

const std::vector<KQuery::KType>& min5Periods() {
    static const std::vector<KQuery::KType> kPeriods = {KQuery::MIN15, KQuery::MIN30, KQuery::MIN60, KQuery::HOUR2};
    return kPeriods;
}

std::string get_h5_index_table_name(const KQuery::KType& ktype) {
    if (ktype == KQuery::WEEK) {
        return "/week";
    } else if (ktype == KQuery::MONTH) {
        return "/month";
    } else if (ktype == KQuery::QUARTER) {
        return "/quarter";
    } else if (ktype == KQuery::HALFYEAR) {
        return "/halfyear";
    } else if (ktype == KQuery::YEAR) {
        return "/year";
    } else if (ktype == KQuery::MIN15) {
        return "/min15";
    } else if (ktype == KQuery::MIN30) {
        return "/min30";
    } else if (ktype == KQuery::MIN60) {
        return "/min60";
    } else if (ktype == KQuery::HOUR2) {
        return "/hour2";
    }
    ZEL_ERROR("Can't know KType! {}", ktype);
    return "";
}

// The end hhmm of the intraday bucket holding a time of day: the first bucket whose end is not
// before it. The midday break falls into the first afternoon bucket, anything after the last
// bucket into 15:00.
uint64_t bucketEnd(uint64_t hhmm, const std::vector<uint64_t>& ends) {
    for (uint64_t end : ends) {
        if (hhmm <= end) {
            return end;
        }
    }
    return 1500;
}

uint64_t get_new_date(uint64_t datetime, const KQuery::KType& ktype) {
    static const std::vector<uint64_t> kMin15 = {945,  1000, 1015, 1030, 1045, 1100, 1115, 1130,
                                                 1315, 1330, 1345, 1400, 1415, 1430, 1445, 1500};
    static const std::vector<uint64_t> kMin30 = {1000, 1030, 1100, 1130, 1330, 1400, 1430, 1500};
    static const std::vector<uint64_t> kMin60 = {1030, 1130, 1400, 1500};
    static const std::vector<uint64_t> kHour2 = {1130, 1500};
    const uint64_t date = datetime / 10000 * 10000;
    const uint64_t hhmm = datetime % 10000;
    if (ktype == KQuery::WEEK) {
        return (Datetime(datetime).endOfWeek() - TimeDelta(2)).number();
    } else if (ktype == KQuery::MONTH) {
        return Datetime(datetime).endOfMonth().number();
    } else if (ktype == KQuery::QUARTER) {
        return Datetime(datetime).endOfQuarter().number();
    } else if (ktype == KQuery::HALFYEAR) {
        return Datetime(datetime).endOfHalfyear().number();
    } else if (ktype == KQuery::YEAR) {
        return Datetime(datetime).endOfYear().number();
    } else if (ktype == KQuery::MIN15) {
        return date + bucketEnd(hhmm, kMin15);
    } else if (ktype == KQuery::MIN30) {
        return date + bucketEnd(hhmm, kMin30);
    } else if (ktype == KQuery::MIN60) {
        return date + bucketEnd(hhmm, kMin60);
    } else if (ktype == KQuery::HOUR2) {
        return date + bucketEnd(hhmm, kHour2);
    }
    ZEL_ERROR("Can't know KQuery::KType! {}", ktype);
    return 0;
}

}  // namespace

void ImportKDataToHdf5Impl::update_h5_index(const std::string& tablename, const KQuery::KType& ktype) {
    WriteCall call{*this, fmt::format("The {} index update of {}", ktype, tablename)};
    call.require(0);
    std::optional<StockBars> bars = openBars(call, tablename);
    if (bars && extendIndex(call, tablename, ktype, *bars)) {
        call.flush();
    }
}

std::optional<ImportKDataToHdf5Impl::StockBars> ImportKDataToHdf5Impl::openBars(WriteCall& call,
                                                                              const std::string& tablename) {
    std::optional<H5::Group> data = h5_open_group(m_h5file, "/data");
    if (!data) {
        // The index update opens "/data" first and creates it when missing, within its room and
        // with a flush of its own; a stock without a table gets no index group all the same.
        data = h5_get_group(m_h5file, "/data");
        call.flush();
    }
    std::optional<H5::DataSet> table = h5_open_table(*data, tablename);
    if (!table) {
        return std::nullopt;
    }
    StockBars bars{*table};
    bars.total = h5_row_count(bars.table);
    if (bars.total > 0) {
        h5_read_rows(bars.table, m_h5DataType, bars.total - 1, 1, &bars.last);
    }
    return bars;
}

bool ImportKDataToHdf5Impl::extendIndex(WriteCall& call, const std::string& tablename, const KQuery::KType& ktype,
                                        const StockBars& bars) {
    // The period's changes follow the last period's flush, and that flush may have failed the file.
    call.require(0);
    const std::string groupName = get_h5_index_table_name(ktype);
    bool changed = !h5_has_link(m_h5file, fmt::format("{}/{}", groupName, tablename));
    H5::Group group = h5_get_group(m_h5file, groupName);
    const hsize_t total = bars.total;

    // An index table that cannot be read, or whose last row points past the bars, is built again
    // from the bars, which are what it is made of; the old one goes aside under "/damaged".
    H5::DataSet index;
    hsize_t indexed = 0;
    H5IndexEntry last{};
    bool readable = true;
    try {
        index = h5_get_index_table(group, tablename);
        indexed = h5_row_count(index);
        if (indexed > 0) {
            h5_read_rows(index, m_h5IndexType, indexed - 1, 1, &last);
            readable = last.start < total;
        }
    } catch (...) {
        // A group of that name is no index table: it is left alone and the update fails.
        const hid_t other =
            H5Gopen2(m_h5file->getId(), fmt::format("{}/{}", groupName, tablename).c_str(), H5P_DEFAULT);
        if (other >= 0) {
            H5Gclose(other);
            throw;
        }
        readable = false;
    }
    if (!readable) {
        ZEL_WARN("The {} index table of {} cannot be read or points past its bars, build it again!", ktype, tablename);
        index = H5::DataSet();
        if (!moveTableAside(groupName, tablename, freeAsideNumber({groupName}, tablename))) {
            ZEL_THROW("Failed move the {} index table of {} aside!", ktype, tablename);
        }
        index = h5_get_index_table(group, tablename);
        indexed = 0;
        changed = true;
    }
    if (total == 0) {
        return changed;
    }

    hsize_t from = 0;
    uint64_t periodEnd = 0;  // no period ends there: a fresh index starts with the first bar's
    if (indexed > 0) {
        if (last.datetime == get_new_date(bars.last.datetime, ktype)) {
            return changed;
        }
        // The last indexed period may have gained bars since; its first bar is known, so the
        // scan starts at its second one.
        from = last.start + 1;
        if (from >= total) {
            return changed;
        }
        periodEnd = last.datetime;
    }

    const hsize_t count = total - from;
    std::vector<H5Record> rows(count);
    h5_read_rows(bars.table, m_h5DataType, from, count, rows.data());
    std::vector<H5IndexEntry> entries;
    for (hsize_t i = 0; i < count; ++i) {
        const uint64_t end = get_new_date(rows[i].datetime, ktype);
        if (end != periodEnd) {
            entries.push_back(H5IndexEntry{end, from + i});
        }
        periodEnd = end;
    }
    if (entries.empty()) {
        return changed;
    }
    call.require(entries.size() * sizeof(H5IndexEntry));
    // No flush of the table alone: it would write its metadata in place while the file's end
    // on disk does not yet take in its new rows (see writeFailed); the update's caller flushes.
    h5_append_rows(index, m_h5IndexType, entries.size(), entries.data());
    return true;
}

void ImportKDataToHdf5Impl::updateIndex(const std::string& market, const std::string& code,
                                        const KQuery::KType& ktype) {
    if (refused(fmt::format("The index update of {}{} {}", market, code, ktype)) || !m_h5file) {
        return;
    }
    const std::string tablename = fmt::format("{}{}", market, code);
    WriteCall call{*this, fmt::format("The index update of {}{} {}", market, code, ktype)};
    try {
        // Room for the index groups and tables the update may create.
        call.require(0);
        static const std::vector<KQuery::KType> kNone;
        const auto& periods = ktype == KQuery::DAY ? dayPeriods() : ktype == KQuery::MIN5 ? min5Periods() : kNone;
        // The bars are read once for every period: the index tables are made of them and they
        // do not change here.
        std::optional<StockBars> bars = periods.empty() ? std::nullopt : openBars(call, tablename);
        // The whole file is flushed after each period that changed it. A table's last, partly
        // filled chunk is rewritten elsewhere, and HDF5 hands the space it freed to the next
        // table's rows: written before the flush, they would land in a chunk that the file on
        // disk still points to. (The file on disk is whole when the update begins: the last call
        // ended with a flush.) A period that fails after it changed the file has its change
        // flushed when the call ends.
        for (size_t i = 0; bars && i < periods.size(); ++i) {
            if (extendIndex(call, tablename, periods[i], *bars)) {
                call.flush();
            }
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed update index {}{} {}! {}", market, code, ktype, e.what());
    } catch (...) {
        ZEL_ERROR("Failed update index {}{} {}! Unknown exception!", market, code, ktype);
    }
}

void ImportKDataToHdf5Impl::remove(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                                   Datetime datetime) {
    if (refused(fmt::format("The removal from {}{} {}", market, code, ktype)) || !m_h5file) {
        return;
    }
    if (ktype == KQuery::DAY || ktype == KQuery::MIN5) {
        // Every period limit is formed before any table is cut, so that a date-time whose period
        // ends outside the host's range changes nothing.
        const auto& periods = ktype == KQuery::DAY ? dayPeriods() : min5Periods();
        std::vector<uint64_t> limits;
        try {
            for (const auto& period : periods) {
                limits.push_back(get_new_date(datetime.ymdhm(), period));
            }
        } catch (const std::exception& e) {
            ZEL_ERROR("Failed to remove {}{} {} from {}! {}", market, code, ktype, datetime, e.what());
            return;
        }
        _removeBase(market, code, ktype, datetime);
        for (size_t i = 0; i < periods.size(); ++i) {
            _removeIndex(market, code, periods[i], limits[i]);
        }
        updateIndex(market, code, ktype);
    } else if (ktype == KQuery::MIN) {
        _removeBase(market, code, ktype, datetime);
    } else if (ktype == "TIMELINE") {
        _removeTimeLine(market, code, datetime);
    } else if (ktype == "TRANSDATA" || ktype == KQuery::TRANS) {
        _removeTrans(market, code, datetime);
    }
    _flushFile();
}

template <typename Row>
void ImportKDataToHdf5Impl::keepRowsBefore(const std::string& groupName, const std::string& tablename,
                                           H5::DataSet (*openTable)(const H5::Group&, const std::string&),
                                           const H5::CompType& type, uint64_t limit, const std::string& failMessage) {
    if (refused(fmt::format("The removal from {}/{}", groupName, tablename))) {
        return;
    }
    WriteCall call{*this, fmt::format("The removal from {}/{}", groupName, tablename)};
    try {
        ZEL_ASSERT(m_h5file);
        // A missing group holds nothing to remove and is not created.
        std::optional<H5::Group> found = h5_open_group(m_h5file, groupName);
        std::optional<H5::DataSet> stored = found ? h5_open_table(*found, tablename) : std::nullopt;
        if (!stored) {
            return;
        }
        H5::Group group = *found;
        H5::DataSet table = *stored;
        found.reset();
        stored.reset();
        const hsize_t total = h5_row_count(table);
        if (total == 0) {
            return;
        }
        std::vector<Row> rows(total);
        h5_read_rows(table, type, 0, total, rows.data());
        const auto cut = std::lower_bound(rows.begin(), rows.end(), limit,
                                          [](const Row& row, uint64_t value) { return row.datetime < value; });
        const size_t kept = static_cast<size_t>(cut - rows.begin());

        // The kept rows are written again after the deletion, so there must be room for them
        // first; the file on the disk is whole before the table goes.
        call.flush();
        call.require(kept * sizeof(Row));
        table.close();
        group.close();
        const std::string path = fmt::format("{}/{}", groupName, tablename);
        const herr_t status = H5Ldelete(m_h5file->getId(), path.c_str(), H5P_DEFAULT);
        ZEL_CHECK(status == 0, "{}", failMessage);

        group = h5_get_group(m_h5file, groupName);
        table = openTable(group, tablename);
        if (kept > 0) {
            h5_append_rows(table, type, kept, rows.data());
        }
        call.flush();
    } catch (const std::exception& e) {
        ZEL_ERROR("{}", e.what());
    } catch (...) {
        ZEL_ERROR("unknown exception");
    }
}

void ImportKDataToHdf5Impl::_removeBase(const std::string& market, const std::string& code, const KQuery::KType&,
                                        const Datetime& datetime) {
    const std::string tablename = fmt::format("{}{}", market, code);
    keepRowsBefore<H5Record>("/data", tablename, h5_get_data_table, m_h5DataType, datetime.ymdhm(),
                             fmt::format("Delete {} table failed!", tablename));
}

void ImportKDataToHdf5Impl::_removeTimeLine(const std::string& market, const std::string& code,
                                            const Datetime& datetime) {
    const std::string tablename = fmt::format("{}{}", market, code);
    keepRowsBefore<H5TimeLineRecord>("/data", tablename, h5_get_timeline_table, m_h5TimeLineType, datetime.ymdhm(),
                                     fmt::format("Delete {} table failed!", tablename));
}

void ImportKDataToHdf5Impl::_removeTrans(const std::string& market, const std::string& code, const Datetime& datetime) {
    const std::string tablename = fmt::format("{}{}", market, code);
    keepRowsBefore<H5TransRecord>("/data", tablename, h5_get_trans_table, m_h5TransType, datetime.ymdhms(),
                                  fmt::format("Delete {} table failed!", tablename));
}

void ImportKDataToHdf5Impl::_removeIndex(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                                         uint64_t limit) {
    const std::string tablename = fmt::format("{}{}", market, code);
    keepRowsBefore<H5IndexEntry>(get_h5_index_table_name(ktype), tablename, h5_get_index_table, m_h5IndexType, limit,
                                 fmt::format("Delete {} {} table failed!", ktype, tablename));
}

}  // namespace zel
