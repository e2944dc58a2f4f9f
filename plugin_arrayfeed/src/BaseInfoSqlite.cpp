/*
 * Opens the SQLite base-information file and adds market and stock-type rows to it. Each function
 * catches every exception and turns it into an error log with a null or false result. Each insert
 * first looks for an existing row and returns true without writing when one is found, so a
 * repeated call leaves one row.
 */
#include "plugin_arrayfeed/src/BaseInfoSqlite.h"

#include <exception>

#include <fmt/core.h>

#include "utilities/Parameter.h"
#include "utilities/db_connect/DBConnectBase.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel::arrayfeed {

std::shared_ptr<SQLiteConnect> openBaseInfo(const std::string& path) {
    std::shared_ptr<SQLiteConnect> conn;
    // ZEL_CHECK throws when the ping fails, so an unreachable file lands in the same catch as a
    // failed constructor. Both catches reset the pointer, so the caller only ever gets a pinged
    // connection or null.
    try {
        Parameter param;
        param.set<std::string>("db", path);
        conn = std::make_shared<SQLiteConnect>(param);
        ZEL_CHECK(conn && conn->ping(), "Failed to open baseinfo db: {}", path);
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to open baseinfo db {}! {}", path, e.what());
        conn.reset();
    } catch (...) {
        ZEL_ERROR("Failed to open baseinfo db {}! Unknown error!", path);
        conn.reset();
    }
    return conn;
}

bool insertMarket(SQLiteConnect& conn, const std::string& market, const std::string& name,
                  const std::string& description, const std::string& code, uint64_t openTime1, uint64_t closeTime1,
                  uint64_t openTime2, uint64_t closeTime2) {
    try {
        // The market goes into the SQL text, not a bound parameter, so each single quote is
        // doubled to stay inside the literal: O'K becomes O''K.
        std::string literal;
        for (char c : market) {
            literal += c;
            if (c == '\'') {
                literal += '\'';
            }
        }
        // Any nonzero marketid means the market is there. Zero, the fallback passed to
        // queryNumber, counts as absent.
        const unsigned long existing = conn.queryNumber<unsigned long>(
            fmt::format("select `marketid` from `market` where `market`='{}'", literal), 0);
        if (existing != 0) {
            ZEL_INFO("Market {} already exists (marketid={}), skip.", market, existing);
            return true;
        }
        // The new id is the largest marketid plus one, and coalesce makes it 1 on an empty table.
        // For example, ids 1, 2 and 5 give 6.
        const unsigned long id =
            conn.queryNumber<unsigned long>("select coalesce(max(`marketid`),0)+1 from `market`", 0);
        auto st = conn.getStatement(
            "insert into `market` "
            "(`marketid`,`market`,`name`,`description`,`code`,`lastDate`,`openTime1`,`closeTime1`,`openTime2`,"
            "`closeTime2`) values (?,?,?,?,?,?,?,?,?,?)");
        // Binding runs from index 0 in the order of the column list above. Lastdate gets the same
        // fixed value for every new market.
        st->bind(0, id);
        st->bind(1, market);
        st->bind(2, name);
        st->bind(3, description);
        st->bind(4, code);
        st->bind(5, 19901219);
        st->bind(6, openTime1);
        st->bind(7, closeTime1);
        st->bind(8, openTime2);
        st->bind(9, closeTime2);
        st->exec();
        ZEL_INFO("Added market {} (marketid={}, index_code={}). Please restart zelmar.", market, id, code);
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to add market {}! {}", market, e.what());
    } catch (...) {
        ZEL_ERROR("Failed to add market {}! Unknown error!", market);
    }
    return false;
}

bool insertStockType(SQLiteConnect& conn, uint32_t type, const std::string& description, uint32_t precision,
                     double tick, double tickValue, double minTradeNumber, double maxTradeNumber) {
    try {
        // Existence is judged by the id column alone. The type is bound to both id and type below,
        // so rows this function adds have equal id and type.
        const unsigned long count =
            conn.queryNumber<unsigned long>(fmt::format("select count(*) from `stocktypeinfo` where `id`={}", type), 0);
        if (count != 0) {
            ZEL_INFO("StockType {} already exists, skip.", type);
            return true;
        }
        auto st = conn.getStatement(
            "insert into `stocktypeinfo` "
            "(`id`,`type`,`precision`,`tick`,`tickValue`,`minTradeNumber`,`maxTradeNumber`,`description`) values "
            "(?,?,?,?,?,?,?,?)");
        st->bind(0, type);
        st->bind(1, type);
        st->bind(2, precision);
        st->bind(3, tick);
        st->bind(4, tickValue);
        st->bind(5, minTradeNumber);
        st->bind(6, maxTradeNumber);
        st->bind(7, description);
        // exec throwing here is caught below and gives false, with nothing added.
        st->exec();
        ZEL_INFO("Added stocktype id=type={} ({}). Please restart zelmar_init().", type, description);
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed to add stocktype {}! {}", type, e.what());
    } catch (...) {
        ZEL_ERROR("Failed to add stocktype {}! Unknown error!", type);
    }
    return false;
}

}  // namespace zel::arrayfeed
