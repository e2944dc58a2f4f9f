// Feeds arbitrary bytes to the frame and body decoders. Built as a libFuzzer
// target under clang; otherwise as a self-driving random fuzzer (main below)
// so that every build runs it under the sanitizers for a bounded time.
//
// Beyond "no crash, no sanitizer report" it checks the allocation bound that
// the count guards promise: no decoded container reserves more elements than
// the input could hold at the element's minimum wire size.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace {

using namespace zel::ipc;

// Aborts when a decoded container holds room for more elements than the input could encode: with a
// 100-byte input and a 20-byte minimum element, a capacity above 5 is a finding. Capacity rather
// than size is checked, so a reserve beyond what was filled still counts.
template <typename Container>
void checkBound(const char* what, const Container& c, size_t inputSize, size_t minElement) {
    if (c.capacity() > inputSize / minElement) {
        std::fprintf(stderr, "%s: capacity %zu beyond the input bound %zu\n", what, c.capacity(),
                     inputSize / minElement);
        std::abort();
    }
}

// Runs one decoder on a fresh Reader over the whole input, so every decoder sees the same bytes
// from offset 0, whatever the others consumed.
template <typename Decode>
void decodeBody(const uint8_t* data, size_t size, Decode decode) {
    Reader rd(data, size);
    try {
        decode(rd);
    } catch (const zel::exception&) {
        // A host constructor may reject a decoded value (a date-time number
        // that is no date); that is a documented outcome, not a fault. Any
        // other exception (length_error, bad_alloc) escapes and is a finding.
    }
    // Whatever the decoder's outcome, a reader position past the end of the input is treated as a
    // fault.
    if (rd.position() > size) {
        std::abort();
    }
}

// Tries the input as a request frame, as a response frame, and then as the body of each decodable
// message in turn. A frame's body can only be cut from the input, so a decoded body longer than
// the input aborts.
void fuzzOne(const uint8_t* data, size_t size) {
    Cmd cmd{};
    RetCode code{};
    std::vector<uint8_t> body;
    if (decodeRequest({data, size}, cmd, body) && body.size() > size) {
        std::abort();
    }
    // The vector is reused; clearing it makes the response check measure only what decodeResponse
    // produced.
    body.clear();
    if (decodeResponse({data, size}, code, body) && body.size() > size) {
        std::abort();
    }

    decodeBody(data, size, [&](Reader& r) { checkBound("krecords", decodeKRecordList(r), size, kKRecordWireMin); });
    decodeBody(data, size, [&](Reader& r) { checkBound("timeline", decodeTimeLineList(r), size, kTimeLineRecordWireMin); });
    decodeBody(data, size, [&](Reader& r) { checkBound("trans", decodeTransList(r), size, kTransRecordWireMin); });
    decodeBody(data, size, [&](Reader& r) { checkBound("weights", decodeStockWeightList(r), size, kStockWeightWireMin); });
    decodeBody(data, size, [&](Reader& r) { checkBound("stockinfo", decodeStockInfoList(r), size, kStockInfoWireMin); });
    decodeBody(data, size, [&](Reader& r) { checkBound("bonds", decodeZhBond10List(r), size, kZhBond10WireMin); });
    // Each decoded finance entry's values are also checked against the whole input's size, since
    // they come from the same bytes as the outer list.
    decodeBody(data, size, [&](Reader& r) {
        auto list = decodeHistoryFinanceList(r);
        checkBound("finance", list, size, kHistoryFinanceWireMin);
        for (const auto& info : list) {
            checkBound("finance values", info.values, size, kFinanceValueWireMin);
        }
    });
    // Decoders with no count bound to check are still run for crashes, sanitizer reports and the
    // reader-position check.
    decodeBody(data, size, [&](Reader& r) { decodeHolidaySet(r); });
    decodeBody(data, size, [&](Reader& r) { checkBound("fields", decodeFinanceField(r), size, kFinanceFieldWireMin); });
    decodeBody(data, size, [&](Reader& r) { decodeParamMap(r); });
    decodeBody(data, size, [&](Reader& r) { checkBound("blocks", decodeBlockList(r), size, kBlockWireMin); });
    decodeBody(data, size, [&](Reader& r) { decodeBlock(r); });
    decodeBody(data, size, [&](Reader& r) { decodeStockInfo(r); });
    decodeBody(data, size, [&](Reader& r) { decodeDatetimeFull(r); });
    decodeBody(data, size, [&](Reader& r) {
        checkBound("markets", decodeMarketInfoListReply(r), size, kMarketInfoWireMin);
    });
    decodeBody(data, size, [&](Reader& r) {
        checkBound("types", decodeStockTypeInfoListReply(r), size, kStockTypeInfoWireMin);
    });
    decodeBody(data, size, [&](Reader& r) { decodeAllStockWeightReply(r); });
    decodeBody(data, size, [&](Reader& r) { decodeStockRangeRequest(r); });
    decodeBody(data, size, [&](Reader& r) { decodeStockNameRequest(r); });
    decodeBody(data, size, [&](Reader& r) { decodeKDataRequest(r); });
    decodeBody(data, size, [&](Reader& r) { decodeRealtimeUpdateRequest(r); });
    decodeBody(data, size, [&](Reader& r) { decodeLastUpdateTimeRequest(r); });
    // The pull request decodes in two steps on one reader, first the head and then the codes into
    // the same request, and only the codes list is bounded.
    decodeBody(data, size, [&](Reader& r) {
        PullFromBufferServerRequest req = decodePullFromBufferServerHead(r);
        decodePullFromBufferServerCodes(r, req);
        checkBound("codes", req.codes, size, kMarketCodeWireMin);
    });
    decodeBody(data, size, [&](Reader& r) { decodeRemoveBlockRequest(r); });
    decodeBody(data, size, [&](Reader& r) { decodeStatusReply(r); });
    decodeBody(data, size, [&](Reader& r) { decodeIndexRangeReply(r); });
    decodeBody(data, size, [&](Reader& r) { decodeShmCacheInfoReply(r); });
}

void quietLogger() {
    // Every rejected frame logs an error line; at fuzzing rates that is noise.
    zel::getZelmarLogger()->set_level(spdlog::level::off);
}

}  // namespace

#ifdef ZEL_LIBFUZZER

// libFuzzer calls this once before the first input, so the logger stays silent for the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietLogger();
    return 0;
}

// Called once per input; faults show up only through abort or a sanitizer, never through the
// return value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzOne(data, size);
    return 0;
}

#else

namespace {

// Well-formed bodies and frames to mutate: random bytes alone rarely get past
// the first length field.
std::vector<std::vector<uint8_t>> seeds() {
    using zel::Datetime;
    // One fixed date-time shared by every seed that needs one.
    const Datetime day(202401020930ull);
    std::vector<std::vector<uint8_t>> out;
    // Each encoder yields three seeds: the bare body, that body in a request frame, and that body
    // in a success response frame. This gives the body decoders and both frame decoders
    // well-formed starting points. Every request frame carries the same command.
    auto add = [&](auto put) {
        Encoder en;
        put(en);
        out.push_back(en.bytes());
        out.push_back(encodeRequest(Cmd::getKRecordList, en.bytes()));
        out.push_back(encodeResponse(RetCode::success, en.bytes()));
    };
    add([&](Encoder& e) { encodeKRecordList(e, {zel::KRecord(day, 1, 2, 0.5, 1.5, 10, 100)}); });
    add([&](Encoder& e) { encodeTransList(e, {zel::TransRecord(day, 1, 2, 1)}); });
    add([&](Encoder& e) {
        encodeHistoryFinanceList(e, {zel::HistoryFinanceInfo{day, day, {1.0f, 2.0f, 3.0f}}});
    });
    add([&](Encoder& e) { encodeStockInfoList(e, {zel::StockInfo()}); });
    add([&](Encoder& e) { encodeFinanceField(e, {{1, "eps"}, {2, "roe"}}); });
    add([&](Encoder& e) { encodeParamMap(e, {{"eps", 1.0}}); });
    add([&](Encoder& e) {
        zel::Block b("c", "n");
        encodeBlockList(e, {b, b});
    });
    add([&](Encoder& e) { encodeKDataRequest(e, {"SH600000", zel::KQuery(day, zel::Datetime(), "DAY")}); });
    add([&](Encoder& e) { encodePullFromBufferServerRequest(e, "tcp://h:1", "DAY", {"SH600000", "SZ000001"}); });
    add([&](Encoder& e) { encodeAllStockWeightReply(e, {{"SH600000", {zel::StockWeight()}}}); });
    add([&](Encoder& e) { encodeMarketInfoListReply(e, {zel::MarketInfo()}); });
    add([&](Encoder& e) { encodeStockTypeInfoListReply(e, {zel::StockTypeInfo()}); });
    add([&](Encoder& e) { encodeShmCacheInfoReply(e, {1, "a", 2, "b"}); });
    return out;
}

// Applies one of six edits chosen at random; main stacks one to four of them on a copied seed.
void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> op(0, 5);
    auto pos = [&]() { return b.empty() ? size_t(0) : size_t(rng() % b.size()); };
    switch (op(rng)) {
        case 0:  // flip a bit
            if (!b.empty()) b[pos()] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:  // cut short
            // Keeps a random prefix shorter than the input; an empty input stays empty.
            b.resize(b.empty() ? 0 : rng() % b.size());
            break;
        case 2:  // random byte
            if (!b.empty()) b[pos()] = uint8_t(rng());
            break;
        case 3: {  // plant a huge or boundary count
            if (b.size() >= 8) {
                // p ranges over 0..size-8 so that all eight bytes fit: with 10 bytes, p is 0, 1 or
                // 2. The value is written least significant byte first.
                size_t p = rng() % (b.size() - 7);
                static const uint64_t values[] = {~0ull, 1ull << 63, 0xFFFFFFFFull, 0x10000ull, 1000};
                uint64_t v = values[rng() % 5];
                for (int i = 0; i < 8; ++i) b[p + i] = uint8_t(v >> (8 * i));
            }
            break;
        }
        case 4:  // append garbage
            for (int i = 0, n = int(rng() % 16); i < n; ++i) b.push_back(uint8_t(rng()));
            break;
        default:  // fully random input
            // Discards the seed and uses up to 95 random bytes instead.
            b.resize(rng() % 96);
            for (auto& x : b) x = uint8_t(rng());
            break;
    }
}

}  // namespace

// Optional arguments are the run time in seconds (default 10) and the seed (default random). The
// seed is printed so that a failing run can be repeated with the same inputs.
int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
    std::printf("ipc decode fuzz: %.0f s, seed %llu\n", seconds, static_cast<unsigned long long>(seed));
    quietLogger();
    std::mt19937_64 rng(seed);
    auto corpus = seeds();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The clock is read once per 256 inputs rather than once per input.
        for (int i = 0; i < 256; ++i) {
            // A copy, so the corpus seeds stay unmutated across iterations.
            std::vector<uint8_t> input = corpus[rng() % corpus.size()];
            for (int m = 0, n = 1 + int(rng() % 4); m < n; ++m) {
                mutate(input, rng);
            }
            fuzzOne(input.data(), input.size());
            ++runs;
        }
    }
    // Reached only when no input aborted the process.
    std::printf("ipc decode fuzz: %llu inputs, no fault\n", static_cast<unsigned long long>(runs));
    return 0;
}

#endif
