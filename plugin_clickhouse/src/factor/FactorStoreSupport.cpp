#include "plugin_clickhouse/src/factor/FactorStoreSupport.h"

#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "utilities/AsciiCase.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel::factorstore {

std::string exceptionText(const char* what) {
    return what ? std::string(what) : std::string("Unknown error!");
}

std::string wideTableName(const KQuery::KType& ktype) {
    return toAsciiLower(fmt::format("factor_{}", ktype));
}

std::vector<std::string> wideTableColumns(ClickHouseConnect& conn, const std::string& table) {
    std::vector<std::string> columns;
    conn.select(
        fmt::format("SELECT name FROM system.columns WHERE database='zel_data' AND table='{}'", escapeChString(table)),
        [&](const clickhouse::Block& b) {
            for (size_t i = 0; i < b.GetRowCount(); i++) {
                columns.emplace_back(column<clickhouse::ColumnString>(b, 0)->At(i));
            }
        },
        [&] { columns.clear(); });
    return columns;
}

bool isKeyColumn(const std::string& name) {
    return name == "market" || name == "code" || name == "date";
}

namespace {

bool tableExists(ClickHouseConnect& conn, const std::string& table) {
    return selectExists(conn,
                        fmt::format("SELECT 1 FROM system.tables WHERE database = currentDatabase() AND name = '{}'",
                                    escapeChString(table)));
}

}  // namespace

void restoreSwappedAway(ClickHouseConnect& conn, const std::string& table) {
    if (tableExists(conn, table) || !tableExists(conn, table + "_old")) {
        return;
    }
    conn.execute(clickhouse::Query(fmt::format("RENAME TABLE {}_old TO {}", table, table)));
    ZEL_WARN("Factor table {} was missing after an unfinished swap: restored it from {}_old", table, table);
}

std::string deactivateSql(const std::string& name, const KQuery::KType& ktype) {
    return fmt::format("ALTER TABLE factor_meta UPDATE is_active=0 where name='{}' and ktype='{}'",
                       escapeChString(name), escapeChString(ktype));
}

std::string insertDefinitionSql(const Factor& factor, const std::string& formulaText, const std::string& createAt,
                                int64_t startSeconds) {
    return fmt::format(
        "INSERT INTO factor_meta (name,ktype,brief,details,create_at,update_at,need_persist,recover_type,"
        "is_active, formula, start_date, block) VALUES ('{}', '{}', '{}', '{}', {}, now(), {}, {}, 1, '{}', {}, "
        "'{}')",
        escapeChString(factor.name()), escapeChString(factor.ktype()), escapeChString(factor.brief()),
        escapeChString(factor.details()), createAt, factor.needSaveValue() ? 1 : 0, int(factor.recoverType()),
        escapeChString(formulaText), startSeconds, escapeChString(toArchiveText(factor.block())));
}

}  // namespace zel::factorstore
