// A small plug-in for the loader tests: implements one interface and logs its life through
// the host's logger, so a test sees both the shared logger and the order of delete and close.

#include "zelmar/Log.h"
#include "zelmar/plugin/PeriodixPluginInterface.h"

namespace {

// Holds at most one extra K type together with its minute count; the type queries compare against
// that name, and the K-data calls forward to the Stock's own methods.
class TestPlugin : public zel::PeriodixPluginInterface {
public:
    TestPlugin() {
        ZEL_INFO("test plugin created");
    }
    ~TestPlugin() override {
        ZEL_INFO("test plugin destroyed");
    }

    std::string info() const override {
        return R"({"name":"zeltestplugin","version":"1.0"})";
    }

    // Stores only the type name and the minute count; the second string and the function are
    // ignored, and a later call replaces the earlier one.
    void registerKTypeExtra(const std::string& ktype, const std::string&, int n,
                            const std::function<zel::Datetime(const zel::Datetime&)>&) override {
        m_ktype = ktype;
        m_minutes = n;
    }
    // Only the name is cleared; m_minutes stays, but getKTypeExtraMinutes returns 0 because
    // isExtraKType is now false.
    void releaseKExtra() override {
        m_ktype.clear();
    }
    bool isExtraKType(const std::string& ktype) override {
        // An empty stored name means nothing is registered, so even an empty query string does not
        // match.
        return !m_ktype.empty() && ktype == m_ktype;
    }
    std::vector<std::string> getExtraKTypeList() override {
        return m_ktype.empty() ? std::vector<std::string>() : std::vector<std::string>{m_ktype};
    }
    int getKTypeExtraMinutes(const std::string& ktype) override {
        return isExtraKType(ktype) ? m_minutes : 0;
    }
    zel::KRecordList getExtraKRecordList(const zel::Stock& stock, const zel::KQuery& query) override {
        return stock.getKRecordList(query);
    }
    size_t getStockExtraCount(const zel::Stock& stock, const std::string& ktype) override {
        return stock.getCount(ktype);
    }
    bool getStockExtraIndexRange(const zel::Stock& stock, const zel::KQuery& query, size_t& start,
                                 size_t& end) override {
        return stock.getIndexRange(query, start, end);
    }
    std::shared_ptr<zel::KDataImp> getKDataImp(const zel::Stock& stock, const zel::KQuery& query) override {
        return std::make_shared<zel::KDataPrivatedBufferImp>(stock, query);
    }
    bool canLazyLoad(const std::string&) override {
        return false;
    }
    void enableKDataCache(bool) override {}
    void clearKDataCache() override {}

private:
    std::string m_ktype;
    int m_minutes = 0;
};

}  // namespace

// Construction errors are logged when they derive from std::exception and swallowed otherwise; in
// both cases nullptr is returned, so no exception crosses the C entry point.
extern "C" zel::PluginBase* createPlugin() {
    try {
        return new TestPlugin();
    } catch (const std::exception& e) {
        ZEL_ERROR("{}", e.what());
    } catch (...) {
    }
    return nullptr;
}
