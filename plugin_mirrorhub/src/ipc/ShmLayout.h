#pragma once
// Byte layouts of the K-data and base-information segments, and the sequence
// counter protocol that the single writer of a K-data entry and the readers of
// other processes share. All integers little-endian; every size a multiple of 8.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "utilities/AsciiCase.h"
#include "zelmar/KRecord.h"

namespace zel::ipc {

// The four magic bytes as the little-endian u32 they form.
inline constexpr uint32_t kKDataShmMagic = 0x53434C5Au;     // "ZLCS"
inline constexpr uint32_t kKDataShmVersion = 3;
inline constexpr uint32_t kBaseInfoShmMagic = 0x5349425Au;  // "ZBIS"
inline constexpr uint32_t kBaseInfoShmVersion = 1;
inline constexpr size_t kShmNameMaxLength = 30;
inline constexpr size_t kShmKeyBytes = 16;  // market codes and names: 15 bytes and a zero
// Both segments begin with a header of kShmHeaderSize bytes, followed by one row
// of kShmRowSize bytes per K type or table; the stock entries come after the rows.
inline constexpr uint64_t kShmHeaderSize = 32;
inline constexpr uint64_t kShmRowSize = 32;
inline constexpr uint64_t shmRowOffset(uint64_t row) {
    return kShmHeaderSize + kShmRowSize * row;
}

/// Writes a key into its zero-filled field: at most 15 bytes, so the field always ends in a zero.
inline void putShmKey(char* dst, std::string_view s) {
    std::memcpy(dst, s.data(), s.size() < kShmKeyBytes - 1 ? s.size() : kShmKeyBytes - 1);
}

/// The text of a key field: up to its first zero, at most kShmKeyBytes bytes.
inline std::string shmKeyText(const char* field) {
    return std::string(field, strnlen(field, kShmKeyBytes));
}

/// K types and table names are matched upper-cased (ASCII).
inline std::string upperShmKey(std::string_view s) {
    return toAsciiUpper(std::string(s));
}

struct ShmKDataHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t epoch;
    uint64_t total_size;
    uint32_t ktype_count;
    uint32_t reserved;
};

struct ShmKTypeEntry {
    char ktype[kShmKeyBytes];
    uint64_t entry_offset;
    uint32_t entry_count;
    uint32_t reserved;
};

struct ShmStockEntry {
    char market_code[kShmKeyBytes];
    uint64_t offset;
    uint64_t count;     // changes only under seq
    uint64_t capacity;
    uint32_t seq;       // odd while the writer changes the entry
    uint32_t reserved;
};

struct ShmBaseInfoHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t epoch;
    uint64_t total_size;
    uint32_t table_count;
    uint32_t reserved;
};

struct ShmTableEntry {
    char name[kShmKeyBytes];
    uint64_t entry_offset;
    uint32_t entry_count;
    uint32_t width;
};

struct ShmBaseInfoEntry {
    char market_code[kShmKeyBytes];
    uint64_t offset;
    uint64_t count;
    uint32_t width;
    uint32_t reserved;
};

struct ShmWeightRecord {
    uint64_t date;  // YYYYMMDDhhmm
    double countAsGift;
    double countForSell;
    double priceForSell;
    double bonus;
    double countOfIncreasement;
    double totalCount;
    double freeCount;
    double suogu;
};

// Followed by `width` floats and padding to a multiple of 8.
struct ShmFinanceRecord {
    uint64_t report_date;  // YYYYMMDDhhmm
    uint64_t file_date;
    float values[1];
};

static_assert(sizeof(ShmKDataHeader) == kShmHeaderSize && sizeof(ShmKTypeEntry) == kShmRowSize &&
              sizeof(ShmStockEntry) == 48);
static_assert(offsetof(ShmStockEntry, seq) == 40 && offsetof(ShmStockEntry, count) == 24);
static_assert(sizeof(ShmBaseInfoHeader) == kShmHeaderSize && sizeof(ShmTableEntry) == kShmRowSize &&
              sizeof(ShmBaseInfoEntry) == 40);
// The segment view reads both headers and both kinds of rows through one layout.
static_assert(offsetof(ShmKDataHeader, total_size) == offsetof(ShmBaseInfoHeader, total_size) &&
              offsetof(ShmKDataHeader, ktype_count) == offsetof(ShmBaseInfoHeader, table_count));
static_assert(offsetof(ShmKTypeEntry, entry_offset) == offsetof(ShmTableEntry, entry_offset) &&
              offsetof(ShmKTypeEntry, entry_count) == offsetof(ShmTableEntry, entry_count));
static_assert(offsetof(ShmStockEntry, market_code) == 0 && offsetof(ShmBaseInfoEntry, market_code) == 0);
static_assert(sizeof(ShmWeightRecord) == 72 && offsetof(ShmFinanceRecord, values) == 16);
static_assert(sizeof(KRecord) == 56 && alignof(KRecord) == 8);

inline constexpr uint64_t kKRecordSlotSize = sizeof(KRecord);
inline constexpr uint64_t kWeightRecordSize = sizeof(ShmWeightRecord);
inline constexpr uint64_t financeRecordSize(uint32_t width) {
    return (4 * static_cast<uint64_t>(width) + 23) & ~uint64_t(7);
}

// ---- Sequence counter ----------------------------------------------------
// Everything that a writer changes while readers copy (seq, count, record slots)
// is accessed through atomic references: relaxed word loads and stores for the
// data, ordered by the counter (release on the writer's side, acquire on the
// readers'), so that a copy racing with a write is no data race in the C++ model
// but merely a copy that the second counter load throws away.
//
// The readers' bulk copy is the exception: word-by-word atomic loads cannot be
// vectorised and cost about four times a memcpy, so on x86-64 the records are
// copied by one `rep movsb` in inline assembly. The compiler can neither split,
// reorder nor elide it, and the "memory" clobber keeps it between the first
// counter load and the acquire fence before the second, which is all that the
// protocol needs of the copy. ThreadSanitizer cannot see inside the assembly, so
// its builds keep the atomic word copy and go on proving the protocol.

#if defined(__SANITIZE_THREAD__)
#define ZEL_SHM_WORD_COPY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_SHM_WORD_COPY 1
#endif
#endif
#if !defined(ZEL_SHM_WORD_COPY) && !defined(__x86_64__)
#define ZEL_SHM_WORD_COPY 1
#endif

namespace shmseq {

inline constexpr size_t kRecordWords = sizeof(KRecord) / sizeof(uint64_t);
inline constexpr int kReadTries = 8;

template <typename T>
inline std::atomic_ref<T> ref(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v));
}

inline uint32_t loadSeq(const ShmStockEntry* e) {
    return ref(e->seq).load(std::memory_order_acquire);
}
inline uint64_t loadCount(const ShmStockEntry* e) {
    return ref(e->count).load(std::memory_order_relaxed);
}
inline uint64_t loadCapacity(const ShmStockEntry* e) {
    return ref(e->capacity).load(std::memory_order_relaxed);
}

inline void copyRecordWords(KRecord* dst, const KRecord* src, size_t n) {
    auto* d = reinterpret_cast<unsigned char*>(dst);
    const auto* s = reinterpret_cast<const uint64_t*>(src);
    const size_t words = n * kRecordWords;
    for (size_t i = 0; i < words; ++i) {
        const uint64_t w = ref(s[i]).load(std::memory_order_relaxed);
        __builtin_memcpy(d + i * sizeof(uint64_t), &w, sizeof w);
    }
}

// Copies n records out of a run that a writer may be changing; only a copy
// that validate() accepts afterwards may be used.
inline void copyRecords(KRecord* dst, const KRecord* src, size_t n) {
#if defined(ZEL_SHM_WORD_COPY)
    copyRecordWords(dst, src, n);
#else
    // Below a few records the start-up of the string instruction costs more
    // than the words it would save.
    if (n < 4) {
        copyRecordWords(dst, src, n);
        return;
    }
    void* d = dst;
    const void* s = src;
    size_t bytes = n * sizeof(KRecord);
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(bytes) : : "memory");
#endif
}

// One record out of a run that a writer may be changing, for element-wise
// construction (a list grown from the run without building its records first).
// On x86-64 the 56 bytes go through registers by four loads in inline assembly,
// for the reason copyRecords gives; that costs about what a plain struct copy
// does, where seven atomic word loads cost about twice as much.
inline KRecord loadRecord(const KRecord* src) {
    KRecord r;
#if defined(ZEL_SHM_WORD_COPY)
    copyRecordWords(&r, src, 1);
#else
    static_assert(sizeof(KRecord) == 56);
    using Lane = long long __attribute__((vector_size(16)));
    Lane a, b, c;
    uint64_t d;
    asm volatile(
        "movdqu (%4), %0\n\t"
        "movdqu 16(%4), %1\n\t"
        "movdqu 32(%4), %2\n\t"
        "movq 48(%4), %3"
        : "=x"(a), "=x"(b), "=x"(c), "=r"(d)
        : "r"(src), "m"(*src));
    auto* q = reinterpret_cast<unsigned char*>(&r);
    __builtin_memcpy(q, &a, 16);
    __builtin_memcpy(q + 16, &b, 16);
    __builtin_memcpy(q + 32, &c, 16);
    __builtin_memcpy(q + 48, &d, 8);
#endif
    return r;
}

// True when the second counter load equals s1, i.e. what was read in between is
// consistent.
inline bool validate(const ShmStockEntry* e, uint32_t s1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return ref(e->seq).load(std::memory_order_relaxed) == s1;
}

// Writer side. Only one writer per entry at a time.
inline uint32_t beginWrite(ShmStockEntry* e) {
    const uint32_t s = std::atomic_ref<uint32_t>(e->seq).load(std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(e->seq).store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    return s;
}
inline void storeRecord(KRecord* slot, const KRecord& r) {
    uint64_t words[kRecordWords];
    __builtin_memcpy(words, &r, sizeof r);
    auto* d = reinterpret_cast<uint64_t*>(slot);
    for (size_t i = 0; i < kRecordWords; ++i) {
        std::atomic_ref<uint64_t>(d[i]).store(words[i], std::memory_order_relaxed);
    }
}
inline void storeCount(ShmStockEntry* e, uint64_t count) {
    std::atomic_ref<uint64_t>(e->count).store(count, std::memory_order_relaxed);
}
inline void endWrite(ShmStockEntry* e, uint32_t s) {
    std::atomic_ref<uint32_t>(e->seq).store(s + 2, std::memory_order_release);
}

}  // namespace shmseq

}  // namespace zel::ipc
