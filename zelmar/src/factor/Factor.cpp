/*
 * Defines a named factor around an indicator formula, with K type, start date, block and recover
 * type. Each Factor owns a clone of its formula renamed after the factor, so renaming or binding
 * it does not reach an indicator held elsewhere. getValues evaluates that formula for each stock,
 * optionally on a common date list.
 */
#include "zelmar/factor/Factor.h"

#include "zelmar/Null.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"

namespace zel {

namespace {

// The formula is cloned before renaming so the caller's indicator keeps its own name.
Indicator namedClone(const Indicator& formula, const std::string& name) {
    Indicator copy = formula.clone();
    copy.setName(name);
    return copy;
}

}  // namespace

Factor::Factor() : m_ktype(KQuery::DAY), m_start_date(Datetime::min()) {}

Factor::Factor(const std::string& name, const Indicator& formula, const KQuery::KType& ktype, const std::string& brief,
               const std::string& details, bool needSaveValue, const Datetime& startDate, const Block& block,
               KQuery::RecoverType recoverType)
: m_name(name),
  m_formula(namedClone(formula, name)),
  m_ktype(ktype),
  m_brief(brief),
  m_details(details),
  m_need_save_value(needSaveValue),
  m_start_date(startDate),
  m_block(block),
  m_recover_type(recoverType) {}

// The formula is cloned: callers bind a copy's formula to other K data and must not bind
// the original's with it.
Factor::Factor(const Factor& other)
: m_name(other.m_name),
  m_formula(other.m_formula.clone()),
  m_ktype(other.m_ktype),
  m_brief(other.m_brief),
  m_details(other.m_details),
  m_need_save_value(other.m_need_save_value),
  m_start_date(other.m_start_date),
  m_block(other.m_block),
  m_recover_type(other.m_recover_type),
  m_create_at(other.m_create_at),
  m_update_at(other.m_update_at) {}

Factor& Factor::operator=(const Factor& other) {
    if (this != &other) {
        Factor copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Factor::~Factor() = default;

// The formula is cloned again rather than renamed in place, leaving any Indicator that shares the
// old implementation untouched.
void Factor::name(const std::string& name) {
    m_name = name;
    m_formula = namedClone(m_formula, name);
}

void Factor::formula(const Indicator& formula) {
    m_formula = namedClone(formula, m_name);
}

std::vector<Indicator> Factor::getValues(const StockList& stocks, const KQuery& query, bool align, bool fill_null,
                                         bool to_value, bool, const DatetimeList& dates) const {
    std::vector<Indicator> result;
    result.reserve(stocks.size());
    // Without an implementation the result still has one empty Indicator per stock, e.g. three
    // stocks give three empty entries.
    if (!m_formula.getImp()) {
        result.resize(stocks.size());
        return result;
    }
    DatetimeList align_dates;
    Indicator null_values;
    if (align) {
        // Dates given by the caller win; otherwise the SH trading calendar for the query is used,
        // and an all-null list on those dates serves stocks without K data.
        align_dates = dates.empty() ? StockManager::instance().getTradingCalendar(query, "SH") : dates;
        null_values = PRICELIST(PriceList(align_dates.size(), Null<double>()), align_dates, 0);
    }
    for (const auto& stock : stocks) {
        KData kd = stock.getKData(query);
        Indicator value;
        if (!align) {
            value = m_formula(kd);
        } else if (kd.empty()) {
            value = null_values.clone();
        } else {
            value = ALIGN(align_dates, fill_null)(m_formula)(kd);
        }
        // to_value keeps only the first result set as a plain price list.
        result.push_back(to_value ? value.getResult(0) : value);
    }
    return result;
}

}  // namespace zel
