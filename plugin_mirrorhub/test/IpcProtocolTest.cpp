/*
 * Tests the IPC frame layer. encodeRequest and encodeResponse write a 12-byte little-endian
 * header: the magic, then either version and command (requests) or a signed result code
 * (responses), then a u32 body length, followed by the body. decodeRequest and decodeResponse
 * check frames in a fixed order, log exactly one error on rejection and leave their outputs
 * untouched. The header helpers build frames field by field with Encoder so that malformed frames
 * can be made directly. HugeBody reserves a range one byte past the largest encodable body so the
 * oversize paths run without real memory.
 */
#include <sys/mman.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::ipc {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(IpcProtocolTest, RequestFrameLayout) {
    // Cmd::getKRecordList goes out as command 14, low byte first, like every multi-byte field
    // here.
    Bytes frame = encodeRequest(Cmd::getKRecordList, Bytes{0xAA, 0xBB, 0xCC});
    const Bytes expected = {'Z', 'L', 'D', 'S',        // magic
                            0x01, 0x00,                // version 1
                            0x0E, 0x00,                // command 14
                            0x03, 0x00, 0x00, 0x00,    // body length
                            0xAA, 0xBB, 0xCC};
    EXPECT_EQ(frame, expected);
    // Equal capacity and size show that header plus body were reserved in one go, with no growth
    // while appending.
    EXPECT_EQ(frame.capacity(), frame.size());  // built in one exact allocation
}

TEST(IpcProtocolTest, ResponseFrameLayoutCarriesTheSignedResultCode) {
    struct Case {
        RetCode code;
        Bytes word;
    };
    // The result code is a signed 32-bit word, so RetCode::error, which is -1, appears as four
    // 0xFF bytes.
    const std::vector<Case> cases = {
        {RetCode::success, {0x00, 0x00, 0x00, 0x00}},
        {RetCode::notReady, {0x01, 0x00, 0x00, 0x00}},
        {RetCode::error, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        Bytes frame = encodeResponse(c.code, Bytes{0x42});
        Bytes expected = {'Z', 'L', 'D', 'S'};
        expected.insert(expected.end(), c.word.begin(), c.word.end());
        // The length word 1 is followed by the single body byte 0x42.
        expected.insert(expected.end(), {0x01, 0x00, 0x00, 0x00, 0x42});
        EXPECT_EQ(frame, expected) << static_cast<int>(c.code);
    }
}

TEST(IpcProtocolTest, FramesRoundTrip) {
    Bytes body = {1, 2, 3, 4, 5};
    Cmd cmd{};
    Bytes out;
    ASSERT_TRUE(decodeRequest(encodeRequest(Cmd::getShmCacheInfo, body), cmd, out));
    EXPECT_EQ(cmd, Cmd::getShmCacheInfo);
    EXPECT_EQ(out, body);

    RetCode code = RetCode::success;
    ASSERT_TRUE(decodeResponse(encodeResponse(RetCode::error, body), code, out));
    EXPECT_EQ(code, RetCode::error);
    EXPECT_EQ(out, body);
}

TEST(IpcProtocolTest, UnknownCommandCodesStillDecode) {
    // The handler, not the frame layer, answers "Unknown cmd!".
    Bytes frame = encodeRequest(static_cast<Cmd>(0xFFFF), {});
    Cmd cmd{};
    Bytes body;
    ASSERT_TRUE(decodeRequest(frame, cmd, body));
    EXPECT_EQ(static_cast<uint16_t>(cmd), 0xFFFF);
    EXPECT_FALSE(isKnownCmd(cmd));
    // 24 is rejected as well, so isKnownCmd is a check separate from decoding, which accepts any
    // 16-bit code.
    EXPECT_FALSE(isKnownCmd(static_cast<Cmd>(24)));
    EXPECT_TRUE(isKnownCmd(Cmd::getShmCacheInfo));
}

// Any magic, version, command or length can be written here, including values encodeRequest never
// emits.
Bytes header(uint32_t magic, uint16_t version, uint16_t cmd, uint32_t length) {
    Encoder en;
    en.putU32(magic);
    en.putU16(version);
    en.putU16(cmd);
    en.putU32(length);
    return en.release();
}

Bytes withBody(Bytes frame, size_t n) {
    // Padding with 0x5A lets a decoded body be compared against Bytes(n, 0x5A).
    frame.resize(frame.size() + n, 0x5A);
    return frame;
}

struct RequestCase {
    const char* what;
    Bytes frame;
    std::optional<std::string> error;  // logged text, or none when the frame is valid
    // Expected length of the decoded body when the frame is valid; the header's length field, not
    // the frame size, decides it.
    size_t bodySize;
};

// The checks run as size, magic, version, then body length. Cases carrying two faults show which
// one wins, for example magic 0 with version 2 reports only the magic.
TEST(IpcProtocolTest, RequestFramesAreCheckedInOrder) {
    const std::vector<RequestCase> cases = {
        {"empty input", {}, "Request frame too short!", 0},
        {"11 bytes", Bytes(11, 0), "Request frame too short!", 0},
        {"header alone with length 0", header(kFrameMagic, 1, 2, 0), std::nullopt, 0},
        {"header announcing 1 byte that is missing", header(kFrameMagic, 1, 2, 1),
         "Request frame body incomplete!", 0},
        {"foreign magic", header(0x12345678, 1, 2, 0), "Invalid request magic: 0x12345678", 0},
        {"magic checked before the version", header(0x0, 2, 2, 0), "Invalid request magic: 0x0", 0},
        {"version 2 with right magic and length", header(kFrameMagic, 2, 2, 0),
         "Unsupported protocol version: 2", 0},
        {"version checked before the length", header(kFrameMagic, 0, 2, 100), "Unsupported protocol version: 0", 0},
        {"trailing bytes are ignored", withBody(header(kFrameMagic, 1, 2, 3), 5), std::nullopt, 3},
        // A length field near 4 GiB must be rejected, never trusted for a copy.
        {"length 0xFFFFFFFF over a short frame", withBody(header(kFrameMagic, 1, 2, 0xFFFFFFFFu), 16),
         "Request frame body incomplete!", 0},
    };
    for (const auto& c : cases) {
        standin::LogCapture logs;
        // Sentinel outputs that no case decodes to, so a rejected frame can be shown to leave them
        // as they were.
        Cmd cmd = Cmd::getStatus;
        Bytes body = {0xEE};
        bool ok = decodeRequest(c.frame, cmd, body);
        EXPECT_EQ(ok, !c.error.has_value()) << c.what;
        auto records = logs.records();
        if (c.error) {
            ASSERT_EQ(records.size(), 1u) << c.what;
            EXPECT_EQ(records[0].level, spdlog::level::err) << c.what;
            EXPECT_EQ(records[0].message, *c.error) << c.what;
            EXPECT_EQ(records[0].function, "decodeRequest") << c.what;
            EXPECT_NE(records[0].file.find("plugin_mirrorhub/src/ipc/IpcProtocol"), std::string::npos);
            // Outputs are untouched on rejection.
            EXPECT_EQ(cmd, Cmd::getStatus) << c.what;
            EXPECT_EQ(body, Bytes{0xEE}) << c.what;
        } else {
            EXPECT_TRUE(records.empty()) << c.what;
            // Every header here carries command 2, which decodes to Cmd::getStockInfo.
            EXPECT_EQ(cmd, Cmd::getStockInfo) << c.what;
            // For the trailing-bytes case the length field says 3 while 5 bytes follow, so exactly
            // 3 are taken.
            EXPECT_EQ(body, Bytes(c.bodySize, 0x5A)) << c.what;
        }
    }
}

Bytes responseHeader(uint32_t magic, int32_t code, uint32_t length) {
    Encoder en;
    en.putU32(magic);
    en.putI32(code);
    en.putU32(length);
    return en.release();
}

TEST(IpcProtocolTest, ResponseFramesAreCheckedInOrder) {
    // RequestCase is reused because responses need the same fields: label, frame, expected log
    // text and body size.
    const std::vector<RequestCase> cases = {
        {"11 bytes", Bytes(11, 0), "Response frame too short!", 0},
        {"foreign magic", responseHeader(0xCAFEBABE, 0, 0), "Invalid response magic: 0xcafebabe", 0},
        {"body incomplete", withBody(responseHeader(kFrameMagic, -1, 4), 3), "Response frame body incomplete!", 0},
        {"header alone", responseHeader(kFrameMagic, -1, 0), std::nullopt, 0},
        {"trailing bytes are ignored", withBody(responseHeader(kFrameMagic, -1, 2), 4), std::nullopt, 2},
    };
    for (const auto& c : cases) {
        standin::LogCapture logs;
        RetCode code = RetCode::notReady;
        Bytes body = {0xEE};
        bool ok = decodeResponse(c.frame, code, body);
        EXPECT_EQ(ok, !c.error.has_value()) << c.what;
        auto records = logs.records();
        if (c.error) {
            ASSERT_EQ(records.size(), 1u) << c.what;
            EXPECT_EQ(records[0].level, spdlog::level::err) << c.what;
            EXPECT_EQ(records[0].message, *c.error) << c.what;
            EXPECT_EQ(records[0].function, "decodeResponse") << c.what;
            EXPECT_EQ(code, RetCode::notReady) << c.what;
            EXPECT_EQ(body, Bytes{0xEE}) << c.what;
        } else {
            EXPECT_TRUE(records.empty()) << c.what;
            // Valid response cases carry code -1, which decodes to RetCode::error.
            EXPECT_EQ(code, RetCode::error) << c.what;
            EXPECT_EQ(body, Bytes(c.bodySize, 0x5A)) << c.what;
        }
        // Left in the frame, the body is the same bytes at the same verdict.
        RetCode viewCode = RetCode::notReady;
        std::span<const uint8_t> view;
        // The span overload must agree with the copying one on every frame, valid or not.
        ASSERT_EQ(decodeResponse(c.frame, viewCode, view), ok) << c.what;
        if (ok) {
            EXPECT_EQ(viewCode, code) << c.what;
            // The view points into the frame just past the header, so no body bytes are copied.
            EXPECT_EQ(view.data(), c.frame.data() + kFrameHeaderSize) << c.what;
            EXPECT_EQ(Bytes(view.begin(), view.end()), body) << c.what;
        }
    }
}

// A body of 4 GiB or more cannot be described by the u32 length. The range is
// reserved address space only: the encoder must refuse before touching it.
class HugeBody {
public:
    HugeBody() {
        // PROT_READ with MAP_NORESERVE reserves address space only; since the encoders must fail
        // before reading, no page is ever touched or committed.
        void* p = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // On failure ok() turns false and the tests stop at their ASSERT instead of using a null
        // span.
        m_data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~HugeBody() {
        if (m_data) {
            munmap(m_data, m_size);
        }
    }
    std::span<const uint8_t> span() const { return {m_data, m_size}; }
    bool ok() const { return m_data != nullptr; }

private:
    // Declared before m_data and set by its initialiser before the constructor body runs, so mmap
    // sees the full size, 4294967296 bytes as the logged messages show.
    size_t m_size = size_t(kMaxFrameBodySize) + 1;
    uint8_t* m_data = nullptr;
};

TEST(IpcProtocolTest, RequestBodyOf4GiBIsRefused) {
    HugeBody body;
    ASSERT_TRUE(body.ok());
    standin::LogCapture logs;
    // Refusal is signalled by an empty frame plus one error log.
    EXPECT_TRUE(encodeRequest(Cmd::saveBlock, body.span()).empty());
    EXPECT_EQ(logs.count(spdlog::level::err, "Request body too large to encode: 4294967296 bytes"), 1u);
}

TEST(IpcProtocolTest, ResponseBodyOf4GiBBecomesAnErrorReply) {
    HugeBody body;
    ASSERT_TRUE(body.ok());
    standin::LogCapture logs;
    // Unlike the request path, the response encoder still produces a frame, replacing the reply
    // with an error whose body is a message string.
    Bytes frame = encodeResponse(RetCode::success, body.span());
    EXPECT_EQ(logs.count(spdlog::level::err, "Response body too large to encode: 4294967296 bytes"), 1u);

    RetCode code = RetCode::success;
    Bytes out;
    ASSERT_TRUE(decodeResponse(frame, code, out));
    EXPECT_EQ(code, RetCode::error);
    Reader rd(out.data(), out.size());
    // The string states the size that was refused.
    EXPECT_EQ(rd.getString(), "Reply body too large to send (4294967296 bytes)!");
    // ok() confirms the string read stayed inside the body.
    EXPECT_TRUE(rd.ok());
}

}  // namespace
}  // namespace zel::ipc
