#pragma once
// Byte streams of the native protocol: little-endian fixed-width values, VarUInt (LEB128)
// and length-prefixed strings. Reading never trusts a length from the peer for an
// allocation: values are appended as their bytes arrive.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <compare>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "clickhouse_native/exceptions.h"

namespace clickhouse::wire {

/// Longest string accepted from the peer.
inline constexpr uint64_t kMaxStringSize = uint64_t(1) << 30;
/// Most bytes reserved ahead of their arrival for one column.
inline constexpr size_t kMaxReserve = size_t(64) << 20;

// Values of T lying back to back in a byte range of any alignment, read as an iterator.
template <typename T>
struct ValuesOf {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    const char* p;

    T operator*() const { return (*this)[0]; }
    T operator[](difference_type i) const {
        T v;
        std::memcpy(&v, p + i * difference_type(sizeof(T)), sizeof v);
        return v;
    }
    ValuesOf& operator++() { return *this += 1; }
    ValuesOf operator++(int) {
        ValuesOf was = *this;
        *this += 1;
        return was;
    }
    ValuesOf& operator--() { return *this -= 1; }
    ValuesOf operator--(int) {
        ValuesOf was = *this;
        *this -= 1;
        return was;
    }
    ValuesOf& operator+=(difference_type n) {
        p += n * difference_type(sizeof(T));
        return *this;
    }
    ValuesOf& operator-=(difference_type n) { return *this += -n; }
    friend ValuesOf operator+(ValuesOf a, difference_type n) { return a += n; }
    friend ValuesOf operator+(difference_type n, ValuesOf a) { return a += n; }
    friend ValuesOf operator-(ValuesOf a, difference_type n) { return a -= n; }
    friend difference_type operator-(ValuesOf a, ValuesOf b) { return (a.p - b.p) / difference_type(sizeof(T)); }
    friend bool operator==(ValuesOf a, ValuesOf b) { return a.p == b.p; }
    friend auto operator<=>(ValuesOf a, ValuesOf b) { return a.p <=> b.p; }
};

class InputStream {
public:
    virtual ~InputStream() = default;

    uint8_t ReadByte() {
        if (m_pos == m_end) {
            needMore();
        }
        return static_cast<uint8_t>(*m_pos++);
    }

    uint64_t ReadVarUInt() {
        if (m_end - m_pos >= 10) {
            uint64_t v = 0;
            for (int i = 0; i < 10; ++i) {
                uint8_t b = static_cast<uint8_t>(m_pos[i]);
                v |= uint64_t(b & 0x7f) << (7 * i);
                if (!(b & 0x80)) {
                    m_pos += i + 1;
                    return v;
                }
            }
            throw ProtocolError("VarUInt longer than 10 bytes");
        }
        uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            uint8_t b = ReadByte();
            v |= uint64_t(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) {
                return v;
            }
        }
        throw ProtocolError("VarUInt longer than 10 bytes");
    }

    template <typename T>
    T ReadFixed() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v;
        ReadBytes(&v, sizeof v);
        return v;
    }

    bool ReadBool() { return ReadByte() != 0; }

    void ReadBytes(void* dst, size_t n) {
        char* out = static_cast<char*>(dst);
        while (n) {
            if (m_pos == m_end) {
                needMore();
            }
            size_t k = std::min<size_t>(n, m_end - m_pos);
            std::memcpy(out, m_pos, k);
            m_pos += k;
            out += k;
            n -= k;
        }
    }

    /// Appends n bytes to `out`, growing it as the bytes arrive.
    void AppendBytes(std::string& out, uint64_t n) {
        while (n) {
            if (m_pos == m_end) {
                needMore();
            }
            size_t k = static_cast<size_t>(std::min<uint64_t>(n, m_end - m_pos));
            out.append(m_pos, k);
            m_pos += k;
            n -= k;
        }
    }

    /// Appends n values of T to `out`, growing it as the bytes arrive. The values are
    /// copied from the buffer into the vector's new room in one pass, without zero-filling
    /// that room first, which would write every fresh page of a large select twice.
    template <typename T>
    void AppendValues(std::vector<T>& out, uint64_t n) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (n > (uint64_t(1) << 40)) {
            throw ProtocolError("implausible value count " + std::to_string(n));
        }
        out.reserve(out.size() + std::min<size_t>(n, kMaxReserve / sizeof(T)));
        while (n) {
            if (m_pos == m_end) {
                needMore();
            }
            const size_t whole = static_cast<size_t>(std::min<uint64_t>(n, (m_end - m_pos) / sizeof(T)));
            if (whole == 0) {  // a value split between two reads
                T v;
                ReadBytes(&v, sizeof v);
                out.push_back(v);
                --n;
                continue;
            }
            out.insert(out.end(), ValuesOf<T>{m_pos}, ValuesOf<T>{m_pos + whole * sizeof(T)});
            m_pos += whole * sizeof(T);
            n -= whole;
        }
    }

    std::string ReadString() {
        uint64_t n = ReadVarUInt();
        if (n > kMaxStringSize) {
            throw ProtocolError("string of " + std::to_string(n) + " bytes is too long");
        }
        std::string s;
        if (static_cast<uint64_t>(m_end - m_pos) >= n) {
            s.assign(m_pos, n);
            m_pos += n;
        } else {
            AppendBytes(s, n);
        }
        return s;
    }

    /// Fast path for string columns: the bytes of one length-prefixed value appended to out.
    size_t AppendString(std::string& out) {
        uint64_t n = ReadVarUInt();
        if (n > kMaxStringSize) {
            throw ProtocolError("string of " + std::to_string(n) + " bytes is too long");
        }
        if (static_cast<uint64_t>(m_end - m_pos) >= n) {
            out.append(m_pos, n);
            m_pos += n;
        } else {
            AppendBytes(out, n);
        }
        return n;
    }

    void Skip(uint64_t n) {
        while (n) {
            if (m_pos == m_end) {
                needMore();
            }
            size_t k = static_cast<size_t>(std::min<uint64_t>(n, m_end - m_pos));
            m_pos += k;
            n -= k;
        }
    }

    /// Bytes that are already buffered.
    size_t Buffered() const { return m_end - m_pos; }

protected:
    /// Makes more bytes available in [m_pos, m_end); returns false at the end of the stream.
    virtual bool refill() = 0;

    const char* m_pos = nullptr;
    const char* m_end = nullptr;

private:
    void needMore() {
        if (!refill() || m_pos == m_end) {
            throw ProtocolError("the server closed the connection in the middle of a reply");
        }
    }
};

/// Reads from a fixed byte range (tests, and later decompressed frames).
class MemoryInput final : public InputStream {
public:
    explicit MemoryInput(std::string_view bytes) {
        m_pos = bytes.data();
        m_end = bytes.data() + bytes.size();
    }

protected:
    bool refill() override { return false; }
};

class OutputStream {
public:
    virtual ~OutputStream() = default;

    void WriteByte(uint8_t b) { m_buf.push_back(static_cast<char>(b)); }

    void WriteVarUInt(uint64_t v) {
        char tmp[10];
        int n = 0;
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            if (v) {
                b |= 0x80;
            }
            tmp[n++] = static_cast<char>(b);
        } while (v);
        m_buf.append(tmp, n);
    }

    template <typename T>
    void WriteFixed(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        WriteBytes(&v, sizeof v);
    }

    void WriteBytes(const void* p, size_t n) {
        m_buf.append(static_cast<const char*>(p), n);
        if (m_buf.size() >= kFlushAt) {
            Flush();
        }
    }

    void WriteString(std::string_view s) {
        WriteVarUInt(s.size());
        WriteBytes(s.data(), s.size());
    }

    /// Hands everything buffered to the sink.
    void Flush() {
        if (!m_buf.empty()) {
            writeOut(m_buf.data(), m_buf.size());
            m_buf.clear();
        }
    }

protected:
    virtual void writeOut(const char* p, size_t n) = 0;

private:
    static constexpr size_t kFlushAt = size_t(1) << 20;
    std::string m_buf;
};

/// Collects everything written (tests, and later compressed frames).
class StringOutput final : public OutputStream {
public:
    std::string& Bytes() {
        Flush();
        return m_out;
    }

protected:
    void writeOut(const char* p, size_t n) override { m_out.append(p, n); }

private:
    std::string m_out;
};

}  // namespace clickhouse::wire
