#pragma once
// The HDF5 writer of one market and data kind: one file, with one table per stock in "/data"
// and, for day and 5-minute files, the period index tables.

#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin_arrayfeed/src/FileRoom.h"
#include "plugin_arrayfeed/src/H5Records.h"
#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"

namespace zel {

class ImportKDataToHdf5Impl {
public:
    /// A writer without a file: every operation does nothing.
    ImportKDataToHdf5Impl();
    /// Opens the file read-write, or creates it when it does not exist. A file that is not
    /// HDF5 is left untouched; the writer then has no file. On a file whose write failed
    /// earlier in this process the writer refuses every call.
    explicit ImportKDataToHdf5Impl(const std::string& filename);
    /// Flushes and closes the file.
    ~ImportKDataToHdf5Impl();

    ImportKDataToHdf5Impl(const ImportKDataToHdf5Impl&) = delete;
    ImportKDataToHdf5Impl& operator=(const ImportKDataToHdf5Impl&) = delete;

    /// Whether the writer has its file; a writer whose file failed in this process counts, as it
    /// refuses every call naming the file.
    bool hasFile() const noexcept { return m_h5file != nullptr || m_failed; }

    void _flushFile();

    /// The date-time of the stock's last stored row; null when there is none. An unreadable
    /// last row moves the stock's tables aside, so that it is imported again from scratch.
    Datetime getLastDatetime(const std::string& market, const std::string& code, const KQuery::KType& ktype);

    // Append the records newer than the last stored row, in list order.
    void addKRecordList(const std::string& market, const std::string& code, const KRecordList& records,
                        const KQuery::KType& ktype);
    void addTimeLineList(const std::string& market, const std::string& code, const TimeLineList& records);
    void addTransList(const std::string& market, const std::string& code, const TransList& records);

    /// For DAY or MIN5, extends the stock's index tables of every period derived from it.
    void updateIndex(const std::string& market, const std::string& code, const KQuery::KType& ktype);
    /// Extends one index table (the stock's table name, a derived K type). Throws on failure.
    void update_h5_index(const std::string& tablename, const KQuery::KType& ktype);

    /// Deletes the stock's records at and after the date-time in the table of the K type, with the
    /// index tables where it has them, which are then brought up to date again.
    void remove(const std::string& market, const std::string& code, const KQuery::KType& ktype, Datetime datetime);

    // Keep only the rows before a limit in one table. Failures are logged, never thrown.
    void _removeBase(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                     const Datetime& datetime);
    void _removeTimeLine(const std::string& market, const std::string& code, const Datetime& datetime);
    void _removeTrans(const std::string& market, const std::string& code, const Datetime& datetime);
    /// The limit is a period-end number: index rows ending at or after it go.
    void _removeIndex(const std::string& market, const std::string& code, const KQuery::KType& ktype, uint64_t limit);

private:
    /// What differs between the three appends.
    struct AppendKind {
        const char* recordName;  ///< as the warning for a skipped record names it
        H5::DataSet (*openTable)(const H5::Group&, const std::string&);
        const H5::CompType* type;
        bool isTimeLine;  ///< the time-line append names the stock in its failure texts
    };

    template <typename Record, typename Row>
    void appendRecords(const std::string& market, const std::string& code, const std::vector<Record>& records,
                       const KQuery::KType& ktype, const AppendKind& kind);

    /// The shared course of the four removals: rewrite the table with the rows before the limit.
    template <typename Row>
    void keepRowsBefore(const std::string& groupName, const std::string& tablename,
                        H5::DataSet (*openTable)(const H5::Group&, const std::string&), const H5::CompType& type,
                        uint64_t limit, const std::string& failMessage);

    /// The last stored date-time (null for none, also after a repair), or nothing when the
    /// stock's tables cannot be used: an append must then leave them alone.
    std::optional<Datetime> lastStored(const std::string& market, const std::string& code, const KQuery::KType& ktype);

    /// The tail repair: moves the stock's base table and, for day and 5-minute files, its index
    /// tables under "/damaged", keeping their rows. False when a table could not be moved.
    bool moveTablesAside(const std::string& tablename, const KQuery::KType& ktype);
    /// Moves one table, when it is there, to "/damaged{group}/{tablename}.{n}"; false when it stays.
    bool moveTableAside(const std::string& group, const std::string& tablename, int n);
    /// The first number under which none of the groups holds the table aside.
    int freeAsideNumber(const std::vector<std::string>& groups, const std::string& tablename);

    /// Held by every call that may change the file, on its thread. While it is held no other thread
    /// gives the file's room back. When it ends, on every path, what the call changed and no flush
    /// carried yet is flushed (unless the file failed), and the room is trimmed (FileRoom::endCall).
    class CallScope {
    public:
        explicit CallScope(ImportKDataToHdf5Impl& writer);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        ImportKDataToHdf5Impl& m_writer;
    };
    /// Marks that the call changes the file: its end flushes.
    void changing() noexcept { m_unflushed = true; }

    /// A stock's bars as its index update reads them once for every period.
    struct StockBars {
        H5::DataSet table;
        hsize_t total = 0;
        H5Record last{};  ///< the last bar, when there is one
    };
    /// The stock's base table, or nothing when it has none; of the groups only "/data" is created,
    /// when the file has none. Within a call's room.
    std::optional<StockBars> openBars(const std::string& tablename);
    /// Extends the stock's index table of one period; true when it created or extended it.
    bool extendIndex(const std::string& tablename, const KQuery::KType& ktype, const StockBars& bars);
    /// The look-up's creation of "/data" in a fresh file, a write of its own; false when refused.
    bool createDataGroup();

    /// After a write or flush of this file failed: logs why the call is refused and returns true.
    bool refused(const std::string& call) const;
    /// Marks the file failed and turns its later writes away from the disk, so that nothing
    /// HDF5 still holds for it (cached metadata written in place, the close at unload) can
    /// reach the rows stored before.
    void writeFailed();
    /// Flushes the file; a failure marks it failed (see writeFailed) and is thrown on.
    void flushOrFail();
    /// Closes the file, its last open object: a write of the close that fails costs the file, as
    /// any failed write does, and never the process.
    void closeFile();
    /// The file's descriptor of HDF5's sec2 driver; -1 when it cannot be had.
    int fileDescriptor() const;

    H5::CompType m_h5DataType;
    H5::CompType m_h5IndexType;
    H5::CompType m_h5TimeLineType;
    H5::CompType m_h5TransType;
    std::unique_ptr<H5::H5File> m_h5file;
    std::string m_filename;
    bool m_failed = false;
    bool m_unflushed = false;    ///< a change no flush has carried to the disk yet
    int m_fd = -1;  ///< the descriptor of the open file, -1 for none
    FileRoom m_room;  ///< the room the file takes on its disk, for each call and standing
};

}  // namespace zel
