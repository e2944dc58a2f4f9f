#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zelmar/Datetime.h"

namespace zel::ipc {

// Longest String the wire can carry: its length travels as a u16.
inline constexpr size_t kMaxWireStringBytes = 65535;

// Appends little-endian wire primitives to a growable buffer. Knows nothing of
// frames, commands or records; those are built on top of it.
//
// The buffer is the encoder's own vector, or a Room the caller lends it: the reply
// server lends the message that carries the reply, so a large reply is written once
// and never copied from a buffer of ours into the message.
class Encoder {
public:
    // Storage that the encoder grows on demand but does not own.
    class Room {
    public:
        // Makes room for `capacity` bytes, the first `size` of them kept as written,
        // and returns where they start; throws when it cannot.
        virtual uint8_t* grow(size_t size, size_t capacity) = 0;

    protected:
        ~Room() = default;
    };

    Encoder() = default;
    // Writes into `room`, which outlives the encoder; bytes() and release() do not
    // apply, view() gives what was written.
    explicit Encoder(Room& room) : m_room(&room) {}

    void putU8(uint8_t v);
    void putU16(uint16_t v);
    void putU32(uint32_t v);
    void putU64(uint64_t v);
    void putI32(int32_t v) { putU32(static_cast<uint32_t>(v)); }
    void putI64(int64_t v) { putU64(static_cast<uint64_t>(v)); }
    void putDouble(double v);
    void putFloat(float v);

    // The host's YYYYMMDDhhmm number as a u64; the null date-time goes as
    // whatever number the host gives it.
    void putDatetime(const Datetime& v);

    // u16 byte length, then the raw bytes. A longer string is cut to
    // kMaxWireStringBytes bytes with a warning and encoding goes on.
    void putString(std::string_view s);

    void putBytes(const uint8_t* data, size_t n);

    // n u64 values one after the other, as n putU64 calls write them, in one append.
    void putU64s(const uint64_t* values, size_t n);

    // Room for `more` bytes beyond those written, so that a reply whose size is known up
    // front is written into one allocation rather than grown through several.
    void reserve(size_t more);

    // Empties the encoder and keeps its room, for an encoder reused from message to message.
    void clear();

    const std::vector<uint8_t>& bytes() const& { return m_buf; }
    std::span<const uint8_t> view() const;
    // Moves the finished bytes out; the encoder is empty afterwards.
    std::vector<uint8_t> release() { return std::move(m_buf); }
    size_t size() const { return m_room ? m_roomSize : m_buf.size(); }
    size_t capacity() const { return m_room ? m_roomCapacity : m_buf.capacity(); }

private:
    void append(const uint8_t* data, size_t n);
    void growRoom(size_t capacity);

    std::vector<uint8_t> m_buf;
    Room* m_room = nullptr;
    uint8_t* m_roomData = nullptr;
    size_t m_roomSize = 0;
    size_t m_roomCapacity = 0;
};

}  // namespace zel::ipc
