/*
 * Implements Block, a named, categorised set of stocks. m_stocks keeps insertion order for
 * listing, while m_codes holds each market code once, so adding, membership and equality go by
 * code. Every setter marks the block as having data. strongHash and operator== both ignore stock
 * order and the index stock.
 */
#include "zelmar/Block.h"

#include <algorithm>

namespace zel {

namespace {

// These are the offset basis and prime of 64-bit FNV-1a; fnvAdd xors each byte in before
// multiplying.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// A field separator goes in after every text so that ("ab", "c") and ("a", "bc") differ.
void fnvAdd(uint64_t& hash, const std::string& text) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= kFnvPrime;
    }
    hash ^= 0xffU;
    hash *= kFnvPrime;
}

}  // namespace

Block::Block(const std::string& category, const std::string& name)
    : m_hasData(true), m_category(category), m_name(name) {}

Block::Block(const std::string& category, const std::string& name, const std::string& indexStockMarketCode)
    : Block(category, name) {
    m_indexStock = getStock(indexStockMarketCode);
}

// Goes through add, so null stocks and repeated codes are dropped; a list holding the same code
// twice gives a block of one stock.
Block::Block(const StockList& stocks) : m_hasData(true) {
    for (const auto& stock : stocks) {
        add(stock);
    }
}

void Block::setCategory(const std::string& category) {
    m_hasData = true;
    m_category = category;
}

void Block::setName(const std::string& name) {
    m_hasData = true;
    m_name = name;
}

bool Block::add(const Stock& stock) {
    // The null check runs first, so a null stock never reaches m_codes. A code enters m_codes only
    // when its stock is then appended to m_stocks.
    if (stock.isNull() || !m_codes.insert(stock.market_code()).second) {
        return false;
    }
    m_hasData = true;
    m_stocks.push_back(stock);
    return true;
}

bool Block::add(const std::string& market_code) {
    return add(getStock(market_code));
}

bool Block::have(const Stock& stock) const {
    return !stock.isNull() && m_codes.count(stock.market_code()) != 0;
}

StockList Block::getStockList(std::function<bool(const Stock&)> filter) const {
    if (!filter) {
        return m_stocks;
    }
    StockList result;
    for (const auto& stock : m_stocks) {
        if (filter(stock)) {
            result.push_back(stock);
        }
    }
    return result;
}

void Block::setIndexStock(const Stock& stock) {
    m_hasData = true;
    m_indexStock = stock;
}

uint64_t Block::strongHash() const {
    // Sorting the codes makes the hash independent of insertion order, so blocks with equal
    // category, name and code set hash alike.
    std::vector<std::string> codes(m_codes.begin(), m_codes.end());
    std::sort(codes.begin(), codes.end());
    uint64_t hash = kFnvOffset;
    fnvAdd(hash, m_category);
    fnvAdd(hash, m_name);
    for (const auto& code : codes) {
        fnvAdd(hash, code);
    }
    return hash;
}

bool Block::operator==(const Block& other) const {
    if (!m_hasData || !other.m_hasData) {
        return m_hasData == other.m_hasData;
    }
    return m_category == other.m_category && m_name == other.m_name && m_codes == other.m_codes;
}

std::ostream& operator<<(std::ostream& os, const Block& block) {
    if (!block.hasData()) {
        return os << "Block()";
    }
    return os << "Block(" << block.category() << " " << block.name() << ", " << block.size() << " stocks)";
}

}  // namespace zel
