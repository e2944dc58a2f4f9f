#pragma once
// Typed columns of a block. A column owns its values; a block shares columns by ColumnRef.
// Column::As<T>() gives the typed view, or null when the column is of another type.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace clickhouse {

namespace wire {
class InputStream;
class OutputStream;
}  // namespace wire

class Column;
using ColumnRef = std::shared_ptr<Column>;

class Column : public std::enable_shared_from_this<Column> {
public:
    virtual ~Column() = default;

    /// Type text as the server writes it, e.g. "Nullable(Float64)" or "DateTime('UTC')".
    const std::string& GetType() const { return m_type; }
    virtual size_t Size() const = 0;
    virtual void Clear() = 0;
    virtual void Reserve(size_t rows) = 0;
    /// Appends all rows of a column of the same type; ValidationError otherwise.
    virtual void Append(const ColumnRef& other) = 0;
    /// A new column holding rows [begin, begin + len).
    virtual ColumnRef Slice(size_t begin, size_t len) const = 0;
    /// A new empty column of the same type.
    virtual ColumnRef CloneEmpty() const = 0;

    template <typename T>
    std::shared_ptr<T> As() {
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }
    template <typename T>
    std::shared_ptr<const T> As() const {
        return std::dynamic_pointer_cast<const T>(shared_from_this());
    }

    // Wire form of the values (no name, no type); used by the client.
    virtual void LoadBody(wire::InputStream& in, size_t rows) = 0;
    virtual void SaveBody(wire::OutputStream& out) const = 0;

protected:
    explicit Column(std::string type) : m_type(std::move(type)) {}
    void checkSameType(const Column& other) const;

    std::string m_type;
};

/// Fixed-width numbers: UInt8..UInt64, Int8..Int64, Float32, Float64.
template <typename T>
class ColumnVector final : public Column {
public:
    using ValueType = T;
    ColumnVector();
    explicit ColumnVector(std::vector<T> values);

    using Column::Append;
    void Append(T value) { m_data.push_back(value); }
    T At(size_t i) const { return m_data.at(i); }
    T operator[](size_t i) const { return m_data[i]; }
    const std::vector<T>& GetData() const { return m_data; }
    std::vector<T>& GetWritableData() { return m_data; }

    size_t Size() const override { return m_data.size(); }
    void Clear() override { m_data.clear(); }
    void Reserve(size_t rows) override { m_data.reserve(rows); }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::InputStream& in, size_t rows) override;
    void SaveBody(wire::OutputStream& out) const override;

private:
    std::vector<T> m_data;
};

using ColumnUInt8 = ColumnVector<uint8_t>;
using ColumnUInt16 = ColumnVector<uint16_t>;
using ColumnUInt32 = ColumnVector<uint32_t>;
using ColumnUInt64 = ColumnVector<uint64_t>;
using ColumnInt8 = ColumnVector<int8_t>;
using ColumnInt16 = ColumnVector<int16_t>;
using ColumnInt32 = ColumnVector<int32_t>;
using ColumnInt64 = ColumnVector<int64_t>;
using ColumnFloat32 = ColumnVector<float>;
using ColumnFloat64 = ColumnVector<double>;

extern template class ColumnVector<uint8_t>;
extern template class ColumnVector<uint16_t>;
extern template class ColumnVector<uint32_t>;
extern template class ColumnVector<uint64_t>;
extern template class ColumnVector<int8_t>;
extern template class ColumnVector<int16_t>;
extern template class ColumnVector<int32_t>;
extern template class ColumnVector<int64_t>;
extern template class ColumnVector<float>;
extern template class ColumnVector<double>;

/// Variable-length byte strings, kept as raw bytes (no encoding check).
class ColumnString final : public Column {
public:
    ColumnString();

    using Column::Append;
    void Append(std::string_view value);
    std::string_view At(size_t i) const;
    std::string_view operator[](size_t i) const { return valueAt(i); }

    size_t Size() const override { return m_ends.size(); }
    void Clear() override;
    void Reserve(size_t rows) override { m_ends.reserve(rows); }
    /// Reserves room for rows strings of bytes bytes in total.
    void Reserve(size_t rows, size_t bytes);
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::InputStream& in, size_t rows) override;
    void SaveBody(wire::OutputStream& out) const override;

private:
    std::string_view valueAt(size_t i) const {
        size_t b = i ? m_ends[i - 1] : 0;
        return std::string_view(m_bytes.data() + b, m_ends[i] - b);
    }

    std::string m_bytes;          // all values back to back
    std::vector<size_t> m_ends;   // end offset of each value in m_bytes
};

/// FixedString(N): every value exactly N bytes, shorter ones padded with zero bytes.
class ColumnFixedString final : public Column {
public:
    explicit ColumnFixedString(size_t width);

    using Column::Append;
    /// ValidationError when the value is longer than the width.
    void Append(std::string_view value);
    std::string_view At(size_t i) const;
    std::string_view operator[](size_t i) const { return std::string_view(m_bytes.data() + i * m_width, m_width); }
    size_t FixedSize() const { return m_width; }

    size_t Size() const override { return m_width ? m_bytes.size() / m_width : m_rows; }
    void Clear() override;
    void Reserve(size_t rows) override { m_bytes.reserve(rows * m_width); }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::InputStream& in, size_t rows) override;
    void SaveBody(wire::OutputStream& out) const override;

private:
    size_t m_width;
    size_t m_rows = 0;  // only meaningful for width 0
    std::string m_bytes;
};

/// Date: days since 1970-01-01, read and written as UTC seconds of midnight.
class ColumnDate final : public Column {
public:
    ColumnDate();

    using Column::Append;
    /// Seconds since the epoch; the time of day is dropped. ValidationError outside the type's range.
    void Append(std::time_t seconds);
    std::time_t At(size_t i) const { return static_cast<std::time_t>(m_days.at(i)) * 86400; }
    void AppendRaw(uint16_t days) { m_days.push_back(days); }
    uint16_t RawAt(size_t i) const { return m_days.at(i); }
    const std::vector<uint16_t>& GetData() const { return m_days; }

    size_t Size() const override { return m_days.size(); }
    void Clear() override { m_days.clear(); }
    void Reserve(size_t rows) override { m_days.reserve(rows); }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::InputStream& in, size_t rows) override;
    void SaveBody(wire::OutputStream& out) const override;

private:
    std::vector<uint16_t> m_days;
};

/// DateTime or DateTime('tz'): UTC seconds as an unsigned 32-bit value. The zone only
/// changes how the server prints the value.
class ColumnDateTime final : public Column {
public:
    ColumnDateTime();
    explicit ColumnDateTime(std::string timezone);

    using Column::Append;
    /// ValidationError outside 0 .. 2^32-1.
    void Append(std::time_t seconds);
    std::time_t At(size_t i) const { return static_cast<std::time_t>(m_seconds.at(i)); }
    std::time_t operator[](size_t i) const { return static_cast<std::time_t>(m_seconds[i]); }
    void AppendRaw(uint32_t seconds) { m_seconds.push_back(seconds); }
    const std::vector<uint32_t>& GetData() const { return m_seconds; }
    /// The zone named in the type text, empty when there is none.
    std::string Timezone() const;

    size_t Size() const override { return m_seconds.size(); }
    void Clear() override { m_seconds.clear(); }
    void Reserve(size_t rows) override { m_seconds.reserve(rows); }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::InputStream& in, size_t rows) override;
    void SaveBody(wire::OutputStream& out) const override;

private:
    std::vector<uint32_t> m_seconds;
};

/// Nullable(T): the nested column holds a placeholder in null rows. The caller appends to
/// the nested column and to the null map in step.
class ColumnNullable final : public Column {
public:
    /// nulls: 1 = NULL; empty by default. Both must have the same size.
    explicit ColumnNullable(ColumnRef nested, std::shared_ptr<ColumnUInt8> nulls = nullptr);

    using Column::Append;
    /// Appends to the null map only.
    void Append(bool isNull) { m_nulls->Append(isNull ? 1 : 0); }
    bool IsNull(size_t i) const { return m_nulls->At(i) != 0; }
    ColumnRef Nested() const { return m_nested; }
    std::shared_ptr<ColumnUInt8> Nulls() const { return m_nulls; }

    size_t Size() const override { return m_nulls->Size(); }
    void Clear() override;
    void Reserve(size_t rows) override;
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::InputStream& in, size_t rows) override;
    void SaveBody(wire::OutputStream& out) const override;

private:
    ColumnRef m_nested;
    std::shared_ptr<ColumnUInt8> m_nulls;
};

/// Array(T): one row is a run of values of the nested column.
class ColumnArray final : public Column {
public:
    /// nested: an empty column of the element type.
    explicit ColumnArray(ColumnRef nested);

    using Column::Append;
    /// Appends one row holding all values of `values` (a column of the element type).
    void AppendAsColumn(const ColumnRef& values);
    /// The values of row i as a new column.
    ColumnRef GetAsColumn(size_t i) const;
    size_t GetSize(size_t i) const { return endOffset(i) - firstOffset(i); }
    ColumnRef Nested() const { return m_nested; }
    const std::vector<uint64_t>& Offsets() const { return m_ends; }

    size_t Size() const override { return m_ends.size(); }
    void Clear() override;
    void Reserve(size_t rows) override { m_ends.reserve(rows); }
    void Append(const ColumnRef& other) override;
    ColumnRef Slice(size_t begin, size_t len) const override;
    ColumnRef CloneEmpty() const override;
    void LoadBody(wire::InputStream& in, size_t rows) override;
    void SaveBody(wire::OutputStream& out) const override;

private:
    size_t firstOffset(size_t i) const { return i ? m_ends.at(i - 1) : 0; }
    size_t endOffset(size_t i) const { return m_ends.at(i); }

    ColumnRef m_nested;
    std::vector<uint64_t> m_ends;  // cumulative end offset of each row
};

/// A new empty column for a type text; UnimplementedError names a type this client lacks.
ColumnRef CreateColumnByType(const std::string& type);

}  // namespace clickhouse
