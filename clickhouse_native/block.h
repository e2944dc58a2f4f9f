#pragma once
// A block: named columns of equal length, as one Data packet carries them.

#include <cstddef>
#include <string>
#include <vector>

#include "clickhouse_native/columns.h"

namespace clickhouse {

class Block {
public:
    Block() = default;
    Block(size_t columns, size_t rows);

    /// ValidationError when the column's length differs from the block's columns.
    void AppendColumn(const std::string& name, const ColumnRef& column);

    size_t GetColumnCount() const { return m_columns.size(); }
    size_t GetRowCount() const { return m_rows; }
    const std::string& GetColumnName(size_t i) const { return m_columns.at(i).name; }
    const std::string& GetColumnType(size_t i) const { return m_columns.at(i).column->GetType(); }
    ColumnRef operator[](size_t i) const { return m_columns.at(i).column; }

    /// Recomputes the row count after the columns were appended to; ValidationError when
    /// they no longer have one length.
    void RefreshRowCount();

private:
    struct Item {
        std::string name;
        ColumnRef column;
    };
    std::vector<Item> m_columns;
    size_t m_rows = 0;
};

}  // namespace clickhouse
