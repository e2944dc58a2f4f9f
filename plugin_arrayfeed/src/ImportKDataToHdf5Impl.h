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
    bool hasFile() const noexcept { return m_h5file != nullptr || m_refusedAtOpen; }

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
    class WriteCall;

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
    bool moveTablesAside(WriteCall& call, const std::string& tablename, const KQuery::KType& ktype);
    /// Moves one table, when it is there, to "/damaged{group}/{tablename}.{n}"; false when it stays.
    bool moveTableAside(const std::string& group, const std::string& tablename, int n);
    /// The first number under which none of the groups holds the table aside.
    int freeAsideNumber(const std::vector<std::string>& groups, const std::string& tablename);

    /// One call that may write the file, from its start to its end, with every step such a call
    /// takes, so that no write path leaves one out. While it lives the file is held for it
    /// (FileRoom::beginCall: no other writer's call, give-back or close of the file runs), and the
    /// writes of its thread are watched for failure; from its first `require` on it counts as
    /// changing the file. When it ends, on every path: a write that failed fails the file
    /// (writeFailed); else what it changed and no flush carried yet is flushed, within the room
    /// it took, so that the file on the disk is whole when the next call begins; and the room is
    /// trimmed (FileRoom::endCall).
    class WriteCall {
    public:
        /// The call, named as its refusal names it.
        WriteCall(ImportKDataToHdf5Impl& writer, std::string name);
        ~WriteCall();
        WriteCall(const WriteCall&) = delete;
        WriteCall& operator=(const WriteCall&) = delete;

        /// Throws unless the file takes the call's next writes: it failed (also by another writer's
        /// call that this one waited for), or its disk lacks room for that many bytes of rows and
        /// the metadata a call adds (FileRoom::require). The call changes the file from here.
        void require(uint64_t bytes);
        /// Throws when the file failed.
        void check() const;
        /// Flushes the file; a failure fails it (see writeFailed) and is thrown on. What the call
        /// writes after it follows another `require`.
        void flush();

    private:
        ImportKDataToHdf5Impl& m_writer;
        std::string m_name;
        bool m_unflushed = false;  ///< a change no flush has carried to the disk yet
    };

    /// A stock's bars as its index update reads them once for every period.
    struct StockBars {
        H5::DataSet table;
        hsize_t total = 0;
        H5Record last{};  ///< the last bar, when there is one
    };
    /// The stock's base table, or nothing when it has none; of the groups only "/data" is created,
    /// when the file has none. Within the call.
    std::optional<StockBars> openBars(WriteCall& call, const std::string& tablename);
    /// Extends the stock's index table of one period; true when it created or extended it.
    bool extendIndex(WriteCall& call, const std::string& tablename, const KQuery::KType& ktype,
                     const StockBars& bars);
    /// The look-up's creation of "/data" in a fresh file, a write of its own; false when refused.
    bool createDataGroup();

    /// Opens the existing file, once its last writer's close in this process is done.
    void openFile();
    /// Creates the file: under a name of its own until its first flush is done, so that a process
    /// that ends at any moment of the create leaves no file at the market's name that does not
    /// open; that name is taken only where no file holding data is.
    void createFile();
    /// Whether a write to the file failed in this process (see FailedWrites).
    bool failed() const;
    /// After a write or flush of this file failed: logs why the call is refused and returns true.
    bool refused(const std::string& call) const;
    /// Fails the file (see FailedWrites): its room goes back and its descriptor is turned to a
    /// scratch file. Within a call.
    void writeFailed();
    /// Closes the file, its last open object when `last`: a write of the close that fails costs the
    /// file, as any failed write does, and never the process.
    void closeFile(bool last);
    /// The file's descriptor of HDF5's sec2 driver; -1 when it cannot be had.
    int fileDescriptor() const;

    H5::CompType m_h5DataType;
    H5::CompType m_h5IndexType;
    H5::CompType m_h5TimeLineType;
    H5::CompType m_h5TransType;
    std::unique_ptr<H5::H5File> m_h5file;
    std::string m_filename;
    bool m_refusedAtOpen = false;  ///< the file had failed in this process before this writer opened it
    int m_fd = -1;                 ///< the descriptor of the open file, shared by its writers; -1 for none
    FileRoom m_room;               ///< the file's room on its disk, shared by its writers in the process
};

}  // namespace zel
