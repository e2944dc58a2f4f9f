#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelmar/Datetime.h"

namespace zel::ipc {

// A bounds-checked cursor over a byte range it does not own. The first read
// that does not fit clears the ok flag for good: every later read yields its
// zero value, so a caller decodes a whole structure and tests ok() once.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool ok() const { return m_ok; }
    size_t position() const { return m_pos; }

    // True when n more bytes are available; otherwise fails the reader.
    bool check(size_t n);

    uint8_t getU8();
    uint16_t getU16();
    uint32_t getU32();
    uint64_t getU64();
    int32_t getI32() { return static_cast<int32_t>(getU32()); }
    int64_t getI64() { return static_cast<int64_t>(getU64()); }
    double getDouble();
    float getFloat();

    // The null date-time on failure; a number the host rejects is the host
    // constructor's business (it may throw).
    Datetime getDatetime();

    // Element counts (u64 / u32) refused when the bytes left could not hold
    // that many elements of minElementSize bytes, so a corrupt count never
    // drives a huge reservation. minElementSize 0 leaves the count unchecked.
    size_t getCount(size_t minElementSize);
    size_t getCount32(size_t minElementSize);

    std::string getString();

private:
    template <typename T>
    T getLE();
    size_t guardCount(uint64_t count, size_t minElementSize);

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

}  // namespace zel::ipc
