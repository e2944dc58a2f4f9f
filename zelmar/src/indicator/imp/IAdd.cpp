/*
 * Implements the ADD indicator, which adds two operand indicators element by element. The output
 * is as long as the longer operand, and the shorter operand is padded with nulls at the front. The
 * number of results is the smaller of the two operands' result counts, with a minimum of one. The
 * dates come from the longer operand, or from the context when an operand is missing.
 */
#include "zelmar/indicator/imp/IAdd.h"

#include <algorithm>

#include "zelmar/Null.h"

namespace zel {

IAdd::IAdd() : IndicatorImp("ADD", 1) {}

IAdd::~IAdd() = default;

DatetimeList IAdd::_getDatetimeList() const {
    if (!m_left || !m_right) {
        return m_context.getDatetimeList();
    }
    // When both operands have the same size, the left operand's dates are used.
    return m_right->size() > m_left->size() ? m_right->getDatetimeList() : m_left->getDatetimeList();
}

void IAdd::_calculate(const Indicator&) {
    ZEL_CHECK(m_left && m_right, "ADD needs two operands!");
    const size_t left_size = m_left->size();
    const size_t right_size = m_right->size();
    const size_t total = std::max(left_size, right_size);
    // For example, a left operand with 3 results and a right operand with 1 gives 1 result, and
    // two operands with 0 results still get one buffer.
    const size_t result_num = std::max<size_t>(std::min(m_left->getResultNumber(), m_right->getResultNumber()), 1);
    _readyBuffer(total, result_num);
    for (size_t r = 0; r < result_num; ++r) {
        const double* left = m_left->data(r);
        const double* right = m_right->data(r);
        // A result row that either operand lacks is skipped and keeps whatever _readyBuffer put
        // there.
        if (!left || !right) {
            continue;
        }
        double* dst = this->data(r);
        // The shorter operand is right-aligned: its missing front reads as null.
        for (size_t i = 0; i < total; ++i) {
            // For example, with total 5 and left_size 3, lpad is 2, so i = 0 and 1 read null and i
            // = 2 reads left[0].
            const size_t lpad = total - left_size;
            const size_t rpad = total - right_size;
            const double a = i >= lpad ? left[i - lpad] : Null<double>();
            const double b = i >= rpad ? right[i - rpad] : Null<double>();
            dst[i] = a + b;
        }
    }
    updateDiscard(true);
}

std::shared_ptr<IndicatorImp> IAdd::_clone() {
    return std::make_shared<IAdd>();
}

}  // namespace zel
