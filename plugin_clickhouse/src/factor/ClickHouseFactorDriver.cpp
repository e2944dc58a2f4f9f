#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <cctype>
#include <thread>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <fmt/format.h>

#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_clickhouse/src/factor/ReservedWords.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/imp/IPriceList.h"

namespace zel {

namespace {

// No statement is empty between two ";": the script splitter would send it, and the server
// refuses an empty query.
const char* kSchemaScript =
    "CREATE TABLE IF NOT EXISTS factor_meta (name String, ktype LowCardinality(String), brief String, details "
    "String, create_at DateTime, update_at DateTime, need_persist UInt8, recover_type UInt8, is_active UInt8, "
    "formula String, start_date DateTime, block String) ENGINE = ReplacingMergeTree(update_at) PRIMARY KEY (name, "
    "ktype) ORDER BY (name, ktype);"
    "CREATE TABLE IF NOT EXISTS factor_day (market LowCardinality(String), code String, date DateTime) ENGINE = "
    "MergeTree PRIMARY KEY (market, code, date) ORDER BY (market, code, date) PARTITION BY market SETTINGS "
    "index_granularity = 2048;"
    "CREATE TABLE IF NOT EXISTS factor_set (name String, ktype LowCardinality(String), factor_name String, "
    "factor_seq UInt32, update_at DateTime) ENGINE = MergeTree PRIMARY KEY (name, ktype) ORDER BY (name, ktype)";

const char* kWideTable =
    "CREATE TABLE IF NOT EXISTS {} (market LowCardinality(String), code String, date DateTime) ENGINE = MergeTree "
    "PRIMARY KEY (market, code, date) ORDER BY (market, code, date) PARTITION BY {} SETTINGS index_granularity = "
    "8192";

std::string exceptionText(const char* what) {
    return what ? std::string(what) : std::string("Unknown error!");
}

// Lookups by a caller's name upper-case it: stored names are upper case.
std::string upperName(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::string deactivateSql(const std::string& name, const KQuery::KType& ktype) {
    return fmt::format("ALTER TABLE factor_meta UPDATE is_active=0 where name='{}' and ktype='{}'",
                       escapeChString(name), escapeChString(ktype));
}

Datetime fromSeconds(uint64_t seconds) {
    return Datetime::fromTimestampUTC(static_cast<int64_t>(seconds) * 1000000);
}

// Boost's archive tokens follow the stream's locale: a grouping locale would break the texts.
template <typename T>
std::string toArchiveText(const T& value) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    {
        boost::archive::text_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    }
    return os.str();
}

template <typename T>
void fromArchiveText(const std::string& text, T& value) {
    std::istringstream is(text);
    is.imbue(std::locale::classic());
    boost::archive::text_iarchive ia(is);
    ia >> boost::serialization::make_nvp("value", value);
}

Indicator loadFormula(const std::string& text) {
    Indicator formula(std::make_shared<IndicatorImp>());
    fromArchiveText(text, formula);
    return formula;
}

Block loadBlock(const std::string& text) {
    Block block;
    fromArchiveText(text, block);
    return block;
}

/// One factor_meta row as the readers select it; the columns from brief on start at first.
struct MetaRow {
    std::string name;
    std::string ktype;
    std::string brief;
    std::string details;
    uint64_t createAt = 0;
    uint64_t updateAt = 0;
    bool needPersist = false;
    KQuery::RecoverType recoverType = KQuery::NO_RECOVER;
    std::string formula;
    uint64_t startDate = 0;
    std::string block;
};

MetaRow metaRow(const clickhouse::Block& b, size_t first, size_t i) {
    using namespace clickhouse;
    auto text = [&](size_t k) { return std::string((*column<ColumnString>(b, k))[i]); };
    auto seconds = [&](size_t k) { return column<ColumnUInt64>(b, k)->At(i); };
    MetaRow row;
    if (first == 2) {
        row.name = text(0);
        row.ktype = text(1);
    }
    row.brief = text(first);
    row.details = text(first + 1);
    row.createAt = seconds(first + 2);
    row.updateAt = seconds(first + 3);
    row.needPersist = column<ColumnUInt8>(b, first + 4)->At(i) != 0;
    row.recoverType = static_cast<KQuery::RecoverType>(column<ColumnUInt8>(b, first + 5)->At(i));
    row.formula = text(first + 6);
    row.startDate = seconds(first + 7);
    row.block = text(first + 8);
    return row;
}

}  // namespace

size_t ClickHouseFactorDriver::poolSizeLimit(size_t hardwareThreads) {
    return std::min<size_t>(hardwareThreads, 20);
}

ClickHouseFactorDriver::ClickHouseFactorDriver()
    : ClickHouseFactorDriver(poolSizeLimit(std::thread::hardware_concurrency())) {}

ClickHouseFactorDriver::ClickHouseFactorDriver(size_t maxPoolSize) {
    Parameter host = StockManager::instance().getKDataDriverParameter();
    const Parameter param = chConnectParam(host, {"zel_data", ChPortText::Int32});
    m_pool = std::make_unique<ResourcePool<ClickHouseConnect>>(param, maxPoolSize, 100);
    ZEL_CHECK(m_pool, "Failed malloc ConnectPool!");
    chLogAnyFailure([&] { m_pool->getWaitFor(0)->executeScript(kSchemaScript); }, exceptionText);
}

#define ZEL_FACTOR_STORE_NOT_BUILT() ZEL_WARN("The factor store is not built: {} does nothing.", __FUNCTION__)

ClickHouseFactorDriver::~ClickHouseFactorDriver() = default;

bool ClickHouseFactorDriver::isValidName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) {
        return false;
    }
    for (unsigned char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return g_reserved_words.find(name) == g_reserved_words.end();
}

bool ClickHouseFactorDriver::isSpecialIndicator(const Indicator& formula) {
    const auto& imp = formula.getImp();
    return !imp || std::dynamic_pointer_cast<IPriceList>(imp) != nullptr;
}

std::string ClickHouseFactorDriver::_getFactorTableName(const KQuery::KType& ktype) {
    ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype! {}", ktype);
    std::string name = fmt::format("factor_{}", ktype);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ktype == KQuery::DAY) {
        return name;
    }
    const int64_t seconds = KQuery::getKTypeInSeconds(ktype);
    const int64_t day = KQuery::getKTypeInSeconds(KQuery::DAY);
    if (seconds != day) {
        const char* partition = seconds > day ? "market" : "(market, toYear(date))";
        m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format(fmt::runtime(kWideTable), name, partition)));
    }
    return name;
}

bool ClickHouseFactorDriver::_columnExists(const std::string& table, const std::string& column) {
    bool found = false;
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT 1 FROM system.columns WHERE database='zel_data' AND table='{}' AND name='{}' "
                            "LIMIT 1",
                            escapeChString(table), escapeChString(column)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() > 0) {
                        found = true;
                    }
                });
        },
        exceptionText);
    return found;
}

bool ClickHouseFactorDriver::hasFactor(const std::string& name, const KQuery::KType& ktype) {
    bool result = false;
    chLogAnyFailure(
        [&] {
            // max, not anyLast: an inactive older version must not hide the active one.
            m_pool->getWaitFor(0)->select(
                fmt::format("SELECT max(is_active) FROM factor_meta WHERE name='{}' AND ktype='{}'",
                            escapeChString(upperName(name)), escapeChString(ktype)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() > 0) {
                        result = column<clickhouse::ColumnUInt8>(b, 0)->At(0) == 1;
                    }
                });
        },
        exceptionText);
    return result;
}

Factor ClickHouseFactorDriver::getFactor(const std::string& name, const KQuery::KType& ktype) {
    Factor result;
    chLogAnyFailure(
        [&] {
            const std::string upper = upperName(name);
            std::string formula_str;
            std::string block_str;
            m_pool->getWaitFor(0)->select(
                fmt::format("select anyLast(brief), anyLast(details), toUInt64(anyLast(create_at)), "
                            "toUInt64(anyLast(update_at)), anyLast(need_persist), anyLast(recover_type), "
                            "anyLast(formula), toUInt64(anyLast(start_date)), anyLast(block) from factor_meta where "
                            "name='{}' and ktype='{}' and is_active=1",
                            escapeChString(upper), escapeChString(ktype)),
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount() == 0) {
                        return;
                    }
                    const MetaRow row = metaRow(b, 0, 0);
                    result.brief(row.brief);
                    result.details(row.details);
                    result.createAt(fromSeconds(row.createAt));
                    result.updateAt(fromSeconds(row.updateAt));
                    result.needSaveValue(row.needPersist);
                    result.recoverType(row.recoverType);
                    formula_str = row.formula;
                    const Datetime start = fromSeconds(row.startDate);
                    result.startDate(start.isNull() ? Datetime::min() : start);
                    block_str = row.block;
                });
            ZEL_CHECK(!formula_str.empty(), "Can't find factor: {} {}", name, ktype);
            result.formula(loadFormula(formula_str));
            result.block(loadBlock(block_str));
            result.name(upper);
            result.ktype(ktype);
        },
        exceptionText);
    return result;
}

std::vector<Factor> ClickHouseFactorDriver::getAllFactors() {
    std::vector<Factor> result;
    std::vector<MetaRow> rows;
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->select(
                "select anyLast(name), CAST(anyLast(ktype) As String), anyLast(brief), anyLast(details), "
                "toUInt64(anyLast(create_at)), toUInt64(anyLast(update_at)), anyLast(need_persist), "
                "anyLast(recover_type), anyLast(formula), toUInt64(anyLast(start_date)), anyLast(block) from "
                "factor_meta where is_active=1 group by name, ktype",
                [&](const clickhouse::Block& b) {
                    for (size_t i = 0; i < b.GetRowCount(); i++) {
                        rows.push_back(metaRow(b, 2, i));
                    }
                },
                [&] { rows.clear(); });
            for (const MetaRow& row : rows) {
                if (row.formula.empty()) {
                    ZEL_WARN("Empty formula for factor {}", row.name);
                    continue;
                }
                Indicator formula = loadFormula(row.formula);
                Block block = row.block.empty() ? Block() : loadBlock(row.block);
                Factor factor(row.name, formula, row.ktype, row.brief, row.details, row.needPersist,
                              fromSeconds(row.startDate), block, row.recoverType);
                factor.createAt(fromSeconds(row.createAt));
                factor.updateAt(fromSeconds(row.updateAt));
                result.push_back(std::move(factor));
            }
        },
        [](const char* what) { return fmt::format("getAllFactors failed: {}", exceptionText(what)); });
    return result;
}

FactorSet ClickHouseFactorDriver::getFactorSet(const std::string&, const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
    return FactorSet();
}

std::vector<FactorSet> ClickHouseFactorDriver::getAllFactorSets() {
    ZEL_FACTOR_STORE_NOT_BUILT();
    return {};
}

void ClickHouseFactorDriver::removeFactor(const std::string& name, const KQuery::KType& ktype) {
    chLogAnyFailure(
        [&] {
            const std::string upper = upperName(name);
            m_pool->getWaitFor(0)->execute(clickhouse::Query(deactivateSql(upper, ktype)));
            const std::string table = _getFactorTableName(ktype);
            if (isValidName(upper)) {
                m_pool->getWaitFor(0)->execute(
                    clickhouse::Query(fmt::format("ALTER TABLE {} DROP COLUMN IF EXISTS {};", table, upper)));
            }
        },
        exceptionText);
}

void ClickHouseFactorDriver::_updateFactorBlock(const Factor& factor) {
    chLogAnyFailure(
        [&] {
            m_pool->getWaitFor(0)->execute(clickhouse::Query(deactivateSql(factor.name(), factor.ktype())));
            const std::string block_str = toArchiveText(factor.block());
            const std::string formula_str = toArchiveText(factor.formula());
            m_pool->getWaitFor(0)->execute(clickhouse::Query(fmt::format(
                "INSERT INTO factor_meta (name,ktype,brief,details,create_at,update_at,need_persist,recover_type,"
                "is_active, formula, start_date, block) VALUES ('{}', '{}', '{}', '{}', now(), now(), {}, {}, 1, "
                "'{}', {}, '{}')",
                escapeChString(factor.name()), escapeChString(factor.ktype()), escapeChString(factor.brief()),
                escapeChString(factor.details()), factor.needSaveValue() ? 1 : 0, int(factor.recoverType()),
                escapeChString(formula_str), factor.startDate().timestampUTC() / 1000000, escapeChString(block_str))));
            ZEL_INFO("Updated block for factor '{}' ({})", factor.name(), factor.ktype());
        },
        [](const char* what) { return fmt::format("_updateFactorBlock failed: {}", exceptionText(what)); });
}

void ClickHouseFactorDriver::removeFactorSet(const std::string&, const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
}

void ClickHouseFactorDriver::updateAllFactorsValues(const KQuery::KType&) {
    ZEL_FACTOR_STORE_NOT_BUILT();
}

}  // namespace zel
