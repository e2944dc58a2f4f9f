/*
 * Builds a block column by column and keeps its row count in step with its columns: the first
 * appended column fixes the count, later ones must match it, and RefreshRowCount derives it again
 * after columns were changed in place.
 */
#include "clickhouse_native/block.h"

#include "clickhouse_native/exceptions.h"

namespace clickhouse {

Block::Block(size_t columns, size_t rows) : m_rows(rows) {
    m_columns.reserve(columns);
}

void Block::AppendColumn(const std::string& name, const ColumnRef& column) {
    if (!column) {
        throw ValidationError("column '" + name + "' is null");
    }
    // The first column replaces the count given to the constructor, so Block(2, 5) given a 3-row
    // column has 3 rows.
    if (m_columns.empty()) {
        m_rows = column->Size();
    } else if (column->Size() != m_rows) {
        throw ValidationError("column '" + name + "' has " + std::to_string(column->Size()) +
                              " rows, the block has " + std::to_string(m_rows));
    }
    m_columns.push_back({name, column});
}

void Block::RefreshRowCount() {
    // Without columns the count given to the constructor stays.
    if (m_columns.empty()) {
        return;
    }
    size_t rows = m_columns.front().column->Size();
    for (const auto& c : m_columns) {
        if (c.column->Size() != rows) {
            throw ValidationError("column '" + c.name + "' has " + std::to_string(c.column->Size()) +
                                  " rows, column '" + m_columns.front().name + "' has " + std::to_string(rows));
        }
    }
    m_rows = rows;
}

}  // namespace clickhouse
