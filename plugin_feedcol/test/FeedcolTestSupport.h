#pragma once
// What the feedcol tests share: the real libfeedcol.so and libtabulon.so through the host's
// loader, a plain connection to the local server, and small readers of what is stored.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clickhouse_native/columns.h"
#include "testing/TestSchema.h"
#include "testing/ZelDataFixture.h"
#include "testing/TestEnv.h"
#include "zelmar/driver/KDataDriver.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/ImportKDataToClickHousePluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"

namespace zel::feedcol_test {

/// A loaded feedcol, unconfigured.
class Feedcol {
public:
    Feedcol() : m_loader(zel::testing::pluginDir()) {
        if (!m_loader.load("feedcol")) {
            throw std::runtime_error("libfeedcol.so did not load");
        }
        m_plugin = m_loader.instance<ImportKDataToClickHousePluginInterface>();
        if (!m_plugin) {
            throw std::runtime_error("feedcol is not an importer into ClickHouse");
        }
    }
    ImportKDataToClickHousePluginInterface* operator->() const { return m_plugin; }
    ImportKDataToClickHousePluginInterface& operator*() const { return *m_plugin; }
    /// setConfig against the local server.
    bool configure(const std::string& baseinfoDb = "zel_base") {
        auto ep = zel::testing::clickHouseEndpoint();
        return m_plugin->setConfig(ep.host, ep.port, "default", "", baseinfoDb);
    }

private:
    PluginLoader m_loader;
    ImportKDataToClickHousePluginInterface* m_plugin = nullptr;
};

/// tabulon's K-data driver over zel_data, for reading back what feedcol wrote.
class TabulonReader {
public:
    TabulonReader() : m_loader(zel::testing::pluginDir()) {
        if (!m_loader.load("tabulon")) {
            throw std::runtime_error("libtabulon.so did not load");
        }
        auto* plugin = m_loader.instance<DataDriverPluginInterface>();
        m_driver = plugin->getKDataDriver();
        if (!m_driver->init(tabulon_test::zelDataDriverParam())) {
            throw std::runtime_error("tabulon's K-data driver did not connect");
        }
    }
    ~TabulonReader() {
        m_driver.reset();  // its code lives in the library
    }
    KDataDriver& operator*() const { return *m_driver; }
    KDataDriver* operator->() const { return m_driver.get(); }

private:
    PluginLoader m_loader;
    std::shared_ptr<KDataDriver> m_driver;
};

/// A connection to the local server without a database of its own.
inline std::unique_ptr<ClickHouseConnect> serverConnection() {
    return std::make_unique<ClickHouseConnect>(tabulon_test::serverParam("default"));
}

inline void run(ClickHouseConnect& conn, const std::string& sql) {
    conn.execute(clickhouse::Query(sql));
}

/// Every row of a select, each column as text (the select writes toString where needed).
inline std::vector<std::vector<std::string>> rows(ClickHouseConnect& conn, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    conn.select(
        sql,
        [&](const clickhouse::Block& block) {
            for (size_t i = 0; i < block.GetRowCount(); i++) {
                std::vector<std::string> row;
                for (size_t c = 0; c < block.GetColumnCount(); c++) {
                    auto text = block[c]->As<clickhouse::ColumnString>();
                    if (!text) {
                        throw std::runtime_error("test selects must give String columns: " + sql);
                    }
                    row.emplace_back((*text)[i]);
                }
                out.push_back(std::move(row));
            }
        },
        [&] { out.clear(); });
    return out;
}

inline uint64_t count(ClickHouseConnect& conn, const std::string& sql) {
    auto r = rows(conn, "select toString((" + sql + "))");
    return r.empty() ? 0 : std::stoull(r[0][0]);
}

}  // namespace zel::feedcol_test
