/*
 * Pins the Encoder's wire format byte by byte. Integers are fixed-width and little-endian, floats
 * keep their IEEE bit patterns, and no padding is added. Date-times travel as their YYYYMMDDhhmm
 * number, and strings as a u16 length followed by raw bytes, cut at 65535 with one warning. An
 * Encoder writing into a lent Room must produce the same bytes as one using its own buffer.
 * MovingRoom relocates its block at every growth, so a stale pointer or a wrongly copied count
 * changes the result.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::ipc {
namespace {

using Bytes = std::vector<uint8_t>;

// One encoding case: a label shown on failure, the writes to run, and the bytes they must yield.
struct PutCase {
    const char* what;
    std::function<void(Encoder&)> put;
    Bytes expected;
};

TEST(EncoderTest, PrimitivesAreLittleEndianWithoutPadding) {
    const std::vector<PutCase> cases = {
        {"u8", [](Encoder& e) { e.putU8(0xAB); }, {0xAB}},
        {"u16 low byte first", [](Encoder& e) { e.putU16(0x0102); }, {0x02, 0x01}},
        {"u32 low byte first", [](Encoder& e) { e.putU32(0x01020304); }, {0x04, 0x03, 0x02, 0x01}},
        {"u64 low byte first", [](Encoder& e) { e.putU64(0x0102030405060708ull); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"i32 -1 is two's complement", [](Encoder& e) { e.putI32(-1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"i32 min", [](Encoder& e) { e.putI32(std::numeric_limits<int32_t>::min()); }, {0x00, 0x00, 0x00, 0x80}},
        {"i64 -2", [](Encoder& e) { e.putI64(-2); }, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"double 1.0 bit pattern", [](Encoder& e) { e.putDouble(1.0); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
        {"double -0.0 keeps its sign bit", [](Encoder& e) { e.putDouble(-0.0); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        {"float 1.5 bit pattern", [](Encoder& e) { e.putFloat(1.5f); }, {0x00, 0x00, 0xC0, 0x3F}},
        {"date-time is its YYYYMMDDhhmm number",
         [](Encoder& e) { e.putDatetime(Datetime(202401021530ull)); },
         // 202401021530 = 0x2F200A7E5A
         {0x5A, 0x7E, 0x0A, 0x20, 0x2F, 0x00, 0x00, 0x00}},
        {"null date-time travels as the host's null number", [](Encoder& e) { e.putDatetime(Datetime()); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"empty string is only its length", [](Encoder& e) { e.putString(""); }, {0x00, 0x00}},
        {"string is u16 length then raw bytes", [](Encoder& e) { e.putString("ab"); },
         {0x02, 0x00, 'a', 'b'}},
        {"string keeps embedded zero bytes", [](Encoder& e) { e.putString(std::string("a\0b", 3)); },
         {0x03, 0x00, 'a', 0x00, 'b'}},
        {"fields follow each other", [](Encoder& e) { e.putU8(1); e.putU16(2); e.putU8(3); },
         {0x01, 0x02, 0x00, 0x03}},
    };
    // Each case gets a fresh encoder, so its expected bytes start at offset 0.
    for (const auto& c : cases) {
        Encoder en;
        c.put(en);
        EXPECT_EQ(en.bytes(), c.expected) << c.what;
    }
}

TEST(EncoderTest, StringAtTheLimitIsWrittenWholeWithoutWarning) {
    standin::LogCapture logs;
    Encoder en;
    // 65535 is the largest length a u16 holds, so this string fits whole: FF FF, then its bytes.
    en.putString(std::string(65535, 'x'));
    ASSERT_EQ(en.size(), 2u + 65535u);
    EXPECT_EQ(en.bytes()[0], 0xFF);
    EXPECT_EQ(en.bytes()[1], 0xFF);
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);
}

TEST(EncoderTest, LongerStringIsCutToTheLimitWithOneWarning) {
    std::string s(70000, 'a');
    // The letters cycle through the alphabet, so a copy taken from the wrong offset would not
    // compare equal.
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>('a' + i % 26);
    }
    standin::LogCapture logs;
    Encoder en;
    en.putString(s);
    en.putU8(0x7E);  // encoding goes on after the cut

    ASSERT_EQ(en.size(), 2u + 65535u + 1u);
    EXPECT_EQ(en.bytes()[0], 0xFF);
    EXPECT_EQ(en.bytes()[1], 0xFF);
    // The first 65535 bytes are kept and the rest are dropped.
    EXPECT_EQ(0, std::memcmp(en.bytes().data() + 2, s.data(), 65535));
    EXPECT_EQ(en.bytes().back(), 0x7E);

    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    // The warning reports the original length and the limit, and its log record names putString
    // and the encoder's source file.
    EXPECT_EQ(records[0].message, "String too long to encode, truncated! len: 70000, limit: 65535");
    EXPECT_EQ(records[0].function, "putString");
    EXPECT_NE(records[0].file.find("plugin_mirrorhub/src/ipc/Encoder"), std::string::npos);
}

TEST(EncoderTest, ReleaseMovesTheBytesOut) {
    Encoder en;
    en.putU32(7);
    Bytes out = en.release();
    EXPECT_EQ(out, (Bytes{7, 0, 0, 0}));
}

// A lent room that moves to a fresh block at every growth and keeps only the bytes
// the encoder names as written, so a stale pointer or a wrong count shows.
class MovingRoom final : public Encoder::Room {
public:
    // Expects the encoder never to claim more written bytes than the last block held. It fills the
    // new block with 0xEE and copies only the size bytes it was told are written, so any byte read
    // without being written shows up as 0xEE.
    uint8_t* grow(size_t size, size_t capacity) override {
        EXPECT_LE(size, m_capacity);
        auto block = std::make_unique<uint8_t[]>(capacity);
        std::memset(block.get(), 0xEE, capacity);
        if (size > 0) {
            std::memcpy(block.get(), m_block.get(), size);
        }
        m_block = std::move(block);
        m_capacity = capacity;
        ++m_grows;
        return m_block.get();
    }
    size_t grows() const { return m_grows; }

private:
    std::unique_ptr<uint8_t[]> m_block;
    size_t m_capacity = 0;
    size_t m_grows = 0;
};

// Each case runs on an own-buffer encoder and on a lent one. The expected bytes stay empty because
// the own encoder's output is the reference.
TEST(EncoderTest, ALentRoomGetsTheBytesTheEncodersOwnBufferGets) {
    const std::string big(70000, 'q');
    const std::vector<PutCase> cases = {
        {"nothing written", [](Encoder&) {}, {}},
        {"many small fields across several growths",
         [](Encoder& e) {
             for (uint32_t i = 0; i < 5000; ++i) {
                 e.putU8(static_cast<uint8_t>(i));
                 e.putU32(i);
                 e.putString("ab");
             }
         },
         {}},
        {"reserved up front, then filled",
         [](Encoder& e) {
             e.reserve(4 * 1000);
             for (uint32_t i = 0; i < 1000; ++i) e.putU32(i);
         },
         {}},
        {"a large block after a small field",
         [&](Encoder& e) {
             e.putU16(9);
             e.putString(big);
             e.putU64(1);
         },
         {}},
        {"cleared halfway: only what follows counts",
         [&](Encoder& e) {
             e.putString(big);
             // clear() must also drop the bytes already in the lent room, so only what follows
             // counts.
             e.clear();
             e.putString("after");
         },
         {}},
    };
    for (const auto& c : cases) {
        standin::LogCapture logs;  // the long string's warning
        Encoder own;
        c.put(own);
        MovingRoom room;
        Encoder lent(room);
        c.put(lent);
        ASSERT_EQ(lent.size(), own.size()) << c.what;
        EXPECT_TRUE(std::equal(lent.view().begin(), lent.view().end(), own.bytes().begin())) << c.what;
        // The reported capacity must cover everything written.
        EXPECT_GE(lent.capacity(), lent.size()) << c.what;
    }
    // Growth doubles, so writing byte by byte moves the bytes a few times, not once a byte.
    MovingRoom room;
    Encoder lent(room);
    // With doubling, 100000 bytes take about 17 growths even from a single byte, well under 40;
    // growing by a fixed step would take far more.
    for (int i = 0; i < 100000; ++i) lent.putU8(1);
    EXPECT_LT(room.grows(), 40u);
}

}  // namespace
}  // namespace zel::ipc
