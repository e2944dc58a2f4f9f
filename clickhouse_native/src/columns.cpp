/*
 * Holds query data in memory as columns for the native protocol: numeric vectors, variable and
 * fixed-width strings, dates and date-times, and Nullable and Array wrappers over a nested column.
 * A factory builds a column tree from a type string. Each column can append rows from another
 * column of the same wire type, copy out a row range, clone an empty column of its own type, and
 * read or write its body through a wire stream. Nullable keeps a UInt8 flag column beside its
 * values. Array keeps running end offsets into one nested column. Compatibility is decided by
 * parsing type strings, not by class alone.
 */
#include "clickhouse_native/columns.h"

#include <bit>
#include <limits>

#include "clickhouse_native/src/types.h"
#include "clickhouse_native/src/wire.h"

// Fixed-width values travel little-endian and are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the native client assumes a little-endian host");

namespace clickhouse {

namespace {

// The primary template is declared but never defined, so a ColumnVector of any element type other
// than the ten specialized below fails to link.
template <typename T>
const char* typeNameOf();
template <> const char* typeNameOf<uint8_t>() { return "UInt8"; }
template <> const char* typeNameOf<uint16_t>() { return "UInt16"; }
template <> const char* typeNameOf<uint32_t>() { return "UInt32"; }
template <> const char* typeNameOf<uint64_t>() { return "UInt64"; }
template <> const char* typeNameOf<int8_t>() { return "Int8"; }
template <> const char* typeNameOf<int16_t>() { return "Int16"; }
template <> const char* typeNameOf<int32_t>() { return "Int32"; }
template <> const char* typeNameOf<int64_t>() { return "Int64"; }
template <> const char* typeNameOf<float>() { return "Float32"; }
template <> const char* typeNameOf<double>() { return "Float64"; }

// Checking begin first keeps size - begin from wrapping, and comparing len against it avoids
// overflow in begin + len. For example, size 5, begin 3, len 3 throws because 3 > 2, while begin
// 5, len 0 passes and gives an empty slice.
void checkSlice(size_t begin, size_t len, size_t size) {
    if (begin > size || len > size - begin) {
        throw std::out_of_range("column slice [" + std::to_string(begin) + ", +" + std::to_string(len) +
                                ") outside " + std::to_string(size) + " rows");
    }
}

// Both the class and the parsed wire type must match, so a null other, another column class or a
// different wire type throws ValidationError. The short-circuit on !o means a null other is never
// dereferenced before the message is built.
template <typename Derived>
const Derived& sameAs(const Column& self, const ColumnRef& other) {
    auto* o = dynamic_cast<const Derived*>(other.get());
    if (!o || !SameWireType(ParseType(self.GetType()), ParseType(other->GetType()))) {
        throw ValidationError("cannot append a column of type " + (other ? other->GetType() : std::string("null")) +
                              " to a column of type " + self.GetType());
    }
    return *o;
}

}  // namespace

// Two type strings pass whenever SameWireType accepts their parsed forms, not only when the
// strings are equal.
void Column::checkSameType(const Column& other) const {
    if (!SameWireType(ParseType(m_type), ParseType(other.m_type))) {
        throw ValidationError("column type " + other.m_type + " does not match " + m_type);
    }
}

// ---- ColumnVector ----------------------------------------------------------------------

template <typename T>
ColumnVector<T>::ColumnVector() : Column(typeNameOf<T>()) {}

// The vector is moved in, so the caller's values become the column's rows without a per-element
// append.
template <typename T>
ColumnVector<T>::ColumnVector(std::vector<T> values) : Column(typeNameOf<T>()), m_data(std::move(values)) {}

template <typename T>
void ColumnVector<T>::Append(const ColumnRef& other) {
    // sameAs throws before m_data is touched, so a rejected append leaves this column unchanged.
    const auto& o = sameAs<ColumnVector<T>>(*this, other);
    m_data.insert(m_data.end(), o.m_data.begin(), o.m_data.end());
}

template <typename T>
ColumnRef ColumnVector<T>::Slice(size_t begin, size_t len) const {
    checkSlice(begin, len, m_data.size());
    // After checkSlice the iterator range lies inside m_data, and the slice is an independent
    // copy.
    return std::make_shared<ColumnVector<T>>(std::vector<T>(m_data.begin() + begin, m_data.begin() + begin + len));
}

template <typename T>
ColumnRef ColumnVector<T>::CloneEmpty() const {
    return std::make_shared<ColumnVector<T>>();
}

template <typename T>
void ColumnVector<T>::LoadBody(wire::InputStream& in, size_t rows) {
    // New values are appended after any rows already held, so several blocks can accumulate in one
    // column.
    in.AppendValues(m_data, rows);
}

template <typename T>
void ColumnVector<T>::SaveBody(wire::OutputStream& out) const {
    // The vector's memory is written as-is, with no byte swapping, which the little-endian
    // static_assert permits.
    out.WriteBytes(m_data.data(), m_data.size() * sizeof(T));
}

// These explicit instantiations emit the member definitions for the ten element types that
// typeNameOf names.
template class ColumnVector<uint8_t>;
template class ColumnVector<uint16_t>;
template class ColumnVector<uint32_t>;
template class ColumnVector<uint64_t>;
template class ColumnVector<int8_t>;
template class ColumnVector<int16_t>;
template class ColumnVector<int32_t>;
template class ColumnVector<int64_t>;
template class ColumnVector<float>;
template class ColumnVector<double>;

// ---- ColumnString ----------------------------------------------------------------------

ColumnString::ColumnString() : Column("String") {}

// Rows lie back to back in m_bytes, and m_ends holds the offset just past each row. Appending "ab"
// then "c" gives m_bytes "abc" and m_ends {2, 3}.
void ColumnString::Append(std::string_view value) {
    m_bytes.append(value.data(), value.size());
    m_ends.push_back(m_bytes.size());
}

// The index is range-checked here before valueAt is called.
std::string_view ColumnString::At(size_t i) const {
    if (i >= m_ends.size()) {
        throw std::out_of_range("row " + std::to_string(i) + " of a String column of " +
                                std::to_string(m_ends.size()) + " rows");
    }
    return valueAt(i);
}

void ColumnString::Clear() {
    m_bytes.clear();
    m_ends.clear();
}

// Rows and bytes are reserved separately because offsets and character data grow independently.
void ColumnString::Reserve(size_t rows, size_t bytes) {
    m_ends.reserve(rows);
    m_bytes.reserve(bytes);
}

// The other column's offsets count from its own buffer, so each is shifted by this column's byte
// length. For example, "abc" (ends {3}) plus "de", "f" (ends {2, 3}) gives ends {3, 5, 6}.
void ColumnString::Append(const ColumnRef& other) {
    const auto& o = sameAs<ColumnString>(*this, other);
    size_t base = m_bytes.size();
    m_bytes += o.m_bytes;
    m_ends.reserve(m_ends.size() + o.m_ends.size());
    for (size_t e : o.m_ends) {
        m_ends.push_back(base + e);
    }
}

// Rows are re-appended one at a time, so the copy's offsets start again from zero.
ColumnRef ColumnString::Slice(size_t begin, size_t len) const {
    checkSlice(begin, len, Size());
    auto c = std::make_shared<ColumnString>();
    for (size_t i = begin; i < begin + len; ++i) {
        c->Append(valueAt(i));
    }
    return c;
}

ColumnRef ColumnString::CloneEmpty() const {
    return std::make_shared<ColumnString>();
}

void ColumnString::LoadBody(wire::InputStream& in, size_t rows) {
    // The up-front reservation is capped by wire::kMaxReserve, so a huge row count read from the
    // stream does not reserve memory before any data arrives.
    m_ends.reserve(m_ends.size() + std::min<size_t>(rows, wire::kMaxReserve / sizeof(size_t)));
    for (size_t i = 0; i < rows; ++i) {
        in.AppendString(m_bytes);
        m_ends.push_back(m_bytes.size());
    }
}

// Rows are written in order, one WriteString call each.
void ColumnString::SaveBody(wire::OutputStream& out) const {
    for (size_t i = 0; i < m_ends.size(); ++i) {
        out.WriteString(valueAt(i));
    }
}

// ---- ColumnFixedString -----------------------------------------------------------------

ColumnFixedString::ColumnFixedString(size_t width)
    : Column("FixedString(" + std::to_string(width) + ")"), m_width(width) {}

// A shorter value is padded with zero bytes, so every row takes exactly m_width bytes: width 4 and
// "ab" store "ab\0\0". A longer value throws before anything is appended. m_rows is kept apart
// from the buffer because a width of 0 gives no bytes to count.
void ColumnFixedString::Append(std::string_view value) {
    if (value.size() > m_width) {
        throw ValidationError("value of " + std::to_string(value.size()) + " bytes does not fit into " + m_type);
    }
    m_bytes.append(value.data(), value.size());
    m_bytes.append(m_width - value.size(), '\0');
    ++m_rows;
}

std::string_view ColumnFixedString::At(size_t i) const {
    if (i >= Size()) {
        throw std::out_of_range("row " + std::to_string(i) + " of a " + m_type + " column of " +
                                std::to_string(Size()) + " rows");
    }
    return (*this)[i];
}

void ColumnFixedString::Clear() {
    m_bytes.clear();
    m_rows = 0;
}

void ColumnFixedString::Append(const ColumnRef& other) {
    const auto& o = sameAs<ColumnFixedString>(*this, other);
    // Rows carry no offsets, so the buffers concatenate directly and only the row count is added.
    m_bytes += o.m_bytes;
    m_rows += o.Size();
}

// A slice is one contiguous byte range: with width 4, begin 2 and len 3, bytes 8 through 19 are
// copied.
ColumnRef ColumnFixedString::Slice(size_t begin, size_t len) const {
    checkSlice(begin, len, Size());
    auto c = std::make_shared<ColumnFixedString>(m_width);
    c->m_bytes.assign(m_bytes, begin * m_width, len * m_width);
    c->m_rows = len;
    return c;
}

ColumnRef ColumnFixedString::CloneEmpty() const {
    return std::make_shared<ColumnFixedString>(m_width);
}

void ColumnFixedString::LoadBody(wire::InputStream& in, size_t rows) {
    // Before reading, this rejects a count whose total size would exceed 64 times
    // wire::kMaxStringSize. Dividing instead of multiplying avoids overflow, and width 0 skips the
    // check since no bytes are read. The byte count is then formed in 64 bits.
    if (m_width && rows > wire::kMaxStringSize * 64 / m_width) {
        throw ProtocolError("implausible row count " + std::to_string(rows) + " for " + m_type);
    }
    in.AppendBytes(m_bytes, uint64_t(rows) * m_width);
    m_rows += rows;
}

void ColumnFixedString::SaveBody(wire::OutputStream& out) const {
    // The padded buffer is the whole wire body, so it is written in one call.
    out.WriteBytes(m_bytes.data(), m_bytes.size());
}

// ---- ColumnDate ------------------------------------------------------------------------

ColumnDate::ColumnDate() : Column("Date") {}

// Stores whole days since the epoch and drops any time of day, so 90000 seconds becomes day 1.
// Negative times and days past 65535 throw.
void ColumnDate::Append(std::time_t seconds) {
    if (seconds < 0 || seconds / 86400 > std::numeric_limits<uint16_t>::max()) {
        throw ValidationError("date of " + std::to_string(seconds) + " seconds is outside the Date range");
    }
    m_days.push_back(static_cast<uint16_t>(seconds / 86400));
}

void ColumnDate::Append(const ColumnRef& other) {
    const auto& o = sameAs<ColumnDate>(*this, other);
    m_days.insert(m_days.end(), o.m_days.begin(), o.m_days.end());
}

ColumnRef ColumnDate::Slice(size_t begin, size_t len) const {
    checkSlice(begin, len, Size());
    auto c = std::make_shared<ColumnDate>();
    c->m_days.assign(m_days.begin() + begin, m_days.begin() + begin + len);
    return c;
}

ColumnRef ColumnDate::CloneEmpty() const {
    return std::make_shared<ColumnDate>();
}

void ColumnDate::LoadBody(wire::InputStream& in, size_t rows) {
    // Each row is read as a raw 16-bit day number and appended after the existing rows.
    in.AppendValues(m_days, rows);
}

void ColumnDate::SaveBody(wire::OutputStream& out) const {
    out.WriteBytes(m_days.data(), m_days.size() * sizeof(uint16_t));
}

// ---- ColumnDateTime --------------------------------------------------------------------

ColumnDateTime::ColumnDateTime() : Column("DateTime") {}

// The timezone is kept only inside the type string: an empty name gives plain DateTime, while
// "UTC" gives DateTime('UTC').
ColumnDateTime::ColumnDateTime(std::string timezone)
    : Column(timezone.empty() ? std::string("DateTime") : "DateTime('" + timezone + "')") {}

void ColumnDateTime::Append(std::time_t seconds) {
    // Negative values are rejected before the cast, so the unsigned comparison accepts exactly 0
    // through 4294967295.
    if (seconds < 0 || static_cast<uint64_t>(seconds) > std::numeric_limits<uint32_t>::max()) {
        throw ValidationError("date-time of " + std::to_string(seconds) + " seconds is outside the DateTime range");
    }
    m_seconds.push_back(static_cast<uint32_t>(seconds));
}

// The timezone is recovered by reparsing m_type, which gives an empty string for plain DateTime.
std::string ColumnDateTime::Timezone() const {
    TypeAst t = ParseType(m_type);
    return t.args.empty() ? std::string() : UnquoteLiteral(t.args[0].name);
}

void ColumnDateTime::Append(const ColumnRef& other) {
    const auto& o = sameAs<ColumnDateTime>(*this, other);
    m_seconds.insert(m_seconds.end(), o.m_seconds.begin(), o.m_seconds.end());
}

ColumnRef ColumnDateTime::Slice(size_t begin, size_t len) const {
    checkSlice(begin, len, Size());
    // Starting from CloneEmpty carries the timezone into the slice.
    auto c = std::static_pointer_cast<ColumnDateTime>(CloneEmpty());
    c->m_seconds.assign(m_seconds.begin() + begin, m_seconds.begin() + begin + len);
    return c;
}

ColumnRef ColumnDateTime::CloneEmpty() const {
    auto c = std::make_shared<ColumnDateTime>();
    // Copying m_type after default construction is what preserves the timezone in clones.
    c->m_type = m_type;
    return c;
}

void ColumnDateTime::LoadBody(wire::InputStream& in, size_t rows) {
    in.AppendValues(m_seconds, rows);
}

void ColumnDateTime::SaveBody(wire::OutputStream& out) const {
    out.WriteBytes(m_seconds.data(), m_seconds.size() * sizeof(uint32_t));
}

// ---- ColumnNullable --------------------------------------------------------------------

ColumnNullable::ColumnNullable(ColumnRef nested, std::shared_ptr<ColumnUInt8> nulls)
    : Column(nested ? "Nullable(" + nested->GetType() + ")" : std::string()),
      m_nested(std::move(nested)),
      m_nulls(nulls ? std::move(nulls) : std::make_shared<ColumnUInt8>()) {
    // The type name falls back to an empty string when nested is null, so this check can throw
    // with a clear message. A missing flag column is replaced by an empty one, and the two sizes
    // are compared only in SaveBody.
    if (!m_nested) {
        throw ValidationError("Nullable column without a nested column");
    }
    // A Nullable may wrap neither another Nullable nor an Array; the factory refuses the same
    // nesting.
    if (m_nested->As<ColumnNullable>() || m_nested->As<ColumnArray>()) {
        throw ValidationError("type " + m_type + " is not allowed");
    }
}

void ColumnNullable::Clear() {
    m_nested->Clear();
    m_nulls->Clear();
}

void ColumnNullable::Reserve(size_t rows) {
    m_nested->Reserve(rows);
    m_nulls->Reserve(rows);
}

void ColumnNullable::Append(const ColumnRef& other) {
    const auto& o = sameAs<ColumnNullable>(*this, other);
    // Values and flags go through the nested columns' own Append calls, which repeat the type
    // checks for each part.
    m_nested->Append(o.m_nested);
    m_nulls->Append(o.m_nulls);
}

ColumnRef ColumnNullable::Slice(size_t begin, size_t len) const {
    // Each part range-checks the slice itself, and the constructor takes the sliced flags rather
    // than a fresh column.
    return std::make_shared<ColumnNullable>(m_nested->Slice(begin, len),
                                            std::static_pointer_cast<ColumnUInt8>(m_nulls->Slice(begin, len)));
}

ColumnRef ColumnNullable::CloneEmpty() const {
    return std::make_shared<ColumnNullable>(m_nested->CloneEmpty());
}

// The wire order is all null flags first, then one nested value for each of the rows, null rows
// included.
void ColumnNullable::LoadBody(wire::InputStream& in, size_t rows) {
    m_nulls->LoadBody(in, rows);
    m_nested->LoadBody(in, rows);
}

void ColumnNullable::SaveBody(wire::OutputStream& out) const {
    // A count mismatch is refused before writing, since a reader takes the same row count for both
    // parts and would fall out of step.
    if (m_nested->Size() != m_nulls->Size()) {
        throw ValidationError(m_type + " column has " + std::to_string(m_nested->Size()) + " values but " +
                              std::to_string(m_nulls->Size()) + " null flags");
    }
    m_nulls->SaveBody(out);
    m_nested->SaveBody(out);
}

// ---- ColumnArray -----------------------------------------------------------------------

ColumnArray::ColumnArray(ColumnRef nested)
    : Column(nested ? "Array(" + nested->GetType() + ")" : std::string()), m_nested(std::move(nested)) {
    if (!m_nested) {
        throw ValidationError("Array column without a nested column");
    }
    // Offsets in m_ends count from the start of the nested column, so existing values would belong
    // to no row.
    if (m_nested->Size() != 0) {
        throw ValidationError("the nested column of a new Array column must be empty");
    }
}

// The whole of values becomes one row ending at the new nested size. Appending rows of 2 and then
// 3 elements gives m_ends {2, 5}.
void ColumnArray::AppendAsColumn(const ColumnRef& values) {
    m_nested->Append(values);
    m_ends.push_back(m_nested->Size());
}

ColumnRef ColumnArray::GetAsColumn(size_t i) const {
    // Returns a copied slice of the nested elements for row i.
    return m_nested->Slice(firstOffset(i), endOffset(i) - firstOffset(i));
}

void ColumnArray::Clear() {
    m_nested->Clear();
    m_ends.clear();
}

void ColumnArray::Append(const ColumnRef& other) {
    const auto& o = sameAs<ColumnArray>(*this, other);
    // The other column's offsets are shifted by this nested size: with 5 elements held and other
    // ends {1, 4}, the new ends are {6, 9}.
    uint64_t base = m_nested->Size();
    m_nested->Append(o.m_nested);
    for (uint64_t e : o.m_ends) {
        m_ends.push_back(base + e);
    }
}

ColumnRef ColumnArray::Slice(size_t begin, size_t len) const {
    checkSlice(begin, len, Size());
    // The slice is rebuilt row by row, copying each row's elements so its offsets start from zero.
    auto c = std::make_shared<ColumnArray>(m_nested->CloneEmpty());
    for (size_t i = begin; i < begin + len; ++i) {
        c->AppendAsColumn(GetAsColumn(i));
    }
    return c;
}

ColumnRef ColumnArray::CloneEmpty() const {
    return std::make_shared<ColumnArray>(m_nested->CloneEmpty());
}

void ColumnArray::LoadBody(wire::InputStream& in, size_t rows) {
    // The block's offsets are read straight into m_ends, then checked and rebased there.
    const size_t first = m_ends.size();
    // Offsets read in this block count only this block's elements, so each is shifted by the
    // elements already held. With base 10, a wire block {2, 5, 5} becomes {12, 15, 15} and 5
    // elements are read.
    const uint64_t base = m_nested->Size();
    in.AppendValues(m_ends, rows);
    uint64_t prev = 0;
    for (size_t i = first; i < m_ends.size(); ++i) {
        const uint64_t e = m_ends[i];
        // Offsets must not decrease. Before throwing, the rows appended from this block are
        // removed so the column keeps its earlier state.
        if (e < prev) {
            m_ends.resize(first);
            throw ProtocolError("Array offsets are not ascending");
        }
        prev = e;
        m_ends[i] = base + e;
    }
    // The last offset is the block's element count, and anything above 2^40 is refused before the
    // nested read. With zero rows, prev stays 0 and no elements are read.
    if (prev > (uint64_t(1) << 40)) {
        m_ends.resize(first);
        throw ProtocolError("implausible Array size " + std::to_string(prev));
    }
    m_nested->LoadBody(in, static_cast<size_t>(prev));
}

void ColumnArray::SaveBody(wire::OutputStream& out) const {
    // The last offset must equal the nested size, or a reader would take the wrong number of
    // elements; an empty column skips the check. Offsets are written as raw 64-bit values, then
    // the elements.
    if (!m_ends.empty() && m_ends.back() != m_nested->Size()) {
        throw ValidationError(m_type + " column offsets do not match its values");
    }
    out.WriteBytes(m_ends.data(), m_ends.size() * sizeof(uint64_t));
    m_nested->SaveBody(out);
}

// ---- type factory ----------------------------------------------------------------------

namespace {

// Recurses over the parsed type, and text is the full type string used in every error. The
// unsupported lambda always throws; it returns ColumnRef only so it can stand in a return
// statement.
ColumnRef createColumn(const TypeAst& t, const std::string& text) {
    auto unsupported = [&]() -> ColumnRef { throw UnimplementedError("unsupported column type " + text); };
    // A bare literal names no column type.
    if (t.literal) {
        return unsupported();
    }
    if (t.args.empty()) {
        if (t.name == "UInt8") return std::make_shared<ColumnUInt8>();
        if (t.name == "UInt16") return std::make_shared<ColumnUInt16>();
        if (t.name == "UInt32") return std::make_shared<ColumnUInt32>();
        if (t.name == "UInt64") return std::make_shared<ColumnUInt64>();
        if (t.name == "Int8") return std::make_shared<ColumnInt8>();
        if (t.name == "Int16") return std::make_shared<ColumnInt16>();
        if (t.name == "Int32") return std::make_shared<ColumnInt32>();
        if (t.name == "Int64") return std::make_shared<ColumnInt64>();
        if (t.name == "Float32") return std::make_shared<ColumnFloat32>();
        if (t.name == "Float64") return std::make_shared<ColumnFloat64>();
        if (t.name == "String") return std::make_shared<ColumnString>();
        if (t.name == "Date") return std::make_shared<ColumnDate>();
        if (t.name == "DateTime") return std::make_shared<ColumnDateTime>();
        return unsupported();
    }
    // Every supported parameterized type takes exactly one argument.
    if (t.args.size() != 1) {
        return unsupported();
    }
    const TypeAst& a = t.args[0];
    if (t.name == "FixedString" && a.literal) {
        size_t width = 0;
        // The width is read as decimal digits, so "16" gives 16. A non-digit, or a width already
        // above 2^24 before the next digit, throws ProtocolError.
        for (char c : a.name) {
            if (c < '0' || c > '9' || width > (size_t(1) << 24)) {
                throw ProtocolError("bad FixedString width in " + text);
            }
            width = width * 10 + (c - '0');
        }
        return std::make_shared<ColumnFixedString>(width);
    }
    // Only a quoted literal is taken as a timezone; any other DateTime argument ends in
    // unsupported.
    if (t.name == "DateTime" && a.literal && a.name.size() >= 2 && a.name.front() == '\'') {
        return std::make_shared<ColumnDateTime>(UnquoteLiteral(a.name));
    }
    if (t.name == "Nullable" && !a.literal) {
        ColumnRef nested = createColumn(a, text);
        // Inner Nullable or Array is refused here with UnimplementedError before the
        // ColumnNullable constructor would raise ValidationError.
        if (nested->As<ColumnNullable>() || nested->As<ColumnArray>()) {
            return unsupported();
        }
        return std::make_shared<ColumnNullable>(nested);
    }
    if (t.name == "Array" && !a.literal) {
        return std::make_shared<ColumnArray>(createColumn(a, text));
    }
    return unsupported();
}

}  // namespace

// Parses the string once and keeps the original text for error messages.
ColumnRef CreateColumnByType(const std::string& type) {
    return createColumn(ParseType(type), type);
}

}  // namespace clickhouse
