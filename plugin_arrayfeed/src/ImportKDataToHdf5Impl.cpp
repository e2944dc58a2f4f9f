#include "plugin_arrayfeed/src/ImportKDataToHdf5Impl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "plugin_arrayfeed/src/H5Records.h"
#include "plugin_arrayfeed/src/H5Tables.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/Services.h"

namespace zel {

namespace {

// HDF5 reports why a call failed on its error stack, which the unwinding of the C++ objects
// clears before a handler runs; so the stack is read as the failing call returns. Only a write
// that did not reach the disk marks the file failed: a table of the wrong kind, say, does not.
thread_local bool g_writeFailed = false;

herr_t noteWriteFailure(hid_t stack, void*) {
    H5Ewalk2(
        stack, H5E_WALK_DOWNWARD,
        [](unsigned, const H5E_error2_t* error, void*) -> herr_t {
            if (error->min_num == H5E_WRITEERROR) {
                g_writeFailed = true;
            }
            return 0;
        },
        nullptr);
    return 0;
}

// Prints nothing, as before, but notes the failed writes.
void watchWriteFailures() {
    H5Eset_auto2(H5E_DEFAULT, noteWriteFailure, nullptr);
}

bool startWriting() {
    watchWriteFailures();
    g_writeFailed = false;
    return true;
}

bool tookWriteFailure() {
    return std::exchange(g_writeFailed, false);
}

std::string failedFileText(const std::string& call, const std::string& filename) {
    return fmt::format("{} refused: an earlier write to {} failed in this process, which writes the file no more!",
                       call, filename);
}

// The files whose write failed in this process, by device and inode. HDF5 shares one open file
// among all opens of it in a process, so a writer opened on such a file again would write into
// the failed one's scratch file and lose its rows unseen.
std::mutex g_failedFilesMutex;
std::set<std::pair<dev_t, ino_t>> g_failedFiles;

bool isFailedFile(const std::string& filename) {
    struct stat file {};
    if (::stat(filename.c_str(), &file) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_failedFilesMutex);
    return g_failedFiles.count({file.st_dev, file.st_ino}) > 0;
}

// A regular file of no bytes at all.
bool isEmptyFile(const std::string& filename) {
    struct stat file {};
    return ::stat(filename.c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_size == 0;
}

// The close of a file, made into a scratch file in memory that holds the file's head, where the
// close writes (the superblock, once more, after the flush before it), and then carried over to
// the file by writes of our own. The close's write may fail like any other, and HDF5 1.10.8 frees
// a file whose close failed but keeps its id, which the next close of it and HDF5's shutdown at
// the process's exit use after the free: the process ends. Into the scratch file the close does
// not fail; a write of the carry-over that fails leaves the file as its last flush stored it,
// which is whole, and costs HDF5 nothing.
class ClosingScratch {
public:
    ClosingScratch() = default;
    ~ClosingScratch() {
        for (int fd : {m_scratch, m_disk}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ClosingScratch(const ClosingScratch&) = delete;
    ClosingScratch& operator=(const ClosingScratch&) = delete;

    /// Puts the scratch file under HDF5's descriptor of the file; false when it could not be made,
    /// and then HDF5 closes the file on its disk.
    bool take(int fd) {
        m_scratch = ::memfd_create("arrayfeed-closing-file", MFD_CLOEXEC);
        m_disk = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (m_scratch < 0 || m_disk < 0 || ::fstat(m_disk, &m_file) != 0) {
            return false;
        }
        // A head that cannot be read or copied is not carried over: the close then goes to the
        // scratch file all the same, since a disk that fails a read may fail the close's write.
        m_headSize = static_cast<size_t>(std::min<off_t>(m_file.st_size, static_cast<off_t>(kHead)));
        const auto headSize = static_cast<ssize_t>(m_headSize);
        m_copied = ::pread(m_disk, m_head.data(), m_headSize, 0) == headSize &&
                   ::ftruncate(m_scratch, m_file.st_size) == 0 &&
                   ::pwrite(m_scratch, m_head.data(), m_headSize, 0) == headSize;
        return ::dup3(m_scratch, fd, O_CLOEXEC) >= 0;
    }

    /// After the close: what it changed in the scratch file goes to the file; false when it did not
    /// reach the file, which then keeps what its last flush stored.
    bool carryOver() const {
        struct stat closed {};
        if (!m_copied || ::fstat(m_scratch, &closed) != 0) {
            return false;
        }
        // A write past the head cannot be carried over byte by byte (its page holds zeros besides):
        // the file is left as its last flush stored it.
        const off_t past = ::lseek(m_scratch, static_cast<off_t>(m_headSize), SEEK_DATA);
        if (past >= 0 && past < closed.st_size) {
            return false;
        }
        std::array<char, kHead> head;
        const size_t size = std::min(m_headSize, static_cast<size_t>(closed.st_size));
        if (::pread(m_scratch, head.data(), size, 0) != static_cast<ssize_t>(size)) {
            return false;
        }
        // Only the bytes the close changed are written, as HDF5 would have written them.
        size_t first = 0;
        while (first < size && head[first] == m_head[first]) {
            ++first;
        }
        size_t end = size;
        while (end > first && head[end - 1] == m_head[end - 1]) {
            --end;
        }
        const ssize_t count = static_cast<ssize_t>(end - first);
        if (count > 0 && ::pwrite(m_disk, head.data() + first, end - first, static_cast<off_t>(first)) != count) {
            return false;
        }
        // The superblock, which tells the end of the file, is written before the file is cut to it.
        return closed.st_size == m_file.st_size || ::ftruncate(m_disk, closed.st_size) == 0;
    }

    /// The file, as the files whose write failed are known by.
    std::pair<dev_t, ino_t> identity() const { return {m_file.st_dev, m_file.st_ino}; }

private:
    /// What is copied of the file's head, within the object: the close runs in a destructor, which takes no heap.
    static constexpr size_t kHead = 4096;

    int m_scratch = -1;
    int m_disk = -1;  ///< the file itself, past HDF5's close of its descriptor
    struct stat m_file {};
    std::array<char, kHead> m_head;
    size_t m_headSize = 0;
    bool m_copied = false;
};

// The tables of a stock that go together: the base table first, then the index tables over it.
const std::vector<const char*>& stockGroups(const KQuery::KType& ktype) {
    static const std::vector<const char*> kDay = {"/data", "/week", "/month", "/quarter", "/halfyear", "/year"};
    static const std::vector<const char*> kMin5 = {"/data", "/min15", "/min30", "/min60", "/hour2"};
    static const std::vector<const char*> kBase = {"/data"};
    return ktype == KQuery::DAY ? kDay : ktype == KQuery::MIN5 ? kMin5 : kBase;
}

H5::CompType makeDataType() {
    H5::CompType type(sizeof(H5Record));
    type.insertMember("datetime", offsetof(H5Record, datetime), H5::PredType::NATIVE_UINT64);
    type.insertMember("openPrice", offsetof(H5Record, openPrice), H5::PredType::NATIVE_UINT);
    type.insertMember("highPrice", offsetof(H5Record, highPrice), H5::PredType::NATIVE_UINT);
    type.insertMember("lowPrice", offsetof(H5Record, lowPrice), H5::PredType::NATIVE_UINT);
    type.insertMember("closePrice", offsetof(H5Record, closePrice), H5::PredType::NATIVE_UINT);
    type.insertMember("transAmount", offsetof(H5Record, transAmount), H5::PredType::NATIVE_UINT64);
    type.insertMember("transCount", offsetof(H5Record, transCount), H5::PredType::NATIVE_UINT64);
    return type;
}

H5::CompType makeIndexType() {
    H5::CompType type(sizeof(H5IndexEntry));
    type.insertMember("datetime", offsetof(H5IndexEntry, datetime), H5::PredType::NATIVE_UINT64);
    type.insertMember("start", offsetof(H5IndexEntry, start), H5::PredType::NATIVE_UINT64);
    return type;
}

H5::CompType makeTimeLineType() {
    H5::CompType type(sizeof(H5TimeLineRecord));
    type.insertMember("datetime", offsetof(H5TimeLineRecord, datetime), H5::PredType::NATIVE_UINT64);
    type.insertMember("price", offsetof(H5TimeLineRecord, price), H5::PredType::NATIVE_UINT64);
    type.insertMember("vol", offsetof(H5TimeLineRecord, vol), H5::PredType::NATIVE_UINT64);
    return type;
}

H5::CompType makeTransType() {
    H5::CompType type(sizeof(H5TransRecord));
    type.insertMember("datetime", offsetof(H5TransRecord, datetime), H5::PredType::NATIVE_UINT64);
    type.insertMember("price", offsetof(H5TransRecord, price), H5::PredType::NATIVE_UINT64);
    type.insertMember("vol", offsetof(H5TransRecord, vol), H5::PredType::NATIVE_UINT64);
    type.insertMember("buyorsell", offsetof(H5TransRecord, buyorsell), H5::PredType::NATIVE_UINT8);
    return type;
}

// Converting a double outside the target's range is undefined behaviour, so every stored
// number is first clamped into its field: NaN and negatives to 0, too large to the maximum.
// Each clamp is counted so that a call can warn once.
template <typename Field>
Field toField(double value, size_t& clamped) {
    static const double kLimit = std::ldexp(1.0, std::numeric_limits<Field>::digits);
    if (std::isnan(value) || value < 0.0) {
        ++clamped;
        return 0;
    }
    if (value >= kLimit) {
        ++clamped;
        return std::numeric_limits<Field>::max();
    }
    return static_cast<Field>(value);
}

template <typename Field>
Field rounded(double value, size_t& clamped) {
    return toField<Field>(std::round(value), clamped);
}

template <typename Field>
Field truncated(double value, size_t& clamped) {
    return toField<Field>(std::trunc(value), clamped);
}

H5Record toRow(const KRecord& r, size_t& clamped) {
    return H5Record{r.datetime.number(),
                    rounded<uint32_t>(r.open * 1000.0, clamped),
                    rounded<uint32_t>(r.high * 1000.0, clamped),
                    rounded<uint32_t>(r.low * 1000.0, clamped),
                    rounded<uint32_t>(r.close * 1000.0, clamped),
                    rounded<uint64_t>(r.amount * 10.0, clamped),
                    rounded<uint64_t>(r.volume, clamped)};
}

H5TimeLineRecord toRow(const TimeLineRecord& r, size_t& clamped) {
    return H5TimeLineRecord{r.datetime.ymdhm(), rounded<uint64_t>(r.price * 1000.0, clamped),
                            truncated<uint64_t>(r.volume, clamped)};
}

H5TransRecord toRow(const TransRecord& r, size_t& clamped) {
    H5TransRecord row{};  // the padding bytes are written too, so they are zeroed
    row.datetime = r.datetime.ymdhms();
    row.price = rounded<uint64_t>(r.price * 1000.0, clamped);
    row.vol = truncated<uint64_t>(r.volume, clamped);
    row.buyorsell = static_cast<uint8_t>(r.direction);
    return row;
}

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

ImportKDataToHdf5Impl::ImportKDataToHdf5Impl()
    : m_h5DataType(makeDataType()),
      m_h5IndexType(makeIndexType()),
      m_h5TimeLineType(makeTimeLineType()),
      m_h5TransType(makeTransType()) {
    watchWriteFailures();
}

ImportKDataToHdf5Impl::ImportKDataToHdf5Impl(const std::string& filename) : ImportKDataToHdf5Impl() {
    m_filename = filename;
    // A create that found no room leaves the file empty: it holds nothing, so it is created again
    // rather than refused as no HDF5 file, which would keep its market from being configured.
    const bool exists = existFile(filename);
    const bool empty = exists && isEmptyFile(filename);
    if (exists && !empty) {
        if (isFailedFile(filename)) {
            // HDF5 would share the failed file's state with this writer: it refuses every call.
            ZEL_ERROR("{}", failedFileText("Opening it again", filename));
            m_failed = true;
        } else if (H5::H5File::isHdf5(filename)) {
            try {
                m_h5file = std::make_unique<H5::H5File>(filename, H5F_ACC_RDWR);
            } catch (const H5::FileIException&) {
                ZEL_ERROR("Can't open {}", filename);
            }
        } else {
            ZEL_ERROR("File {} is not a HDF5 file!", filename);
        }
    } else {
        if (empty) {
            ZEL_WARN("File {} is empty, as a create that failed leaves it: it is created again!", filename);
        }
        try {
            m_h5file = std::make_unique<H5::H5File>(filename, H5F_ACC_TRUNC);
            // Until its first flush the file on disk holds only a superblock that points to a root
            // group not written yet, which no open takes: a process that ended then would leave a
            // file that keeps its market from being configured.
            m_h5file->flush(H5F_SCOPE_GLOBAL);
        } catch (const H5::FileIException&) {
            ZEL_ERROR("Can't open {}!", filename);
            m_h5file.reset();
        }
    }
    if (m_h5file) {
        m_fd = fileDescriptor();
        m_room.open(m_filename, m_fd);
    }
}

ImportKDataToHdf5Impl::~ImportKDataToHdf5Impl() {
    if (m_h5file) {
        m_room.dropStanding();  // no other thread gives the room back from here on
        // Every table and group of a call is closed when the call ends, so the file is the last
        // open object. A failed file is closed too, its writes going to the scratch file by then
        // (see writeFailed). After a failed flush, HDF5 1.10.8 refuses the next flush (its
        // metadata cache is still set up for the failed one) and only that refusal resets it; a
        // close before then fails, and its shutdown at the process's exit then ends the process.
        _flushFile();
        if (m_failed) {
            watchWriteFailures();
            bool flushed = false;
            for (int attempt = 0; attempt < 2 && !flushed; ++attempt) {
                flushed = H5Fflush(m_h5file->getId(), H5F_SCOPE_GLOBAL) >= 0;
            }
            if (!flushed) {
                // A close that fails frees the file but keeps its id, and the C++ object would
                // close it again; the file is left to HDF5's shutdown.
                ZEL_ERROR("HDF5 cannot close {} after its failed flush!", m_filename);
                static_cast<void>(m_h5file.release());
                return;
            }
        }
        m_room.close();
        closeFile();
    }
}

void ImportKDataToHdf5Impl::closeFile() {
    // A failed file's descriptor already leads to its scratch file. Only the file's last open
    // object writes at its close: HDF5 shares one open file, and its descriptor, among all opens of
    // it in a process (setConfig makes a writer before it deletes the one it replaces), and the
    // others go on writing through that descriptor.
    ClosingScratch scratch;
    const bool last = H5Fget_obj_count(m_h5file->getId(), H5F_OBJ_ALL) == 1;
    const bool intoScratch = !m_failed && last && scratch.take(m_fd);
    try {
        m_h5file->close();
    } catch (...) {
        // HDF5 keeps the id of a file whose close failed: the C++ object would close it again at once.
        static_cast<void>(m_h5file.release());
        ZEL_ERROR("Can't close file {}!", m_filename);
    }
    if (intoScratch && !scratch.carryOver()) {
        ZEL_ERROR(
            "The close of {} did not reach its disk: the file keeps what its last flush stored and takes no "
            "further write in this process!",
            m_filename);
        std::lock_guard<std::mutex> lock(g_failedFilesMutex);
        g_failedFiles.insert(scratch.identity());
    }
}

ImportKDataToHdf5Impl::CallScope::CallScope(ImportKDataToHdf5Impl& writer) : m_writer(writer) {
    m_writer.m_room.beginCall();
}

ImportKDataToHdf5Impl::CallScope::~CallScope() {
    // A call that failed after it changed the file: what it changed goes to the disk now, within
    // the room the call took, so that the file there is whole when the next call begins.
    if (m_writer.m_unflushed && !m_writer.m_failed && m_writer.m_h5file) {
        try {
            m_writer.flushOrFail();
        } catch (...) {
            try {
                ZEL_ERROR("Failed to flush h5 file {} at the end of a failed call!", m_writer.m_filename);
            } catch (...) {
            }
        }
    }
    m_writer.m_room.endCall();
}

int ImportKDataToHdf5Impl::fileDescriptor() const {
    void* handle = nullptr;
    if (!m_h5file || H5Fget_vfd_handle(m_h5file->getId(), H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
        return -1;
    }
    return *static_cast<int*>(handle);  // the sec2 driver's handle is its descriptor
}

bool ImportKDataToHdf5Impl::refused(const std::string& call) const {
    if (!m_failed) {
        return false;
    }
    ZEL_ERROR("{}", failedFileText(call, m_filename));
    return true;
}

void ImportKDataToHdf5Impl::writeFailed() {
    if (m_failed) {
        return;
    }
    m_failed = true;
    ZEL_ERROR("A write to {} failed: the file takes no further write, index update or tail repair in this process!",
              m_filename);
    // The room goes before the descriptor turns to the scratch file, and none is taken any more.
    m_room.close();
    // HDF5 still holds the failed call's metadata and writes it at every later flush and at the
    // close: in place over the stored tables, and pointing to blocks that never reached the disk.
    // A scratch file put under its descriptor takes those writes instead, so the file keeps what
    // its last good flush left (the failed call's rows, written past its end, are not part of it),
    // and HDF5 can still close it (see the destructor).
    const int fd = m_fd;
    struct stat file {};
    if (fd >= 0 && ::fstat(fd, &file) == 0) {
        std::lock_guard<std::mutex> lock(g_failedFilesMutex);
        g_failedFiles.insert({file.st_dev, file.st_ino});
    }
    const int scratch = ::memfd_create("arrayfeed-failed-file", MFD_CLOEXEC);
    if (fd < 0 || scratch < 0 || ::dup3(scratch, fd, O_CLOEXEC) < 0) {
        ZEL_ERROR("Can't keep HDF5 from writing {} further!", m_filename);
    }
    if (scratch >= 0) {
        ::close(scratch);
    }
}

void ImportKDataToHdf5Impl::flushOrFail() {
    try {
        m_h5file->flush(H5F_SCOPE_GLOBAL);
        m_unflushed = false;
    } catch (...) {
        writeFailed();
        throw;
    }
}

void ImportKDataToHdf5Impl::_flushFile() {
    if (!m_h5file || m_failed) {
        return;
    }
    CallScope call{*this};
    try {
        m_h5file->flush(H5F_SCOPE_GLOBAL);
        m_unflushed = false;
        return;
    } catch (const H5::Exception& e) {
        ZEL_ERROR("Failed to flush h5 file {}! {}", m_filename, e.getDetailMsg());
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to flush h5 file {}! {}", m_filename, e.what());
    } catch (...) {
        ZEL_ERROR("Failed to flush h5 file {}! unknown exception", m_filename);
    }
    writeFailed();
}

Datetime ImportKDataToHdf5Impl::getLastDatetime(const std::string& market, const std::string& code,
                                                const KQuery::KType& ktype) {
    if (refused(fmt::format("The look-up of the last row of {}{} {}", market, code, ktype))) {
        return Datetime();
    }
    return lastStored(market, code, ktype).value_or(Datetime());
}

std::optional<Datetime> ImportKDataToHdf5Impl::lastStored(const std::string& market, const std::string& code,
                                                          const KQuery::KType& ktype) {
    if (m_failed) {
        return std::nullopt;  // the tail repair, above all, is a write
    }
    if (!m_h5file) {
        return Datetime();
    }
    const std::string tablename = fmt::format("{}{}", market, code);
    Datetime result;
    try {
        watchWriteFailures();
        std::optional<H5::Group> found = h5_open_group(m_h5file, "/data");
        if (!found) {
            return createDataGroup() ? std::optional<Datetime>(Datetime()) : std::nullopt;
        }
        H5::Group& group = *found;
        std::optional<H5::DataSet> stock = h5_open_table(group, tablename);
        if (!stock) {
            return Datetime();
        }
        H5::DataSet& table = *stock;
        const hsize_t rows = h5_row_count(table);
        if (rows == 0) {
            return Datetime();
        }

        bool invalid = false;
        try {
            uint64_t number = 0;
            if (ktype == "TIMELINE") {
                H5TimeLineRecord row{};
                h5_read_rows(table, m_h5TimeLineType, rows - 1, 1, &row);
                number = row.datetime;
            } else if (ktype == "TRANSDATA" || ktype == KQuery::TRANS) {
                H5TransRecord row{};
                h5_read_rows(table, m_h5TransType, rows - 1, 1, &row);
                number = row.datetime;
            } else {
                H5Record row{};
                h5_read_rows(table, m_h5DataType, rows - 1, 1, &row);
                number = row.datetime;
            }
            result = Datetime(number);
        } catch (const std::exception& e) {
            ZEL_ERROR("Failed to get last datetime {}{} {}! {}", market, code, ktype, e.what());
            result = Datetime();
            invalid = true;
        } catch (...) {
            ZEL_ERROR("Failed to get last datetime! unknown exception! {}{} {}", market, code, ktype);
            result = Datetime();
            invalid = true;
        }

        if (invalid) {
            table.close();
            group.close();
            ZEL_WARN("The tail record of {}{} {} is invalid, move related tables aside!", market, code, ktype);
            // The repair is a write of its own: it reaches the disk before its room is given back.
            CallScope call{*this};
            const bool writing = startWriting();
            bool moved = false;
            try {
                changing();
                moved = moveTablesAside(tablename, ktype);
                flushOrFail();  // what moved, also when a later table could not
            } catch (...) {
                ZEL_ERROR("Failed to flush h5 file {} after moving the tables of {} aside!", m_filename, tablename);
                moved = false;
            }
            if (writing && tookWriteFailure()) {
                writeFailed();
            }
            if (!moved) {
                return std::nullopt;
            }
            return Datetime();
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to open h5 table {}{} {}! {}", market, code, ktype, e.what());
        return std::nullopt;
    } catch (...) {
        ZEL_ERROR("Failed to open h5 table {}{} {}! unknown exception", market, code, ktype);
        return std::nullopt;
    }
    return result;
}

bool ImportKDataToHdf5Impl::createDataGroup() {
    CallScope call{*this};
    bool writing = false;
    bool created = false;
    try {
        m_room.require(0);
        writing = startWriting();
        changing();
        h5_get_group(m_h5file, "/data");
        flushOrFail();
        created = true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to create the group /data of {}! {}", m_filename, e.what());
    } catch (...) {
        ZEL_ERROR("Failed to create the group /data of {}! unknown exception", m_filename);
    }
    if (writing && tookWriteFailure()) {
        writeFailed();
    }
    return created;
}

int ImportKDataToHdf5Impl::freeAsideNumber(const std::vector<std::string>& groups, const std::string& tablename) {
    int n = 1;
    while (std::any_of(groups.begin(), groups.end(), [&](const std::string& group) {
        return h5_has_link(m_h5file, fmt::format("/damaged{}/{}.{}", group, tablename, n));
    })) {
        ++n;
    }
    return n;
}

bool ImportKDataToHdf5Impl::moveTableAside(const std::string& group, const std::string& tablename, int n) {
    const std::string path = fmt::format("{}/{}", group, tablename);
    if (!h5_has_link(m_h5file, path)) {
        return true;
    }
    const std::string target = fmt::format("/damaged{}/{}.{}", group, tablename, n);
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    const bool moved =
        H5Lmove(m_h5file->getId(), path.c_str(), m_h5file->getId(), target.c_str(), lcpl, H5P_DEFAULT) >= 0;
    H5Pclose(lcpl);
    if (moved) {
        ZEL_WARN("Moved h5 table {} aside to {}!", path, target);
    } else {
        ZEL_ERROR("Failed move h5 table {} aside to {}!", path, target);
    }
    return moved;
}

bool ImportKDataToHdf5Impl::moveTablesAside(const std::string& tablename, const KQuery::KType& ktype) {
    // Rows that could not be read are not given up: the tables keep them under "/damaged", and
    // the stock starts afresh under its own names, which the readers look for.
    const auto& names = stockGroups(ktype);
    const std::vector<std::string> groups(names.begin(), names.end());
    const int n = freeAsideNumber(groups, tablename);
    try {
        m_room.require(0);
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed move h5 tables of {} aside! {}", tablename, e.what());
        return false;
    }
    // The index tables go first and the base table last, and the first failure stops: index rows
    // left under the stock's names would point into the fresh base table, and a base table that
    // stays keeps the stock from taking rows.
    for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
        if (!moveTableAside(*group, tablename, n)) {
            return false;
        }
    }
    return true;
}

template <typename Record, typename Row>
void ImportKDataToHdf5Impl::appendRecords(const std::string& market, const std::string& code,
                                          const std::vector<Record>& records, const KQuery::KType& ktype,
                                          const AppendKind& kind) {
    if (records.empty()) {
        return;
    }
    const std::string tablename = fmt::format("{}{}", market, code);
    if (refused(fmt::format("The append to {} {}", tablename, ktype)) || !m_h5file) {
        return;
    }
    const std::optional<Datetime> stored = lastStored(market, code, ktype);
    if (!stored) {
        return;
    }
    Datetime last = *stored;
    CallScope call{*this};
    bool writing = false;
    try {
        watchWriteFailures();
        std::vector<Row> rows;
        rows.reserve(records.size());
        size_t clamped = 0;
        // A stored largest date-time would be a tail that no later record can follow.
        size_t refused = 0;
        for (const Record& record : records) {
            if (record.datetime.isNull() || record.datetime == Datetime::max()) {
                ++refused;
                continue;
            }
            if (last.isNull() || record.datetime > last) {
                rows.push_back(toRow(record, clamped));
                last = record.datetime;
            } else {
                ZEL_WARN("{}{}: Ignore out-of-order or duplicate {} (datetime: {})!", market, code, kind.recordName,
                         record.datetime);
            }
        }
        if (refused > 0) {
            ZEL_ERROR("{}{}: {} record(s) dated with the null or the largest date-time refused!", market, code,
                      refused);
        }
        if (rows.empty()) {
            return;
        }
        if (clamped > 0) {
            ZEL_WARN(
                "{}{}: {} value(s) outside their stored range were clamped (NaN and negatives to 0, too large "
                "to the largest)!",
                market, code, clamped);
        }
        m_room.require(rows.size() * sizeof(Row));
        writing = startWriting();
        changing();
        // The file on disk is whole here: the last call ended with a flush, and the look-up of the
        // tail only reads (its repair flushes on its own).
        H5::Group group = h5_get_group(m_h5file, "/data");
        H5::DataSet table = kind.openTable(group, tablename);
        h5_append_rows(table, *kind.type, rows.size(), rows.data());
        flushOrFail();
    } catch (const std::exception& e) {
        if (kind.isTimeLine) {
            ZEL_ERROR("Failed to add timeline data {}{}! {}", market, code, e.what());
        } else {
            ZEL_ERROR("{}", e.what());
        }
    } catch (...) {
        if (kind.isTimeLine) {
            ZEL_ERROR("Failed to add timeline data! unknown exception! {}{}", market, code);
        } else {
            ZEL_ERROR("unknown exception");
        }
    }
    if (writing && tookWriteFailure()) {
        writeFailed();
    }
}

void ImportKDataToHdf5Impl::addKRecordList(const std::string& market, const std::string& code,
                                           const KRecordList& records, const KQuery::KType& ktype) {
    const AppendKind kind{"record", h5_get_data_table, &m_h5DataType, false};
    appendRecords<KRecord, H5Record>(market, code, records, ktype, kind);
}

void ImportKDataToHdf5Impl::addTimeLineList(const std::string& market, const std::string& code,
                                            const TimeLineList& records) {
    const AppendKind kind{"timeline record", h5_get_timeline_table, &m_h5TimeLineType, true};
    appendRecords<TimeLineRecord, H5TimeLineRecord>(market, code, records, "TIMELINE", kind);
}

void ImportKDataToHdf5Impl::addTransList(const std::string& market, const std::string& code, const TransList& records) {
    const AppendKind kind{"trans record", h5_get_trans_table, &m_h5TransType, false};
    appendRecords<TransRecord, H5TransRecord>(market, code, records, "TRANSDATA", kind);
}

void ImportKDataToHdf5Impl::update_h5_index(const std::string& tablename, const KQuery::KType& ktype) {
    if (m_failed) {
        ZEL_THROW("{}", failedFileText(fmt::format("The {} index update of {}", ktype, tablename), m_filename));
    }
    CallScope call{*this};
    watchWriteFailures();
    m_room.require(0);
    const bool writing = startWriting();
    try {
        std::optional<StockBars> bars = openBars(tablename);
        if (bars && extendIndex(tablename, ktype, *bars)) {
            flushOrFail();
        }
    } catch (...) {
        if (writing && tookWriteFailure()) {
            writeFailed();
        }
        throw;
    }
    if (writing && tookWriteFailure()) {
        writeFailed();
    }
}

std::optional<ImportKDataToHdf5Impl::StockBars> ImportKDataToHdf5Impl::openBars(const std::string& tablename) {
    std::optional<H5::Group> data = h5_open_group(m_h5file, "/data");
    if (!data) {
        // The index update opens "/data" first and creates it when missing, within its room and
        // with a flush of its own; a stock without a table gets no index group all the same.
        changing();
        data = h5_get_group(m_h5file, "/data");
        flushOrFail();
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

bool ImportKDataToHdf5Impl::extendIndex(const std::string& tablename, const KQuery::KType& ktype,
                                        const StockBars& bars) {
    if (m_failed) {
        ZEL_THROW("{}", failedFileText(fmt::format("The {} index update of {}", ktype, tablename), m_filename));
    }
    const std::string groupName = get_h5_index_table_name(ktype);
    bool changed = !h5_has_link(m_h5file, fmt::format("{}/{}", groupName, tablename));
    if (changed) {
        changing();  // the group and the table are created
    }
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
        changing();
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
    m_room.require(entries.size() * sizeof(H5IndexEntry));
    changing();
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
    CallScope call{*this};
    bool writing = false;
    try {
        watchWriteFailures();
        const std::string tablename = fmt::format("{}{}", market, code);
        // Room for the index groups and tables the update may create.
        m_room.require(0);
        writing = startWriting();
        static const std::vector<KQuery::KType> kNone;
        const auto& periods = ktype == KQuery::DAY ? dayPeriods() : ktype == KQuery::MIN5 ? min5Periods() : kNone;
        // The bars are read once for every period: the index tables are made of them and they
        // do not change here.
        std::optional<StockBars> bars = periods.empty() ? std::nullopt : openBars(tablename);
        // The whole file is flushed after each period that changed it. A table's last, partly
        // filled chunk is rewritten elsewhere, and HDF5 hands the space it freed to the next
        // table's rows: written before the flush, they would land in a chunk that the file on
        // disk still points to. (The file on disk is whole when the update begins: the last call
        // ended with a flush.) A period that fails after it changed the file has its change
        // flushed when the call ends.
        for (size_t i = 0; bars && i < periods.size(); ++i) {
            if (extendIndex(tablename, periods[i], *bars)) {
                flushOrFail();
            }
        }
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed update index {}{} {}! {}", market, code, ktype, e.what());
    } catch (...) {
        ZEL_ERROR("Failed update index {}{} {}! Unknown exception!", market, code, ktype);
    }
    if (writing && tookWriteFailure()) {
        writeFailed();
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
    CallScope call{*this};
    bool writing = false;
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
        // first.
        m_room.require(kept * sizeof(Row));
        writing = startWriting();
        flushOrFail();
        changing();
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
        flushOrFail();
    } catch (const std::exception& e) {
        ZEL_ERROR("{}", e.what());
    } catch (...) {
        ZEL_ERROR("unknown exception");
    }
    if (writing && tookWriteFailure()) {
        writeFailed();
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
