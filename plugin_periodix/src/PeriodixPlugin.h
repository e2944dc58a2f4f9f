#pragma once
// The object through which the host uses periodix: the extra-K-type operations, forwarded to the
// process-wide registry, and the K-data implementations it hands out, cached or not.

#include <atomic>

#include "zelmar/plugin/PeriodixPluginInterface.h"

namespace zel {

class PeriodixPlugin : public PeriodixPluginInterface {
public:
    /// The cache starts on only where the machine reports at least 2^34 bytes of memory.
    PeriodixPlugin();
    ~PeriodixPlugin() override;

    std::string info() const override;
    void registerKTypeExtra(const std::string& ktype, const std::string& basetype, int n,
                            const std::function<Datetime(const Datetime&)>& getPhaseEnd) override;
    void releaseKExtra() override;
    bool isExtraKType(const std::string& ktype) override;
    std::vector<std::string> getExtraKTypeList() override;
    int getKTypeExtraMinutes(const std::string& ktype) override;
    KRecordList getExtraKRecordList(const Stock& stock, const KQuery& query) override;
    size_t getStockExtraCount(const Stock& stock, const std::string& ktype) override;
    bool getStockExtraIndexRange(const Stock& stock, const KQuery& query, size_t& start, size_t& end) override;
    /// Cached while the cache is on, the stock does not preload the K type and the process is
    /// not an IPC client; otherwise a new implementation each time.
    std::shared_ptr<KDataImp> getKDataImp(const Stock& stock, const KQuery& query) override;
    /// False for DAY and longer; otherwise the preload parameter "lazy_preload" when it holds a
    /// bool, else false.
    bool canLazyLoad(const std::string& ktype) override;
    /// Switching off stops the use of the cache without emptying it.
    void enableKDataCache(bool enable) override;
    void clearKDataCache() override;

private:
    // Host threads switch and read it without a lock.
    std::atomic<bool> m_enable_cache;
};

}  // namespace zel
