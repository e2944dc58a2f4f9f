#pragma once
// The one form of every list on the wire: a u64 count, then the elements. The
// count is refused (0, reader failed) when the remaining bytes cannot hold that
// many elements of the given minimum size, so no bad count reserves memory
// beyond the input.

#include <cstddef>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"

namespace zel::ipc {

template <typename List, typename Encode>
void encodeList(Encoder& en, const List& list, Encode encode) {
    en.putU64(list.size());
    for (const auto& item : list) {
        encode(en, item);
    }
}

// Lists whose elements all take `elementBytes` on the wire: the encoder makes room for
// the whole list once.
template <typename List, typename Encode>
void encodeFixedList(Encoder& en, const List& list, size_t elementBytes, Encode encode) {
    en.reserve(sizeof(uint64_t) + list.size() * elementBytes);
    encodeList(en, list, encode);
}

// Lists whose elements are plain values: sized up front, element i decoded
// into slot i while the reader holds.
template <typename List, typename Decode>
List decodeSizedList(Reader& rd, size_t minElement, Decode decode) {
    size_t n = rd.getCount(minElement);
    if (!rd.ok()) {
        return {};
    }
    List list(n);
    for (size_t i = 0; i < n && rd.ok(); ++i) {
        list[i] = decode(rd);
    }
    return list;
}

// Lists of host records with constructors: reserved, then appended while the
// reader holds.
template <typename List, typename Decode>
List decodeAppendedList(Reader& rd, size_t minElement, Decode decode) {
    size_t n = rd.getCount(minElement);
    if (!rd.ok()) {
        return {};
    }
    List list;
    list.reserve(n);
    for (size_t i = 0; i < n && rd.ok(); ++i) {
        list.push_back(decode(rd));
    }
    return list;
}

}  // namespace zel::ipc
