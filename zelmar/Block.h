#pragma once
// A named, categorised set of stocks, held by value. A block without data (default-constructed)
// reads "" for category and name; the setters give it data.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/ostream.h>

#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"

namespace zel {

class Block {
public:
    using const_iterator = StockList::const_iterator;

    Block() = default;
    Block(const std::string& category, const std::string& name);
    Block(const std::string& category, const std::string& name, const std::string& indexStockMarketCode);
    /// A block with data, empty category and name, holding these stocks.
    explicit Block(const StockList& stocks);

    bool hasData() const noexcept {
        return m_hasData;
    }

    const std::string& category() const noexcept {
        return m_category;
    }
    const std::string& name() const noexcept {
        return m_name;
    }
    void setCategory(const std::string& category);
    void setName(const std::string& name);

    /// False for a null stock and for a stock already held.
    bool add(const Stock& stock);
    /// Resolved through getStock; an unknown code adds nothing.
    bool add(const std::string& market_code);
    bool have(const Stock& stock) const;
    size_t size() const noexcept {
        return m_stocks.size();
    }
    bool empty() const noexcept {
        return m_stocks.empty();
    }
    /// Members in insertion order.
    const_iterator begin() const noexcept {
        return m_stocks.begin();
    }
    const_iterator end() const noexcept {
        return m_stocks.end();
    }
    StockList getStockList(std::function<bool(const Stock&)> filter = nullptr) const;

    Stock getIndexStock() const {
        return m_indexStock;
    }
    void setIndexStock(const Stock& stock);

    /// FNV-1a 64 over category, name and the sorted member codes: equal blocks hash equal.
    uint64_t strongHash() const;

    /// Both without data are equal; otherwise category, name and members (in any order).
    bool operator==(const Block& other) const;
    bool operator!=(const Block& other) const {
        return !(*this == other);
    }

    /// Writes "Block(category name, N stocks)".
    friend std::ostream& operator<<(std::ostream& os, const Block& block);

private:
    bool m_hasData = false;
    std::string m_category;
    std::string m_name;
    Stock m_indexStock;
    StockList m_stocks;
    std::unordered_set<std::string> m_codes;
};

}  // namespace zel

template <>
struct fmt::formatter<zel::Block> : fmt::ostream_formatter {};
