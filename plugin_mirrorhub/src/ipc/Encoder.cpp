#include "plugin_mirrorhub/src/ipc/Encoder.h"

#include <bit>

#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

template <typename T>
void appendLE(std::vector<uint8_t>& buf, T v) {
    uint8_t le[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        le[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    buf.insert(buf.end(), le, le + sizeof(T));
}

}  // namespace

void Encoder::putU8(uint8_t v) {
    m_buf.push_back(v);
}

void Encoder::putU16(uint16_t v) {
    appendLE(m_buf, v);
}

void Encoder::putU32(uint32_t v) {
    appendLE(m_buf, v);
}

void Encoder::putU64(uint64_t v) {
    appendLE(m_buf, v);
}

void Encoder::putDouble(double v) {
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
        ZEL_WARN("String too long to encode, truncated! len: {}, limit: {}", n, kMaxWireStringBytes);
        n = kMaxWireStringBytes;
    }
    putU16(static_cast<uint16_t>(n));
    putBytes(reinterpret_cast<const uint8_t*>(s.data()), n);
}

void Encoder::putU64s(const uint64_t* values, size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        putBytes(reinterpret_cast<const uint8_t*>(values), n * sizeof(uint64_t));
    } else {
        for (size_t i = 0; i < n; ++i) {
            putU64(values[i]);
        }
    }
}

void Encoder::putBytes(const uint8_t* data, size_t n) {
    if (n > 0) {
        m_buf.insert(m_buf.end(), data, data + n);
    }
}

}  // namespace zel::ipc
