/*
 * Every fixed-size getter goes through getLE and check(), so the first short read fails the reader
 * and later reads return zero without touching the bytes. Counts are measured against the bytes
 * left divided by the element's minimum wire size, and strings are a u16 length followed by that
 * many raw bytes.
 */
#include "plugin_mirrorhub/src/ipc/Reader.h"

#include <bit>

namespace zel::ipc {

bool Reader::check(size_t n) {
    // Written as a subtraction so that a huge n cannot wrap position + n.
    if (m_ok && m_pos <= m_size && n <= m_size - m_pos) {
        return true;
    }
    m_ok = false;
    return false;
}

template <typename T>
T Reader::getLE() {
    if (!check(sizeof(T))) {
        return 0;
    }
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Byte i lands in bits 8i to 8i+7, so the wire is little-endian on any host: bytes 0x34
        // 0x12 read as a u16 give 0x1234.
        v |= static_cast<T>(m_data[m_pos + i]) << (8 * i);
    }
    m_pos += sizeof(T);
    return v;
}

uint8_t Reader::getU8() {
    return getLE<uint8_t>();
}

uint16_t Reader::getU16() {
    return getLE<uint16_t>();
}

uint32_t Reader::getU32() {
    return getLE<uint32_t>();
}

uint64_t Reader::getU64() {
    return getLE<uint64_t>();
}

double Reader::getDouble() {
    return std::bit_cast<double>(getU64());
}

float Reader::getFloat() {
    return std::bit_cast<float>(getU32());
}

Datetime Reader::getDatetime() {
    uint64_t number = getU64();
    return m_ok ? Datetime(number) : Datetime();
}

size_t Reader::guardCount(uint64_t count, size_t minElementSize) {
    if (!m_ok) {
        return 0;
    }
    if (minElementSize == 0) {
        return count;
    }
    // With 100 bytes left and minElementSize 56, remaining is 1, so a count of 2 fails the reader.
    size_t remaining = m_pos < m_size ? (m_size - m_pos) / minElementSize : 0;
    if (remaining >= count) {
        return count;
    }
    m_ok = false;
    return 0;
}

size_t Reader::getCount(size_t minElementSize) {
    return guardCount(getU64(), minElementSize);
}

size_t Reader::getCount32(size_t minElementSize) {
    return guardCount(getU32(), minElementSize);
}

std::string Reader::getString() {
    uint16_t n = getU16();
    if (!m_ok || !check(n)) {
        return {};
    }
    std::string s(reinterpret_cast<const char*>(m_data + m_pos), n);
    m_pos += n;
    return s;
}

}  // namespace zel::ipc
