/*
 * Implements the encoder's two storage modes: without a Room the bytes go into m_buf, with one
 * they go to m_roomData, tracked by m_roomSize and m_roomCapacity and enlarged through Room::grow.
 * Every typed put funnels through putBytes or append, and integers are written little-endian
 * whatever the host's byte order, floating-point values as their bit patterns.
 */
#include "plugin_mirrorhub/src/ipc/Encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

template <typename T>
std::array<uint8_t, sizeof(T)> littleEndian(T v) {
    std::array<uint8_t, sizeof(T)> le{};
    for (size_t i = 0; i < sizeof(T); ++i) {
        le[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return le;
}

}  // namespace

void Encoder::append(const uint8_t* data, size_t n) {
    if (!m_room) {
        m_buf.insert(m_buf.end(), data, data + n);
        return;
    }
    // Compared as space left, which cannot underflow because size never exceeds capacity. With
    // size 10, capacity 16 and n 20 the room grows to max(30, 32), that is 32.
    if (n > m_roomCapacity - m_roomSize) {
        // Doubling, as a vector grows, keeps a reply written in small pieces to a
        // few reallocations.
        growRoom(std::max(m_roomSize + n, 2 * m_roomCapacity));
    }
    std::memcpy(m_roomData + m_roomSize, data, n);
    m_roomSize += n;
}

void Encoder::growRoom(size_t capacity) {
    // grow may move the storage, so the returned start replaces the old pointer; capacity is
    // updated only after grow returns, so a throw leaves both fields as they were.
    m_roomData = m_room->grow(m_roomSize, capacity);
    m_roomCapacity = capacity;
}

void Encoder::reserve(size_t more) {
    if (!m_room) {
        m_buf.reserve(m_buf.size() + more);
    } else if (more > m_roomCapacity - m_roomSize) {
        // Grows to exactly the needed size, without doubling, since the caller states the full
        // amount.
        growRoom(m_roomSize + more);
    }
}

void Encoder::clear() {
    m_buf.clear();
    // The room pointer and capacity stay, so the next message reuses the same storage.
    m_roomSize = 0;
}

std::span<const uint8_t> Encoder::view() const {
    if (m_room) {
        return {m_roomData, m_roomSize};
    }
    return m_buf;
}

void Encoder::putU8(uint8_t v) {
    append(&v, 1);
}

void Encoder::putU16(uint16_t v) {
    putBytes(littleEndian(v).data(), sizeof(v));
}

void Encoder::putU32(uint32_t v) {
    putBytes(littleEndian(v).data(), sizeof(v));
}

void Encoder::putU64(uint64_t v) {
    putBytes(littleEndian(v).data(), sizeof(v));
}

void Encoder::putDouble(double v) {
    // bit_cast sends the double's exact bits as a little-endian u64.
    putU64(std::bit_cast<uint64_t>(v));
}

void Encoder::putFloat(float v) {
    putU32(std::bit_cast<uint32_t>(v));
}

void Encoder::putDatetime(const Datetime& v) {
    putU64(v.number());
}

void Encoder::putString(std::string_view s) {
    size_t n = s.size();
    if (n > kMaxWireStringBytes) {
        // A 70000-byte string is sent with length 65535 and only its first 65535 bytes.
        ZEL_WARN("String too long to encode, truncated! len: {}, limit: {}", n, kMaxWireStringBytes);
        n = kMaxWireStringBytes;
    }
    putU16(static_cast<uint16_t>(n));
    putBytes(reinterpret_cast<const uint8_t*>(s.data()), n);
}

void Encoder::putU64s(const uint64_t* values, size_t n) {
    // On a little-endian host the values already sit in wire order in memory, so the array goes in
    // one copy.
    if constexpr (std::endian::native == std::endian::little) {
        putBytes(reinterpret_cast<const uint8_t*>(values), n * sizeof(uint64_t));
    } else {
        for (size_t i = 0; i < n; ++i) {
            putU64(values[i]);
        }
    }
}

void Encoder::putBytes(const uint8_t* data, size_t n) {
    // Skipping n of 0 keeps a null data pointer from reaching memcpy or insert.
    if (n > 0) {
        append(data, n);
    }
}

}  // namespace zel::ipc
