/*
 * Shared steps of FIXED_START_DATE and FIXED_START_INDEX: prepare sets the discard and picks the K
 * data to recompute on, and takeAligned installs the recomputed series on the input's dates.
 */
#include "plugin_augmenta/src/imp/FixedStart.h"

#include "zelmar/indicator/HostIndicators.h"

namespace zel::fixed_start {

KData prepare(IndicatorImp& self, const Indicator& input) {
    const auto& imp = input.getImp();
    if (!imp || !imp->m_pBuffer[0]) {
        self.m_discard = 0;
        return KData();
    }
    const size_t n = imp->m_pBuffer[0]->size();
    self.m_discard = imp->discard();
    // An input that is fully discarded yields discard n and writes nothing.
    if (imp->discard() >= n) {
        self.m_discard = n;
        return KData();
    }
    KData k = self.m_context;
    if (k == KData()) {
        k = input.getContext();
    }
    // Without records the input's values are copied as they are.
    if (k.empty()) {
        for (size_t i = 0; i < n; ++i) {
            self._set((*imp->m_pBuffer[0])[i], i);
        }
        return KData();
    }
    return k;
}

void takeAligned(IndicatorImp& self, const Indicator& input, const Indicator& recomputed) {
    const DatetimeList dates = input.getImp()->getDatetimeList();
    const Indicator aligned = ALIGN(dates, true)(recomputed);
    self.swap(aligned.getImp().get(), 0, 0);
    self.updateDiscard(true);
}

}  // namespace zel::fixed_start
