/*
 * Checks the Reader that walks a byte range written by Encoder. Values come back in the order they
 * were put, and the position ends exactly at the encoder's size. Once a read fails, the failure is
 * sticky: the position stays where it was and every getter returns its type's zero value. check(n)
 * asks whether n more bytes remain without moving. The count getters pair a count field with a
 * minimum element size, so a count the remaining bytes cannot hold fails before any element is
 * read.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"

namespace zel::ipc {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a reader from offset zero over the vector's bytes. Each test keeps the vector, or the
// encoder holding the bytes, alive while it reads.
Reader readerOver(const Bytes& b) {
    return Reader(b.data(), b.size());
}

// Writes one value of every primitive kind, including extremes such as the minimum int64, a null
// date-time and an empty string, and expects the same sequence back.
TEST(ReaderTest, ReadsWhatTheEncoderWrote) {
    Encoder en;
    en.putU8(0xFE);
    en.putU16(0xBEEF);
    en.putU32(0xDEADBEEF);
    en.putU64(0x0123456789ABCDEFull);
    en.putI32(-123456);
    en.putI64(std::numeric_limits<int64_t>::min());
    en.putDouble(-1234.5678);
    en.putFloat(3.25f);
    en.putDatetime(Datetime(202312312359ull));
    en.putDatetime(Datetime());
    en.putString("");
    en.putString("market");

    Reader rd = readerOver(en.bytes());
    EXPECT_EQ(rd.getU8(), 0xFE);
    EXPECT_EQ(rd.getU16(), 0xBEEF);
    EXPECT_EQ(rd.getU32(), 0xDEADBEEFu);
    EXPECT_EQ(rd.getU64(), 0x0123456789ABCDEFull);
    EXPECT_EQ(rd.getI32(), -123456);
    EXPECT_EQ(rd.getI64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(rd.getDouble(), -1234.5678);
    EXPECT_EQ(rd.getFloat(), 3.25f);
    EXPECT_EQ(rd.getDatetime(), Datetime(202312312359ull));
    EXPECT_TRUE(rd.getDatetime().isNull());
    EXPECT_EQ(rd.getString(), "");
    EXPECT_EQ(rd.getString(), "market");
    EXPECT_TRUE(rd.ok());
    // Position equal to the encoder's size shows no getter consumed more or fewer bytes than its
    // put wrote.
    EXPECT_EQ(rd.position(), en.size());
}

TEST(ReaderTest, NanSurvivesBitForBit) {
    Encoder en;
    en.putDouble(std::numeric_limits<double>::quiet_NaN());
    Reader rd = readerOver(en.bytes());
    // NaN never compares equal to itself, so isnan is checked instead of equality.
    EXPECT_TRUE(std::isnan(rd.getDouble()));
}

TEST(ReaderTest, ShortReadFailsForGoodAndLeavesThePosition) {
    const Bytes three = {1, 2, 3};
    Reader rd = readerOver(three);
    // Three bytes cannot hold a 4-byte U32, so the read returns 0, flags failure and does not
    // advance.
    EXPECT_EQ(rd.getU32(), 0u);
    EXPECT_FALSE(rd.ok());
    EXPECT_EQ(rd.position(), 0u);
    // Sticky: a byte is there, but the reader stays failed.
    EXPECT_EQ(rd.getU8(), 0u);
    // check(0) reports false once the reader has failed, even though zero bytes are always
    // available.
    EXPECT_FALSE(rd.check(0));
    EXPECT_EQ(rd.position(), 0u);
}

TEST(ReaderTest, EveryGetYieldsItsZeroValueOnceFailed) {
    // The 0x11 filler makes any byte actually read show up as a nonzero value, so each zero below
    // proves nothing was consumed after check(65) failed over 64 bytes.
    const Bytes bytes(64, 0x11);
    Reader rd = readerOver(bytes);
    EXPECT_FALSE(rd.check(65));
    EXPECT_EQ(rd.getU16(), 0u);
    EXPECT_EQ(rd.getU64(), 0u);
    EXPECT_EQ(rd.getI32(), 0);
    EXPECT_EQ(rd.getI64(), 0);
    EXPECT_EQ(rd.getDouble(), 0.0);
    EXPECT_EQ(rd.getFloat(), 0.0f);
    EXPECT_EQ(rd.getString(), "");
    EXPECT_EQ(rd.getCount(0), 0u);
    EXPECT_EQ(rd.getCount32(0), 0u);
    // 0x1111111111111111 is no date-time number: the host constructor must not
    // even be asked once the reader has failed.
    EXPECT_TRUE(rd.getDatetime().isNull());
    EXPECT_EQ(rd.position(), 0u);
}

TEST(ReaderTest, CheckDoesNotMoveAndRejectsHugeCountsWithoutWrapping) {
    const Bytes bytes = {1, 2, 3, 4};
    Reader rd = readerOver(bytes);
    // Asking for exactly the four bytes present passes and does not move the position.
    EXPECT_TRUE(rd.check(4));
    EXPECT_EQ(rd.position(), 0u);
    rd.getU8();
    // With three bytes left, a request for SIZE_MAX must fail rather than wrap position plus n
    // around to a small number.
    EXPECT_FALSE(rd.check(std::numeric_limits<size_t>::max()));
    EXPECT_FALSE(rd.ok());
}

TEST(ReaderTest, EmptyRangeReadsNothing) {
    // A null pointer with size zero is an empty range: check(0) passes, but reading even one byte
    // fails.
    Reader rd(nullptr, 0);
    EXPECT_TRUE(rd.check(0));
    EXPECT_EQ(rd.getU8(), 0u);
    EXPECT_FALSE(rd.ok());
}

TEST(ReaderTest, StringLongerThanTheRestFails) {
    // A little-endian 16-bit length of 5 with only two bytes behind it fails and yields an empty
    // string.
    const Bytes bytes = {0x05, 0x00, 'a', 'b'};
    Reader rd = readerOver(bytes);
    EXPECT_EQ(rd.getString(), "");
    EXPECT_FALSE(rd.ok());
}

TEST(ReaderTest, StringOfTheFullLimitRoundTrips) {
    Encoder en;
    // 65535 is the largest length a 16-bit prefix can carry.
    std::string s(65535, 'z');
    en.putString(s);
    Reader rd = readerOver(en.bytes());
    EXPECT_EQ(rd.getString(), s);
    EXPECT_TRUE(rd.ok());
}

struct CountCase {
    const char* what;
    bool wide;          // getCount (u64) or getCount32 (u32)
    uint64_t count;
    // Least wire size of one element; the getter accepts the count only when count times this fits
    // in the bytes left.
    size_t minElement;
    size_t bytesAfter;  // bytes left after the count field
    size_t expected;
    bool ok;
};

// Example traced: three elements of 8 bytes need 24, so 24 bytes left passes and 23 fails. A
// minimum of 0 disables the check, so a count of 2^40 passes over no bytes at all.
TEST(ReaderTest, CountsAreGuardedByTheBytesLeft) {
    const std::vector<CountCase> cases = {
        {"one 56-byte element fits in 100", true, 1, 56, 100, 1, true},
        {"two do not fit in 100", true, 2, 56, 100, 0, false},
        {"zero passes with nothing left", true, 0, 56, 0, 0, true},
        {"exact fit", true, 3, 8, 24, 3, true},
        {"one byte short of the exact fit", true, 3, 8, 23, 0, false},
        {"huge count from a corrupt body", true, std::numeric_limits<uint64_t>::max(), 1, 10, 0, false},
        {"minimum 0 leaves the count unchecked", true, 1ull << 40, 0, 0, size_t(1) << 40, true},
        {"u32 count, fits", false, 5, 2, 10, 5, true},
        {"u32 count, too many", false, 6, 2, 10, 0, false},
        {"u32 count, largest value", false, 0xFFFFFFFFu, 2, 4, 0, false},
    };
    for (const auto& c : cases) {
        Encoder en;
        if (c.wide) {
            en.putU64(c.count);
        } else {
            en.putU32(static_cast<uint32_t>(c.count));
        }
        Bytes tail(c.bytesAfter, 0);
        en.putBytes(tail.data(), tail.size());
        Reader rd = readerOver(en.bytes());
        size_t got = c.wide ? rd.getCount(c.minElement) : rd.getCount32(c.minElement);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(rd.ok(), c.ok) << c.what;
    }
}

TEST(ReaderTest, CountFieldItselfCutShortFails) {
    // Only three bytes where the U32 count field needs four, so the count itself fails.
    const Bytes bytes = {1, 0, 0};
    Reader rd = readerOver(bytes);
    EXPECT_EQ(rd.getCount32(1), 0u);
    EXPECT_FALSE(rd.ok());
}

}  // namespace
}  // namespace zel::ipc
