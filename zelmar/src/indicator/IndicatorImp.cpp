/*
 * Implements the node of an indicator expression tree. A node holds named parameters, up to
 * MAX_RESULT_NUM result buffers, up to three operands, named indicator parameters and the K data
 * it is bound to. setContext binds new K data through the tree, and calculate fills the buffers
 * through the _calculate hooks. clone copies a whole tree deeply, and copies keep the origin id
 * until a parameter change gives the node a new one.
 */
#include "zelmar/indicator/IndicatorImp.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "zelmar/Null.h"
#include "zelmar/indicator/Indicator.h"

namespace zel {

// Ids come from one process-wide atomic counter starting at 1, so nodes created on different
// threads get distinct ids; relaxed order suffices since only uniqueness matters.
uint64_t newIndicatorOriginId() {
    static std::atomic<uint64_t> s_next{1};
    return s_next.fetch_add(1, std::memory_order_relaxed);
}

IndicatorImp::IndicatorImp() : m_name("IndicatorImp"), m_origin_id(newIndicatorOriginId()) {}

IndicatorImp::IndicatorImp(const std::string& name, size_t result_num)
: m_name(name), m_result_num(result_num), m_origin_id(newIndicatorOriginId()) {}

IndicatorImp::~IndicatorImp() = default;

void IndicatorImp::_checkParam(const std::string&) const {}

// ADD gives "(left + right)" and an applied node gives "name(input)", e.g. A applied to B yields
// "A(B)"; an applied node without input prints its name alone.
std::string IndicatorImp::formula() const {
    switch (m_optype) {
        case ADD:
            return fmt::format("({} + {})", m_left ? m_left->formula() : std::string(),
                               m_right ? m_right->formula() : std::string());
        case OP:
            return m_right ? fmt::format("{}({})", m_name, m_right->formula()) : m_name;
        default:
            return m_name;
    }
}

std::string IndicatorImp::str() const {
    return fmt::format("Indicator{{\n  name: {}\n  size: {}\n  discard: {}\n  result sets: {}\n  params: {}\n  formula: {}\n}}",
                       m_name, size(), m_discard, m_result_num, m_params, formula());
}

void IndicatorImp::_calculate(const Indicator&) {}

void IndicatorImp::_dyn_calculate(const Indicator& data) {
    _calculate(data);
}

void IndicatorImp::_dyn_run_one_step(const Indicator&, size_t, size_t) {}

bool IndicatorImp::supportIncrementCalculate() const {
    return false;
}

int IndicatorImp::min_increment_start() const {
    return 0;
}

void IndicatorImp::_increment_calculate(const Indicator& data, size_t) {
    _calculate(data);
}

// The base copy is a plain IndicatorImp; _cloneTree then copies the node's state into whatever
// _clone returns.
std::shared_ptr<IndicatorImp> IndicatorImp::_clone() {
    return std::make_shared<IndicatorImp>();
}

bool IndicatorImp::selfAlike(const IndicatorImp&) const {
    return true;
}

void IndicatorImp::getSelfInnerNodesWithInputConext(std::vector<std::shared_ptr<IndicatorImp>>&) const {}

void IndicatorImp::getSeparateKTypeLeafSubNodes(std::vector<std::shared_ptr<IndicatorImp>>&) const {}

DatetimeList IndicatorImp::_getDatetimeList() const {
    // An applied node is as long as its input and dated like it; the input may carry dates
    // of its own (an alignment) that differ from the shared context's.
    if (m_optype == OP && m_right) {
        DatetimeList dates = m_right->getDatetimeList();
        // e.g. an input aligned to 10 dates under a 12-bar context gives 10 values, so the input's
        // dates are used; a length mismatch falls back to the context.
        if (dates.size() == size()) {
            return dates;
        }
    }
    return m_context.getDatetimeList();
}

void IndicatorImp::baseCheckParam(const std::string&) const {}

// A new origin id separates this node from copies made before the change, which keep the old id.
void IndicatorImp::paramChanged() {
    m_param_changed = true;
    m_need_calculate = true;
    m_origin_id = newIndicatorOriginId();
}

// The whole set is replaced and each name goes through both check hooks; the node is only marked
// for recalculation, not recalculated.
void IndicatorImp::setParameter(const Parameter& p) {
    m_params = p;
    for (const auto& name : m_params.getNameList()) {
        baseCheckParam(name);
        _checkParam(name);
    }
    paramChanged();
}

void IndicatorImp::setIndParam(const std::string& name, const Indicator& ind) {
    // The implementation is stored shared, not cloned, so later changes to ind's tree show here;
    // an empty ind stores null.
    m_ind_params[name] = ind.getImp();
}

Indicator IndicatorImp::getIndParam(const std::string& name) const {
    auto it = m_ind_params.find(name);
    ZEL_CHECK(it != m_ind_params.end(), "No such indicator parameter: {}", name);
    return Indicator(it->second);
}

bool IndicatorImp::haveIndParam(const std::string& name) const {
    return m_ind_params.count(name) != 0;
}

static bool alikeOperand(const std::shared_ptr<IndicatorImp>& a, const std::shared_ptr<IndicatorImp>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return a->alike(*b);
}

// Compares structure: name, parameters, operands and indicator parameters recursively, then
// selfAlike when the node asks for it. Result values and contexts are not compared.
bool IndicatorImp::alike(const IndicatorImp& other) const {
    if (this == &other) {
        return true;
    }
    if (m_name != other.m_name || !(m_params == other.m_params)) {
        return false;
    }
    if (!alikeOperand(m_left, other.m_left) || !alikeOperand(m_right, other.m_right) ||
        !alikeOperand(m_three, other.m_three)) {
        return false;
    }
    if (m_ind_params.size() != other.m_ind_params.size()) {
        return false;
    }
    for (auto a = m_ind_params.begin(), b = other.m_ind_params.begin(); a != m_ind_params.end(); ++a, ++b) {
        if (a->first != b->first || !alikeOperand(a->second, b->second)) {
            return false;
        }
    }
    return !m_need_self_alike_compare || selfAlike(other);
}

void IndicatorImp::getAllSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const {
    // The node adds itself only when a shared_ptr owns it; the walk is pre-order, and a sub-node
    // reached by two paths is listed twice.
    if (auto self = std::const_pointer_cast<IndicatorImp>(weak_from_this().lock())) {
        nodes.push_back(std::move(self));
    }
    for (const auto* op : {&m_left, &m_right, &m_three}) {
        if (*op) {
            (*op)->getAllSubNodes(nodes);
        }
    }
    for (const auto& [name, node] : m_ind_params) {
        if (node) {
            node->getAllSubNodes(nodes);
        }
    }
}

std::shared_ptr<IndicatorImp> IndicatorImp::clone() const {
    // done maps each source node to its copy, so a node reached twice is copied once and the copy
    // keeps that sharing.
    std::map<const IndicatorImp*, std::shared_ptr<IndicatorImp>> done;
    return _cloneTree(done);
}

std::shared_ptr<IndicatorImp> IndicatorImp::_cloneTree(
    std::map<const IndicatorImp*, std::shared_ptr<IndicatorImp>>& done) const {
    auto found = done.find(this);
    if (found != done.end()) {
        return found->second;
    }
    // _clone is not const in the host's slot table; it only reads the source.
    std::shared_ptr<IndicatorImp> p = const_cast<IndicatorImp*>(this)->_clone();
    ZEL_CHECK(p, "_clone of {} returned null!", m_name);
    // Registered before the operands are copied, so a path that leads back here returns this copy
    // instead of recursing.
    done.emplace(this, p);
    p->m_name = m_name;
    p->m_params = m_params;
    p->m_discard = m_discard;
    p->m_result_num = m_result_num;
    p->m_context = m_context;
    p->m_old_context = m_old_context;
    p->m_need_context = m_need_context;
    p->m_is_python_object = m_is_python_object;
    p->m_need_self_alike_compare = m_need_self_alike_compare;
    p->m_is_serial = m_is_serial;
    p->m_need_calculate = m_need_calculate;
    p->m_param_changed = m_param_changed;
    p->m_optype = m_optype;
    p->m_origin_id = m_origin_id;
    // Buffers are copied element by element, so the copy's values are independent of the source's.
    for (size_t i = 0; i < MAX_RESULT_NUM; ++i) {
        p->m_pBuffer[i] = m_pBuffer[i] ? std::make_unique<IndicatorImpBuffer::Buffer>(*m_pBuffer[i]) : nullptr;
    }
    p->m_left = m_left ? m_left->_cloneTree(done) : nullptr;
    p->m_right = m_right ? m_right->_cloneTree(done) : nullptr;
    p->m_three = m_three ? m_three->_cloneTree(done) : nullptr;
    // Cleared first so the copy holds exactly the source's indicator parameters, whatever _clone
    // set up.
    p->m_ind_params.clear();
    for (const auto& [name, node] : m_ind_params) {
        p->m_ind_params[name] = node ? node->_cloneTree(done) : nullptr;
    }
    return p;
}

// e.g. len 4 with result_num 2 leaves sets 0 and 1 holding four nulls each and frees every other
// set; existing buffers are reused.
void IndicatorImp::_readyBuffer(size_t len, size_t result_num) {
    ZEL_CHECK(result_num <= MAX_RESULT_NUM, "result_num {} exceeds {}!", result_num, MAX_RESULT_NUM);
    for (size_t i = 0; i < MAX_RESULT_NUM; ++i) {
        if (i < result_num) {
            if (!m_pBuffer[i]) {
                m_pBuffer[i] = std::make_unique<IndicatorImpBuffer::Buffer>();
            }
            m_pBuffer[i]->values().assign(len, Null<double>());
        } else {
            m_pBuffer[i].reset();
        }
    }
    m_result_num = result_num;
}

// Writes through _set and reads through get both check that the set exists and that the position
// is in range.
void IndicatorImp::_set(double value, size_t pos, size_t result) {
    ZEL_CHECK(result < MAX_RESULT_NUM && m_pBuffer[result], "No result set {}!", result);
    ZEL_CHECK(pos < m_pBuffer[result]->size(), "Position {} out of range {}!", pos, m_pBuffer[result]->size());
    (*m_pBuffer[result])[pos] = value;
}

double IndicatorImp::get(size_t pos, size_t result) const {
    ZEL_CHECK(result < MAX_RESULT_NUM && m_pBuffer[result], "No result set {}!", result);
    ZEL_CHECK(pos < m_pBuffer[result]->size(), "Position {} out of range {}!", pos, m_pBuffer[result]->size());
    return (*m_pBuffer[result])[pos];
}

double IndicatorImp::back(size_t result) const {
    if (result >= MAX_RESULT_NUM || !m_pBuffer[result] || m_pBuffer[result]->size() == 0) {
        return Null<double>();
    }
    return (*m_pBuffer[result])[m_pBuffer[result]->size() - 1];
}

double* IndicatorImp::data(size_t result) {
    return result < MAX_RESULT_NUM && m_pBuffer[result] ? m_pBuffer[result]->data() : nullptr;
}

const double* IndicatorImp::data(size_t result) const {
    return result < MAX_RESULT_NUM && m_pBuffer[result] ? m_pBuffer[result]->data() : nullptr;
}

PriceList IndicatorImp::getResultAsPriceList(size_t result) const {
    if (result >= MAX_RESULT_NUM || !m_pBuffer[result]) {
        return {};
    }
    return m_pBuffer[result]->values();
}

void IndicatorImp::swap(IndicatorImp* other, size_t other_result, size_t self_result) {
    ZEL_CHECK(other && other_result < MAX_RESULT_NUM && other->m_pBuffer[other_result],
              "No result set {} to swap in!", other_result);
    ZEL_CHECK(self_result < MAX_RESULT_NUM && m_pBuffer[self_result], "No result set {} to swap!", self_result);
    // Only buffer ownership is exchanged, with no element copy; both sets must exist.
    std::swap(other->m_pBuffer[other_result], m_pBuffer[self_result]);
}

// Moves m_discard to the first position where any result set holds a non-NaN value, e.g. [NaN,
// NaN, 3, NaN] gives 2. Without force the scan starts at the current discard, capped at the size;
// force starts at 0. If every value is NaN, the discard equals the size.
void IndicatorImp::updateDiscard(bool force) {
    const size_t total = size();
    size_t pos = force ? 0 : std::min(m_discard, total);
    for (; pos < total; ++pos) {
        bool all_null = true;
        for (const auto& buf : m_pBuffer) {
            if (buf && pos < buf->size() && !std::isnan((*buf)[pos])) {
                all_null = false;
                break;
            }
        }
        if (!all_null) {
            break;
        }
    }
    m_discard = pos;
}

// Applies only to a leaf that supports it, with both contexts non-empty and sharing stock, K type
// and recover type, when the new data is longer and starts with every old date. e.g. 100 bars
// grown to 102 pad each buffer with two nulls and run _increment_calculate from 100.
bool IndicatorImp::_tryIncrement(const KData& k) {
    if (!isLeaf() || !supportIncrementCalculate() || m_context == KData() || k == KData()) {
        return false;
    }
    const KQuery old_query = m_context.getQuery();
    const KQuery new_query = k.getQuery();
    if (m_context.getStock() != k.getStock() || old_query.kType() != new_query.kType() ||
        old_query.recoverType() != new_query.recoverType()) {
        return false;
    }
    const size_t old_size = m_context.size();
    if (k.size() <= old_size) {
        return false;
    }
    const int min_start = min_increment_start();
    // A negative minimum skips this check; otherwise the old data must have more bars than that
    // minimum.
    if (min_start >= 0 && old_size <= static_cast<size_t>(min_start)) {
        return false;
    }
    for (size_t i = 0; i < old_size; ++i) {
        if (m_context[i].datetime != k[i].datetime) {
            return false;
        }
    }
    m_old_context = m_context;
    m_context = k;
    for (auto& buf : m_pBuffer) {
        if (buf) {
            buf->values().resize(k.size(), Null<double>());
        }
    }
    _increment_calculate(Indicator(), old_size);
    m_need_calculate = false;
    m_param_changed = false;
    return true;
}

void IndicatorImp::setContext(const KData& k) {
    // Equal K data keep the values: stored factor values bound to their own K data must not
    // be recalculated.
    if (k == m_context) {
        return;
    }
    if (_tryIncrement(k)) {
        return;
    }
    m_old_context = m_context;
    m_context = k;
    // Operands are rebound before this node computes, so its inputs already hold values for k.
    for (auto* op : {&m_left, &m_right, &m_three}) {
        if (*op) {
            (*op)->setContext(k);
        }
    }
    calculate();
}

// A leaf computes from no input, ADD hands its right operand to _calculate, and any other node
// sizes its buffers to its input first.
Indicator IndicatorImp::calculate() {
    if (isLeaf()) {
        _calculate(Indicator());
    } else if (m_optype == ADD) {
        _calculate(Indicator(m_right));
    } else {
        ZEL_CHECK(m_right, "Operator {} has no input!", m_name);
        // An archive of an uncalculated node restores m_result_num 0: prepare one set at least.
        _readyBuffer(m_right->size(), std::max<size_t>(m_result_num, 1));
        _calculate(Indicator(m_right));
    }
    m_need_calculate = false;
    m_param_changed = false;
    // The returned handle shares this node only if a shared_ptr owns it; otherwise it is empty.
    auto self = weak_from_this().lock();
    return self ? Indicator(self) : Indicator();
}

}  // namespace zel
