#pragma once
// The implementation base of every indicator. Plug-ins override its virtual slots and read
// its members by name, and archives write its members in declaration order: the order of
// the slots and of the archived members below is part of the host's interface.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/Exception.h"
#include "zelmar/KData.h"
#include "zelmar/KRecord.h"
#include "zelmar/Parameter.h"

namespace zel {

class Indicator;
class IndicatorImp;

using IndicatorImpPtr = std::shared_ptr<IndicatorImp>;

// A scope, so that the result buffer type reads zel::IndicatorImpBuffer::Buffer.
struct IndicatorImpBuffer {
    class Buffer {
    public:
        Buffer() = default;
        explicit Buffer(size_t n, double value) : m_data(n, value) {}

        /// New slots are 0.0: the archive loader fills them in place.
        void reallocate(size_t n) {
            m_data.resize(n, 0.0);
        }
        size_t size() const noexcept {
            return m_data.size();
        }
        double& operator[](size_t i) {
            return m_data[i];
        }
        const double& operator[](size_t i) const {
            return m_data[i];
        }
        double* data() noexcept {
            return m_data.data();
        }
        const double* data() const noexcept {
            return m_data.data();
        }
        std::vector<double>& values() noexcept {
            return m_data;
        }
        const std::vector<double>& values() const noexcept {
            return m_data;
        }

    private:
        std::vector<double> m_data;
    };
};

class IndicatorImp : public std::enable_shared_from_this<IndicatorImp> {
public:
    static constexpr size_t MAX_RESULT_NUM = 6;
    // One byte in the object; archives write it as an int.
    enum OPType : uint8_t { LEAF = 0, OP = 1, ADD = 2 };

    IndicatorImp();
    explicit IndicatorImp(const std::string& name, size_t result_num = 1);
    IndicatorImp(const IndicatorImp&) = delete;
    IndicatorImp& operator=(const IndicatorImp&) = delete;

    // ---- virtual slots, in the host's order: _checkParam comes before the destructor ----
    virtual void _checkParam(const std::string& name) const;
    virtual ~IndicatorImp();
    virtual std::string formula() const;
    virtual std::string str() const;
    virtual void _calculate(const Indicator& data);
    virtual void _dyn_calculate(const Indicator& data);
    virtual void _dyn_run_one_step(const Indicator& ind, size_t pos, size_t step);
    virtual bool supportIncrementCalculate() const;
    virtual int min_increment_start() const;
    virtual void _increment_calculate(const Indicator& data, size_t start);
    virtual std::shared_ptr<IndicatorImp> _clone();
    virtual bool selfAlike(const IndicatorImp& other) const;
    virtual void getSelfInnerNodesWithInputConext(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const;
    virtual void getSeparateKTypeLeafSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const;
    // Added after the specified slots so their order stays unchanged: the date list of a
    // result that carries its own dates (a dated price list, an alignment).
    virtual DatetimeList _getDatetimeList() const;

    // ---- parameters ----
    template <typename T>
    T getParam(const std::string& name) const {
        return m_params.get<T>(name);
    }
    bool haveParam(const std::string& name) const {
        return m_params.have(name);
    }
    /// The host's parameter-setting sequence. A failing check leaves the value stored.
    template <typename T>
    void setParam(const std::string& name, const T& value) {
        m_params.set<T>(name, value);
        baseCheckParam(name);
        _checkParam(name);
        paramChanged();
    }
    void baseCheckParam(const std::string& name) const;
    void paramChanged();
    /// Replaces the whole set (defaults absent from `p` are gone), checks every key in
    /// ascending order, then marks the change once.
    void setParameter(const Parameter& p);
    const Parameter& getParameter() const noexcept {
        return m_params;
    }
    void setIndParam(const std::string& name, const Indicator& ind);
    Indicator getIndParam(const std::string& name) const;
    bool haveIndParam(const std::string& name) const;

    // ---- identity and shape ----
    const std::string& name() const noexcept {
        return m_name;
    }
    void setName(const std::string& name) {
        m_name = name;
    }
    bool isLeaf() const noexcept {
        return !m_left && !m_right && !m_three;
    }
    /// Equal names and parameters, operands and indicator parameters alike pairwise, and
    /// selfAlike when the class asks for it.
    bool alike(const IndicatorImp& other) const;
    /// This node (when shared-owned) and every node below it, pre-order.
    void getAllSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const;
    /// Deep copy of the whole tree; a node shared inside the tree stays shared in the copy.
    std::shared_ptr<IndicatorImp> clone() const;
    /// Renewed at construction and at every parameter change, kept by clones: equal ids on
    /// equal trees mean the same input.
    uint64_t originId() const noexcept {
        return m_origin_id;
    }

    // ---- results ----
    /// Buffers 0 .. result_num - 1 hold `len` NaN values afterwards; the others are freed.
    /// m_discard is left as it was.
    void _readyBuffer(size_t len, size_t result_num);
    void _set(double value, size_t pos, size_t result = 0);
    double get(size_t pos, size_t result = 0) const;
    /// The last value of a result set; NaN when empty.
    double back(size_t result = 0) const;
    size_t size() const noexcept {
        return m_pBuffer[0] ? m_pBuffer[0]->size() : 0;
    }
    bool empty() const noexcept {
        return size() == 0;
    }
    size_t discard() const noexcept {
        return m_discard;
    }
    size_t getResultNumber() const noexcept {
        return m_result_num;
    }
    /// The value array of result set r; null when that buffer is not allocated.
    double* data(size_t result);
    const double* data(size_t result) const;
    PriceList getResultAsPriceList(size_t result) const;
    /// Exchanges other's buffer other_result with this buffer self_result.
    void swap(IndicatorImp* other, size_t other_result, size_t self_result);
    /// m_discard becomes the first position (from 0 when forced, else from m_discard) where
    /// some allocated result set holds a value, or size().
    void updateDiscard(bool force = false);
    DatetimeList getDatetimeList() const {
        return _getDatetimeList();
    }

    // ---- calculation ----
    void setContext(const KData& k);
    const KData& getContext() const noexcept {
        return m_context;
    }
    Indicator calculate();

    // ---- archived members, in archive order ----
    std::string m_name;
    Parameter m_params;
    size_t m_discard = 0;
    size_t m_result_num = 0;
    KData m_context;
    KData m_old_context;
    bool m_need_context = false;
    bool m_is_python_object = false;
    bool m_need_self_alike_compare = false;
    bool m_is_serial = false;
    bool m_need_calculate = true;
    bool m_param_changed = false;
    OPType m_optype = LEAF;
    std::shared_ptr<IndicatorImp> m_left;
    std::shared_ptr<IndicatorImp> m_right;
    std::shared_ptr<IndicatorImp> m_three;
    std::map<std::string, std::shared_ptr<IndicatorImp>> m_ind_params;

    // Not part of the archived field list above: the buffers go after it, the id never.
    std::unique_ptr<IndicatorImpBuffer::Buffer> m_pBuffer[MAX_RESULT_NUM];
    uint64_t m_origin_id = 0;

private:
    std::shared_ptr<IndicatorImp> _cloneTree(
        std::map<const IndicatorImp*, std::shared_ptr<IndicatorImp>>& done) const;
    bool _tryIncrement(const KData& k);
};

/// A process-wide id for originId(); never 0.
uint64_t newIndicatorOriginId();

}  // namespace zel
