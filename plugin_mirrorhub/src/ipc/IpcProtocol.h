#pragma once
// This folder holds four layers, each using only the ones above it:
// - wire codec: frames (this header), Encoder, Reader, RecordCodec, ListCodec and
//   the command bodies of IpcCommands;
// - transport: the runtime directory and paths (IpcPaths), the request client
//   (IpcClient) with the process's closer of its sockets (SocketCloser), and the
//   reply server (IpcServer);
// - shared memory: the segment layouts (ShmLayout), the owned segment and the
//   read-only view (ShmSegment, ShmSegmentView), and the builders and readers of
//   the K-data and base-information segments;
// - client drivers: the connection to a server with the segments it mapped
//   (IpcConnector), the host's K-data, base-information and block drivers over it
//   (IpcKDataDriver, IpcBaseInfoDriver, IpcBlockDriver) and the real-time
//   forwarders (IpcForwarder).
// The server (MirrorHub) and the client facade (ShmClient) sit in the folder above.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zel::ipc {

// "ZLDS" as the little-endian u32 its four bytes form.
inline constexpr uint32_t kFrameMagic = 0x53444C5Au;
inline constexpr uint16_t kProtocolVersion = 1;

// Request header: magic u32, version u16, command u16, body length u32.
// Response header: magic u32, result code i32, body length u32.
inline constexpr size_t kFrameHeaderSize = 12;
inline constexpr size_t kFrameMagicOffset = 0;
inline constexpr size_t kRequestVersionOffset = 4;
inline constexpr size_t kRequestCmdOffset = 6;
inline constexpr size_t kResponseCodeOffset = 4;
inline constexpr size_t kFrameBodyLengthOffset = 8;

// The body length is a u32; a larger body cannot be framed.
inline constexpr uint64_t kMaxFrameBodySize = UINT32_MAX;

// The largest request frame the server reads; a larger one costs its sender the
// connection, and the request client refuses to send it. Every context may hold a
// request of this size at once. The largest real requests are a saved block and a
// pull naming every stock of a large market: at most 17 bytes a code, 4 MiB holds
// some 240 000 codes, ten times the stocks of the largest market.
inline constexpr size_t kMaxRequestFrameSize = size_t(4) << 20;

// Command codes (u16 at offset 6 of a request). Values 24..65535 are unknown
// to the protocol but still representable, as they can arrive on the wire.
enum class Cmd : uint16_t {
    getStatus = 0,
    getAllStockInfo = 1,
    getStockInfo = 2,
    getAllMarketInfo = 3,
    getAllStockTypeInfo = 4,
    getAllHolidays = 5,
    getAllZhBond10 = 6,
    getStockWeightList = 7,
    getAllStockWeightList = 8,
    getHistoryFinanceField = 9,
    getHistoryFinance = 10,
    getFinanceInfo = 11,
    getCount = 12,
    getIndexRangeByDate = 13,
    getKRecordList = 14,
    getTimeLineList = 15,
    getTransList = 16,
    realtimeUpdate = 17,
    getLastUpdateTime = 18,
    pullFromBufferServer = 19,
    getBlockList = 20,
    saveBlock = 21,
    removeBlock = 22,
    getShmCacheInfo = 23,
};

inline constexpr uint16_t kCmdCount = 24;

inline constexpr bool isKnownCmd(Cmd cmd) {
    return static_cast<uint16_t>(cmd) < kCmdCount;
}

// Result code of a response (i32 at offset 4).
enum class RetCode : int32_t {
    success = 0,
    notReady = 1,  // only for Cmd::getStatus; the body is the status all the same
    error = -1,    // the body is one String holding the error text
};

// Request frame: header then body. Returns an empty vector (after an error
// log) when the body is too large for the u32 length; a real frame is never
// empty, so the caller treats that as a failed request.
std::vector<uint8_t> encodeRequest(Cmd cmd, std::span<const uint8_t> body);

// Response frame: header then body. A body too large for the u32 length is
// logged and replaced by an error response, so the peer still gets an answer.
std::vector<uint8_t> encodeResponse(RetCode code, std::span<const uint8_t> body);

// The header of a response frame whose body of `bodyLength` bytes is written
// elsewhere; bodyLength must not exceed kMaxFrameBodySize.
std::array<uint8_t, kFrameHeaderSize> responseFrameHeader(RetCode code, uint32_t bodyLength);

// Validate a frame and copy out its fields; false (logged at error level, the
// outputs untouched) for a frame that is short, foreign or incomplete. Bytes
// after the announced body are ignored.
bool decodeRequest(std::span<const uint8_t> frame, Cmd& cmd, std::vector<uint8_t>& body);
bool decodeResponse(std::span<const uint8_t> frame, RetCode& code, std::vector<uint8_t>& body);
// The body left where it is in the frame, valid as long as the frame is.
bool decodeResponse(std::span<const uint8_t> frame, RetCode& code, std::span<const uint8_t>& body);

}  // namespace zel::ipc
