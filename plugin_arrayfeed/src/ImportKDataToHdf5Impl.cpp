#include "plugin_arrayfeed/src/ImportKDataToHdf5Impl.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "plugin_arrayfeed/src/FailedWrites.h"
#include "plugin_arrayfeed/src/H5Records.h"
#include "plugin_arrayfeed/src/H5Tables.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/Services.h"

namespace zel {

namespace {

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
    /// or could not take the close's writes, and then HDF5 closes the file on its disk.
    bool take(int fd) {
        m_disk = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (m_disk < 0 || ::fstat(m_disk, &m_file) != 0) {
            return false;
        }
        m_headSize = static_cast<size_t>(std::min<off_t>(m_file.st_size, static_cast<off_t>(kHead)));
        const auto headSize = static_cast<ssize_t>(m_headSize);
        m_scratch = FailedWrites::divert(fd, "arrayfeed-closing-file", [&](int scratch) {
            // A head that cannot be read is not carried over: the close then goes to the scratch file
            // all the same, since a disk that fails a read may fail the close's write. The close
            // writes into the head, whose memory is had here, so that its writes need none: a
            // scratch file that cannot have it would fail the close, which costs the process.
            const bool read = ::pread(m_disk, m_head.data(), m_headSize, 0) == headSize;
            const bool ready = ::ftruncate(scratch, m_file.st_size) == 0 &&
                               (read ? ::pwrite(scratch, m_head.data(), m_headSize, 0) == headSize
                                     : ::fallocate(scratch, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kHead)) == 0);
            m_copied = read && ready;
            return ready;
        });
        return m_scratch >= 0;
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
    FileRoom::Identity identity() const { return {m_file.st_dev, m_file.st_ino}; }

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

}  // namespace

ImportKDataToHdf5Impl::ImportKDataToHdf5Impl()
    : m_h5DataType(makeDataType()),
      m_h5IndexType(makeIndexType()),
      m_h5TimeLineType(makeTimeLineType()),
      m_h5TransType(makeTransType()) {
    FailedWrites::watch();
}

ImportKDataToHdf5Impl::ImportKDataToHdf5Impl(const std::string& filename) : ImportKDataToHdf5Impl() {
    m_filename = filename;
    // A create that found no room, in an earlier version, left the file empty: it holds nothing,
    // so it is created again rather than refused as no HDF5 file, which would keep its market
    // from being configured.
    const bool exists = existFile(filename);
    const bool empty = exists && isEmptyFile(filename);
    if (exists && !empty) {
        if (FailedWrites::isFailed(filename)) {
            // HDF5 would share the failed file's state with this writer: it refuses every call.
            ZEL_ERROR("{}", FailedWrites::refusal("Opening it again", filename));
            m_refusedAtOpen = true;
        } else if (H5::H5File::isHdf5(filename)) {
            openFile();
        } else {
            ZEL_ERROR("File {} is not a HDF5 file!", filename);
        }
    } else {
        if (empty) {
            ZEL_WARN("File {} is empty, as a create that failed leaves it: it is created again!", filename);
        }
        createFile();
    }
}

void ImportKDataToHdf5Impl::openFile() {
    if (!m_room.join(m_filename)) {
        ZEL_ERROR("Can't open {}", m_filename);
        return;
    }
    // The open is held as a call: a writer of the file that another writer of this process closes
    // meanwhile would otherwise share HDF5's open file with that close.
    m_room.beginCall();
    try {
        m_h5file = std::make_unique<H5::H5File>(m_filename, H5F_ACC_RDWR);
        m_fd = fileDescriptor();
        m_room.opened(m_fd);
    } catch (const H5::FileIException&) {
        ZEL_ERROR("Can't open {}", m_filename);
    }
    m_room.endCall();
    if (!m_h5file) {
        m_room.leave([](bool) {});
    }
}

void ImportKDataToHdf5Impl::createFile() {
    // Until its first flush the file on disk holds only a superblock that points to a root group
    // not written yet, or that group without its heap, which no open takes: so the file is made
    // under a name of its own, beside the market's, and takes the market's name once it opens.
    static std::atomic<unsigned> creates{0};
    const std::filesystem::path target(m_filename);
    const std::string making =
        (target.parent_path() / fmt::format(".{}.{}-{}.making.h5", target.filename().string(), ::getpid(), ++creates))
            .string();
    std::unique_ptr<H5::H5File> made;
    try {
        made = std::make_unique<H5::H5File>(making, H5F_ACC_TRUNC);
        made->flush(H5F_SCOPE_GLOBAL);
    } catch (const H5::Exception&) {
        ZEL_ERROR("Can't open {}!", m_filename);
        made.reset();
        ::unlink(making.c_str());
        return;
    }
    // The market's name is taken where no file is, or over an empty one (see the constructor),
    // never over a file holding data: another writer may have made the file meanwhile.
    bool placed = ::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, m_filename.c_str(), RENAME_NOREPLACE) == 0;
    if (!placed && errno == EINVAL) {
        // A file system that cannot rename so: a link fails where a file is just the same.
        placed = ::link(making.c_str(), m_filename.c_str()) == 0;
        ::unlink(making.c_str());
    } else if (!placed && errno == EEXIST && isEmptyFile(m_filename)) {
        placed = ::rename(making.c_str(), m_filename.c_str()) == 0;
    }
    if (!placed) {
        ::unlink(making.c_str());
    }
    if (!placed) {
        made.reset();
        if (existFile(m_filename) && !isEmptyFile(m_filename) && H5::H5File::isHdf5(m_filename)) {
            openFile();  // another writer made it
        } else {
            ZEL_ERROR("Can't open {}!", m_filename);
        }
        return;
    }
    m_h5file = std::move(made);
    m_fd = fileDescriptor();
    if (m_room.join(m_filename)) {
        m_room.beginCall();
        m_room.opened(m_fd);
        m_room.endCall();
    }
}

ImportKDataToHdf5Impl::~ImportKDataToHdf5Impl() {
    if (m_h5file) {
        // Every table and group of a call is closed when the call ends, so the file is the writer's
        // last open object.
        _flushFile();
        m_room.leave([this](bool last) { closeFile(last); });
    }
}

void ImportKDataToHdf5Impl::closeFile(bool last) {
    if (failed()) {
        // A failed file's writes go to its scratch file (see FailedWrites). After a failed flush,
        // HDF5 1.10.8 refuses the next flush (its metadata cache is still set up for the failed
        // one) and only that refusal resets it; a close before then fails, and its shutdown at the
        // process's exit then ends the process.
        FailedWrites::watch();
        bool flushed = false;
        for (int attempt = 0; attempt < 2 && !flushed; ++attempt) {
            flushed = H5Fflush(m_h5file->getId(), H5F_SCOPE_GLOBAL) >= 0;
        }
        if (!flushed) {
            // A close that fails frees the file but keeps its id, and the C++ object would close
            // it again; the file is left to HDF5's shutdown.
            ZEL_ERROR("HDF5 cannot close {} after its failed flush!", m_filename);
            static_cast<void>(m_h5file.release());
            return;
        }
    }
    // Only the file's last open object writes at its close: HDF5 shares one open file, and its
    // descriptor, among all opens of it in a process, and the others go on writing through that
    // descriptor. The last writer's close holds the file (FileRoom::leave), so no other writer
    // opens or writes it meanwhile.
    ClosingScratch scratch;
    const bool intoScratch =
        !failed() && last && H5Fget_obj_count(m_h5file->getId(), H5F_OBJ_ALL) == 1 && scratch.take(m_fd);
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
        FailedWrites::mark(scratch.identity());
    }
}

ImportKDataToHdf5Impl::WriteCall::WriteCall(ImportKDataToHdf5Impl& writer, std::string name)
    : m_writer(writer), m_name(std::move(name)) {
    m_writer.m_room.beginCall();
    FailedWrites::begin();
}

ImportKDataToHdf5Impl::WriteCall::~WriteCall() {
    if (FailedWrites::took()) {
        m_writer.writeFailed();
    }
    // A call that failed after it changed the file: what it changed goes to the disk now, within
    // the room the call took.
    if (m_unflushed && !m_writer.failed() && m_writer.m_h5file) {
        try {
            flush();
        } catch (...) {
            try {
                ZEL_ERROR("Failed to flush h5 file {} at the end of a failed call!", m_writer.m_filename);
            } catch (...) {
            }
        }
    }
    m_writer.m_room.endCall();
}

void ImportKDataToHdf5Impl::WriteCall::check() const {
    // With the file held: another writer's call, which this one waited for, may have failed it.
    if (m_writer.failed()) {
        ZEL_THROW("{}", FailedWrites::refusal(m_name, m_writer.m_filename));
    }
}

void ImportKDataToHdf5Impl::WriteCall::require(uint64_t bytes) {
    check();
    m_writer.m_room.require(bytes);
    m_unflushed = true;
}

void ImportKDataToHdf5Impl::WriteCall::flush() {
    try {
        m_writer.m_h5file->flush(H5F_SCOPE_GLOBAL);
        m_unflushed = false;
    } catch (...) {
        m_writer.writeFailed();
        throw;
    }
}

int ImportKDataToHdf5Impl::fileDescriptor() const {
    void* handle = nullptr;
    if (!m_h5file || H5Fget_vfd_handle(m_h5file->getId(), H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
        return -1;
    }
    return *static_cast<int*>(handle);  // the sec2 driver's handle is its descriptor
}

bool ImportKDataToHdf5Impl::failed() const {
    return m_refusedAtOpen || (m_h5file && FailedWrites::isFailed(m_room.identity()));
}

bool ImportKDataToHdf5Impl::refused(const std::string& call) const {
    if (!failed()) {
        return false;
    }
    ZEL_ERROR("{}", FailedWrites::refusal(call, m_filename));
    return true;
}

void ImportKDataToHdf5Impl::writeFailed() {
    if (failed()) {
        return;
    }
    FailedWrites::mark(m_room.identity());
    ZEL_ERROR("A write to {} failed: the file takes no further write, index update or tail repair in this process!",
              m_filename);
    // The room goes before the descriptor turns to the scratch file, and none is taken any more.
    m_room.giveUp();
    const int scratch = FailedWrites::divert(m_fd, "arrayfeed-failed-file");
    if (scratch < 0) {
        ZEL_ERROR("Can't keep HDF5 from writing {} further!", m_filename);
    } else {
        ::close(scratch);
    }
}

void ImportKDataToHdf5Impl::_flushFile() {
    if (!m_h5file || failed()) {
        return;
    }
    WriteCall call{*this, fmt::format("The flush of {}", m_filename)};
    try {
        call.flush();
    } catch (const H5::Exception& e) {
        ZEL_ERROR("Failed to flush h5 file {}! {}", m_filename, e.getDetailMsg());
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to flush h5 file {}! {}", m_filename, e.what());
    } catch (...) {
        ZEL_ERROR("Failed to flush h5 file {}! unknown exception", m_filename);
    }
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
    if (failed()) {
        return std::nullopt;  // the tail repair, above all, is a write
    }
    if (!m_h5file) {
        return Datetime();
    }
    const std::string tablename = fmt::format("{}{}", market, code);
    Datetime result;
    try {
        FailedWrites::watch();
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
            WriteCall call{*this, fmt::format("The tail repair of {} {}", tablename, ktype)};
            bool moved = false;
            try {
                moved = moveTablesAside(call, tablename, ktype);
                call.flush();  // what moved, also when a later table could not
            } catch (...) {
                ZEL_ERROR("Failed to flush h5 file {} after moving the tables of {} aside!", m_filename, tablename);
                moved = false;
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
    WriteCall call{*this, fmt::format("The creation of /data in {}", m_filename)};
    bool created = false;
    try {
        call.require(0);
        h5_get_group(m_h5file, "/data");
        call.flush();
        created = true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to create the group /data of {}! {}", m_filename, e.what());
    } catch (...) {
        ZEL_ERROR("Failed to create the group /data of {}! unknown exception", m_filename);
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

bool ImportKDataToHdf5Impl::moveTablesAside(WriteCall& call, const std::string& tablename,
                                            const KQuery::KType& ktype) {
    // Rows that could not be read are not given up: the tables keep them under "/damaged", and
    // the stock starts afresh under its own names, which the readers look for.
    const auto& names = stockGroups(ktype);
    const std::vector<std::string> groups(names.begin(), names.end());
    const int n = freeAsideNumber(groups, tablename);
    try {
        call.require(0);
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
    WriteCall call{*this, fmt::format("The append to {} {}", tablename, ktype)};
    try {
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
        call.require(rows.size() * sizeof(Row));
        // The file on disk is whole here: the last call ended with a flush, and the look-up of the
        // tail only reads (its repair flushes on its own).
        H5::Group group = h5_get_group(m_h5file, "/data");
        H5::DataSet table = kind.openTable(group, tablename);
        h5_append_rows(table, *kind.type, rows.size(), rows.data());
        call.flush();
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

}  // namespace zel
