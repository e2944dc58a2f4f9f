#pragma once
// A table of named figures in insertion order.

#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/trade/TradeManagerBase.h"

namespace zel {

class Performance {
public:
    Performance() = default;

    /// A new key starts at 0.0; an existing key keeps its value.
    void addKey(const std::string& key, const std::string& displayName);
    /// Adds the key (shown under its own name) when absent.
    void setValue(const std::string& key, double value);
    /// NaN when absent.
    double get(const std::string& key) const;
    /// Fills "Account Avg Annual Return %" from the trade manager (0 without one).
    void statistics(const TradeManagerPtr& tm, const Datetime& datetime);

    std::vector<std::string> keys() const;
    /// "" when absent.
    std::string displayName(const std::string& key) const;

private:
    struct Item {
        std::string key;
        std::string displayName;
        double value;
    };
    const Item* _find(const std::string& key) const;
    Item* _find(const std::string& key);

    std::vector<Item> m_items;
};

}  // namespace zel
