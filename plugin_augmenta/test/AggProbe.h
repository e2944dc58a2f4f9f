#pragma once
// A small aggregation for the framework tests: it writes the sum of each
// group's valid reference values and records what every sub_calculate call
// received.

#include <cmath>
#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorAggImp.h"

namespace zel::testing {

class AggProbe : public IndicatorAggImp {
public:
    struct Call {
        std::vector<DateGroup> groups;
        size_t start;
        size_t result_index;
    };

    AggProbe() : IndicatorAggImp("AGG_PROBE") {}
    explicit AggProbe(const Indicator& ref) : IndicatorAggImp("AGG_PROBE", ref) {}

    std::shared_ptr<IndicatorImp> _clone() override {
        auto p = std::make_shared<AggProbe>();
        p->m_ref_ind = m_ref_ind.clone();
        p->m_shrink = m_shrink;
        return p;
    }

    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override {
        if (m_record) {
            m_calls.push_back({groups, start, result_index});
        }
        const double* src = ref.getImp()->data(result_index);
        double* dst = data(result_index);
        for (size_t g = start; g < groups.size(); ++g) {
            if (groups[g].count == 0) {
                continue;
            }
            double sum = 0.0;
            size_t k = 0;
            for (size_t i = groups[g].first; i <= groups[g].last; ++i) {
                if (!std::isnan(src[i])) {
                    sum += src[i];
                    ++k;
                }
            }
            if (k > 0) {
                dst[g] = sum;
            }
        }
        // Leaves the result one shorter, so that only the realignment restores its
        // length.
        if (m_shrink && !m_pBuffer[result_index]->values().empty()) {
            auto& v = m_pBuffer[result_index]->values();
            v.erase(v.begin());
        }
    }

    std::vector<Call> m_calls;
    bool m_record = true;
    bool m_shrink = false;
};

}  // namespace zel::testing
