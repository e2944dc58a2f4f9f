#pragma once

#include <compare>
#include <cstddef>
#include <iterator>
#include <vector>

#include "plugin_mirrorhub/src/ipc/ShmLayout.h"
#include "zelmar/KRecord.h"

namespace zel::ipc {

// Walks a run of records that a writer may be changing and yields each record by
// value through shmseq::loadRecord. A list built from a range of these
// (`list.insert(list.end(), first, last)`) is allocated once and copy-constructs
// every record straight from the run: nothing is default-constructed first only
// to be overwritten. Like any copy under the sequence counter, the result counts
// only once the counter validates.
class ShmRecordIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = KRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const KRecord*;
    using reference = KRecord;

    ShmRecordIterator() = default;
    explicit ShmRecordIterator(const KRecord* at) : m_at(at) {}

    KRecord operator*() const {
        return shmseq::loadRecord(m_at);
    }
    KRecord operator[](difference_type n) const {
        return shmseq::loadRecord(m_at + n);
    }

    ShmRecordIterator& operator++() {
        ++m_at;
        return *this;
    }
    ShmRecordIterator operator++(int) {
        ShmRecordIterator old = *this;
        ++m_at;
        return old;
    }
    ShmRecordIterator& operator--() {
        --m_at;
        return *this;
    }
    ShmRecordIterator operator--(int) {
        ShmRecordIterator old = *this;
        --m_at;
        return old;
    }
    ShmRecordIterator& operator+=(difference_type n) {
        m_at += n;
        return *this;
    }
    ShmRecordIterator& operator-=(difference_type n) {
        m_at -= n;
        return *this;
    }
    friend ShmRecordIterator operator+(ShmRecordIterator it, difference_type n) {
        return it += n;
    }
    friend ShmRecordIterator operator+(difference_type n, ShmRecordIterator it) {
        return it += n;
    }
    friend ShmRecordIterator operator-(ShmRecordIterator it, difference_type n) {
        return it -= n;
    }
    friend difference_type operator-(const ShmRecordIterator& a, const ShmRecordIterator& b) {
        return a.m_at - b.m_at;
    }

    bool operator==(const ShmRecordIterator&) const = default;
    auto operator<=>(const ShmRecordIterator&) const = default;

private:
    const KRecord* m_at = nullptr;
};

// Appends the n records at src to the list, each copy-constructed from the run. The room is
// made first: inserting into a list without it, or inlined into a caller's larger frame, the
// compiler kept a dead copy of every record on the stack as well.
__attribute__((noinline)) inline void appendShmRecords(std::vector<KRecord>& list, const KRecord* src, size_t n) {
    list.reserve(list.size() + n);
    list.insert(list.end(), ShmRecordIterator(src), ShmRecordIterator(src + n));
}

}  // namespace zel::ipc
