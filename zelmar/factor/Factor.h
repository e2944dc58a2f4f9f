#pragma once
// A named formula with its K type, texts and storage settings. A value type: copies are
// deep (the formula is cloned), so binding a copy's formula never binds the original's. The
// formula carries the factor's name; the caller's own indicator keeps its name.

#include <string>
#include <vector>

#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/Stock.h"
#include "zelmar/indicator/Indicator.h"

namespace zel {

class Factor {
public:
    Factor();
    Factor(const std::string& name, const Indicator& formula, const KQuery::KType& ktype, const std::string& brief,
           const std::string& details, bool needSaveValue, const Datetime& startDate, const Block& block,
           KQuery::RecoverType recoverType);
    Factor(const Factor& other);
    Factor(Factor&& other) noexcept = default;
    Factor& operator=(const Factor& other);
    Factor& operator=(Factor&& other) noexcept = default;
    ~Factor();

    const std::string& name() const noexcept {
        return m_name;
    }
    /// Also names the formula (a clone of it) like the factor.
    void name(const std::string& name);
    const KQuery::KType& ktype() const noexcept {
        return m_ktype;
    }
    void ktype(const KQuery::KType& ktype) {
        m_ktype = ktype;
    }
    const std::string& brief() const noexcept {
        return m_brief;
    }
    void brief(const std::string& brief) {
        m_brief = brief;
    }
    const std::string& details() const noexcept {
        return m_details;
    }
    void details(const std::string& details) {
        m_details = details;
    }
    bool needSaveValue() const noexcept {
        return m_need_save_value;
    }
    void needSaveValue(bool need) {
        m_need_save_value = need;
    }
    const Datetime& startDate() const noexcept {
        return m_start_date;
    }
    void startDate(const Datetime& date) {
        m_start_date = date;
    }
    const Block& block() const noexcept {
        return m_block;
    }
    void block(const Block& block) {
        m_block = block;
    }
    const Indicator& formula() const noexcept {
        return m_formula;
    }
    /// Keeps a clone of the formula, named like the factor: stored values are found by the
    /// formula's name.
    void formula(const Indicator& formula);
    KQuery::RecoverType recoverType() const noexcept {
        return m_recover_type;
    }
    void recoverType(KQuery::RecoverType recoverType) {
        m_recover_type = recoverType;
    }
    const Datetime& createAt() const noexcept {
        return m_create_at;
    }
    void createAt(const Datetime& at) {
        m_create_at = at;
    }
    const Datetime& updateAt() const noexcept {
        return m_update_at;
    }
    void updateAt(const Datetime& at) {
        m_update_at = at;
    }

    /// One indicator per stock, in order, computed on the caller's thread. With `align` the
    /// values are placed on `dates` (or the "SH" calendar of the query); `to_value` keeps
    /// result set 0 only. The fourth flag is reserved.
    std::vector<Indicator> getValues(const StockList& stocks, const KQuery& query, bool align = false,
                                     bool fill_null = false, bool to_value = false, bool reserved = false,
                                     const DatetimeList& dates = {}) const;

private:
    std::string m_name;
    Indicator m_formula;
    KQuery::KType m_ktype;
    std::string m_brief;
    std::string m_details;
    bool m_need_save_value = false;
    Datetime m_start_date;
    Block m_block;
    KQuery::RecoverType m_recover_type = KQuery::NO_RECOVER;
    Datetime m_create_at;
    Datetime m_update_at;
};

}  // namespace zel
