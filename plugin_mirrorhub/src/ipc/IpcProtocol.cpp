/*
 * Builds and parses protocol frames: a 12-byte little-endian header followed by the body.
 * frameWithBody writes the parts both kinds share, magic, body length and body. encodeRequest then
 * adds version and command, while responseFrame copies the full header from responseFrameHeader
 * over it. Decoding reads the header through a Reader bounded to those 12 bytes, and checks the
 * magic (and the version, for requests). It also checks that the frame holds at least the
 * announced body, and ignores trailing bytes. A body too large for the u32 length is refused when
 * encoding.
 */
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

// Writes the low byte first whatever the host's byte order; 0x0102 as a u16 is stored as 02 01.
template <typename T>
void storeLE(uint8_t* out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Magic, body length and body; the caller fills the header fields between
// magic and length, the only part in which the two frame kinds differ.
std::vector<uint8_t> frameWithBody(std::span<const uint8_t> body) {
    // The vector is zero-filled, so the header fields between magic and length read zero until the
    // caller writes them.
    std::vector<uint8_t> frame(kFrameHeaderSize + body.size());
    storeLE<uint32_t>(frame.data() + kFrameMagicOffset, kFrameMagic);
    storeLE<uint32_t>(frame.data() + kFrameBodyLengthOffset, static_cast<uint32_t>(body.size()));
    // An empty span may have a null data(), so memcpy is skipped instead of being handed it.
    if (!body.empty()) {
        std::memcpy(frame.data() + kFrameHeaderSize, body.data(), body.size());
    }
    return frame;
}

std::vector<uint8_t> responseFrame(RetCode code, std::span<const uint8_t> body) {
    std::vector<uint8_t> frame = frameWithBody(body);
    // The full header also rewrites magic and length, with the same values frameWithBody stored.
    const auto header = responseFrameHeader(code, static_cast<uint32_t>(body.size()));
    std::memcpy(frame.data(), header.data(), header.size());
    return frame;
}

}  // namespace

std::array<uint8_t, kFrameHeaderSize> responseFrameHeader(RetCode code, uint32_t bodyLength) {
    std::array<uint8_t, kFrameHeaderSize> header{};
    storeLE<uint32_t>(header.data() + kFrameMagicOffset, kFrameMagic);
    // Negative codes go through int32 first; RetCode::error (-1) becomes 0xFFFFFFFF, stored as
    // four 0xFF bytes.
    storeLE<uint32_t>(header.data() + kResponseCodeOffset, static_cast<uint32_t>(static_cast<int32_t>(code)));
    storeLE<uint32_t>(header.data() + kFrameBodyLengthOffset, bodyLength);
    return header;
}

std::vector<uint8_t> encodeRequest(Cmd cmd, std::span<const uint8_t> body) {
    if (body.size() > kMaxFrameBodySize) {
        // The u32 length would wrap and the peer would read a different frame.
        ZEL_ERROR("Request body too large to encode: {} bytes, limit: {}!", body.size(), kMaxFrameBodySize);
        // An empty vector is the failure signal, since a real frame always has at least its 12
        // header bytes.
        return {};
    }
    std::vector<uint8_t> frame = frameWithBody(body);
    storeLE<uint16_t>(frame.data() + kRequestVersionOffset, kProtocolVersion);
    storeLE<uint16_t>(frame.data() + kRequestCmdOffset, static_cast<uint16_t>(cmd));
    return frame;
}

std::vector<uint8_t> encodeResponse(RetCode code, std::span<const uint8_t> body) {
    if (body.size() > kMaxFrameBodySize) {
        ZEL_ERROR("Response body too large to encode: {} bytes, limit: {}!", body.size(), kMaxFrameBodySize);
        Encoder err;
        // The substitute body is one short String, so it always fits the u32 length and the peer
        // gets an error reply.
        err.putString(fmt::format("Reply body too large to send ({} bytes)!", body.size()));
        return responseFrame(RetCode::error, err.bytes());
    }
    return responseFrame(code, body);
}

bool decodeRequest(std::span<const uint8_t> frame, Cmd& cmd, std::vector<uint8_t>& body) {
    if (frame.size() < kFrameHeaderSize) {
        ZEL_ERROR("Request frame too short!");
        return false;
    }
    // The Reader sees only the header, so its reads cannot run into the body.
    Reader rd(frame.data(), kFrameHeaderSize);
    uint32_t magic = rd.getU32();
    uint16_t version = rd.getU16();
    uint16_t code = rd.getU16();
    uint32_t length = rd.getU32();
    if (magic != kFrameMagic) {
        ZEL_ERROR("Invalid request magic: {:#x}", magic);
        return false;
    }
    if (version != kProtocolVersion) {
        ZEL_ERROR("Unsupported protocol version: {}", version);
        return false;
    }
    // The subtraction cannot wrap, as the size check above holds, and it avoids overflowing header
    // size plus length; a 20-byte frame announcing 10 body bytes has 8 and is refused.
    if (frame.size() - kFrameHeaderSize < length) {
        ZEL_ERROR("Request frame body incomplete!");
        return false;
    }
    // Any u16 is accepted here, including values isKnownCmd rejects.
    cmd = static_cast<Cmd>(code);
    const uint8_t* start = frame.data() + kFrameHeaderSize;
    body.assign(start, start + length);
    return true;
}

bool decodeResponse(std::span<const uint8_t> frame, RetCode& code, std::vector<uint8_t>& body) {
    std::span<const uint8_t> view;
    // Delegates to the span overload, so both forms share one validation and copy only on success.
    if (!decodeResponse(frame, code, view)) {
        return false;
    }
    body.assign(view.begin(), view.end());
    return true;
}

bool decodeResponse(std::span<const uint8_t> frame, RetCode& code, std::span<const uint8_t>& body) {
    if (frame.size() < kFrameHeaderSize) {
        ZEL_ERROR("Response frame too short!");
        return false;
    }
    Reader rd(frame.data(), kFrameHeaderSize);
    uint32_t magic = rd.getU32();
    // Read as signed, so a -1 on the wire decodes as RetCode::error.
    int32_t ret = rd.getI32();
    uint32_t length = rd.getU32();
    if (magic != kFrameMagic) {
        ZEL_ERROR("Invalid response magic: {:#x}", magic);
        return false;
    }
    if (frame.size() - kFrameHeaderSize < length) {
        ZEL_ERROR("Response frame body incomplete!");
        return false;
    }
    // Any i32 is cast, including values outside the enumerators.
    code = static_cast<RetCode>(ret);
    // The span points into the caller's frame and is valid only while that buffer is.
    body = frame.subspan(kFrameHeaderSize, length);
    return true;
}

}  // namespace zel::ipc
