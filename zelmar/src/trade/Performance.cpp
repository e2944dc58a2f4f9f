/*
 * Keeps named performance figures as an insertion-ordered list of key, display name and value,
 * searched linearly by key. addKey registers a key with the value 0 only if the key is absent.
 * setValue updates an existing key or appends a new one, using the key as its display name.
 * statistics fills its one figure from a trade manager through setValue, so it overwrites any
 * earlier value.
 */
#include "zelmar/trade/Performance.h"

#include "zelmar/Null.h"

namespace zel {

const Performance::Item* Performance::_find(const std::string& key) const {
    for (const auto& item : m_items) {
        if (item.key == key) {
            return &item;
        }
    }
    return nullptr;
}

Performance::Item* Performance::_find(const std::string& key) {
    // Reuses the const search; the const_cast is sound because this overload is only reached on a
    // non-const object.
    return const_cast<Item*>(static_cast<const Performance*>(this)->_find(key));
}

void Performance::addKey(const std::string& key, const std::string& displayName) {
    if (!_find(key)) {
        // An existing key keeps both its display name and its value.
        m_items.push_back(Item{key, displayName, 0.0});
    }
}

void Performance::setValue(const std::string& key, double value) {
    if (Item* item = _find(key)) {
        item->value = value;
    } else {
        // A key not added through addKey gets the key itself as its display name.
        m_items.push_back(Item{key, key, value});
    }
}

double Performance::get(const std::string& key) const {
    const Item* item = _find(key);
    // An unknown key gives Null<double>() rather than 0, so a caller can tell a missing figure
    // from a zero one.
    return item ? item->value : Null<double>();
}

void Performance::statistics(const TradeManagerPtr& tm, const Datetime& datetime) {
    // Without a trade manager the figure is set to 0.0 rather than left unset.
    setValue("Account Avg Annual Return %", tm ? tm->annualReturnPercent(datetime) : 0.0);
}

std::vector<std::string> Performance::keys() const {
    std::vector<std::string> result;
    result.reserve(m_items.size());
    for (const auto& item : m_items) {
        result.push_back(item.key);
    }
    return result;
}

std::string Performance::displayName(const std::string& key) const {
    const Item* item = _find(key);
    return item ? item->displayName : std::string();
}

}  // namespace zel
