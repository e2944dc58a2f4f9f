#include "common_clickhouse/ClickHouseConnect.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common_clickhouse/SqlDialect.h"

namespace zel {

namespace {

template <typename T>
T getOr(const Parameter& param, const std::string& key, const T& fallback) {
    if (!param.have(key)) {
        return fallback;
    }
    try {
        return param.get<T>(key);
    } catch (const std::exception&) {
        // A value of another type counts as not given.
        return fallback;
    }
}

}  // namespace

clickhouse::ClientOptions ClickHouseConnect::makeOptions(const Parameter& param) {
    clickhouse::ClientOptions o;
    o.SetHost(getOr<std::string>(param, "host", "localhost"))
        .SetPort(static_cast<uint16_t>(getOr<int>(param, "port", 9000)))
        .SetUser(getOr<std::string>(param, "usr", "default"))
        .SetPassword(getOr<std::string>(param, "pwd", ""))
        .SetDefaultDatabase(getOr<std::string>(param, "db", "zel_base"))
        .SetConnectionRecvTimeout(std::chrono::milliseconds(getOr<int>(param, "recv_timeout", 0)))
        .SetConnectionSendTimeout(std::chrono::milliseconds(getOr<int>(param, "send_timeout", 0)))
        .SetRethrowException(true)
        .SetSendRetries(2)
        .TcpKeepAlive(true);
    return o;
}

ClickHouseConnect::ClickHouseConnect(const Parameter& param, Retry retry)
    : m_options(makeOptions(param)), m_retry(retry), m_client(std::make_unique<clickhouse::Client>(m_options)) {}

ClickHouseConnect::~ClickHouseConnect() = default;

bool ClickHouseConnect::reconnect() noexcept {
    try {
        m_client = std::make_unique<clickhouse::Client>(m_options);
        return true;
    } catch (...) {
        return false;
    }
}

template <typename Op>
void ClickHouseConnect::retryOnce(Op&& op, const RestartCallback& beforeRetry) {
    if (m_retry == Retry::Never) {
        op();
        return;
    }
    try {
        op();
        return;
    } catch (...) {
        if (!reconnect()) {
            throw;
        }
    }
    if (beforeRetry) {
        beforeRetry();
    }
    op();
}

void ClickHouseConnect::select(const std::string& sql, const SelectCallback& callback,
                               const RestartCallback& onRestart) {
    retryOnce(
        [&] {
            // Only the type rewrites can touch a SELECT; anything that does not adapt to one
            // plain statement goes to the server as written and fails there.
            auto steps = SqlDialect(m_client->GetServerInfo())
                             .adapt(sql, [](const std::string&, const std::string&, const std::string&) -> bool {
                                 throw std::logic_error("select() runs SELECT statements only");
                             });
            const std::string& text = steps.size() == 1 && !steps[0].waitForMutations ? steps[0].sql : sql;
            SelectCallback attempt = callback;  // each attempt starts from a fresh copy
            m_client->Select(clickhouse::Query(text), attempt);
        },
        onRestart);
}

template <typename Op>
void ClickHouseConnect::sendRowsOnce(const std::string& what, Op&& op) {
    try {
        op();
    } catch (const clickhouse::ServerException&) {
        throw;  // the server's answer came: it refused
    } catch (const clickhouse::ValidationError&) {
        throw;  // refused here before anything went out
    } catch (const std::exception& e) {
        throw InsertOutcomeUnknown(fmt::format(
            "The connection failed after {} went out, which the server may have stored: {}", what, e.what()));
    }
}

void ClickHouseConnect::execute(const clickhouse::Query& query) {
    auto run = [&] { SqlDialect(m_client->GetServerInfo()).execute(*m_client, query); };
    if (clickhouse::FirstKeyword(query.GetText()) != "INSERT") {
        retryOnce(run);
        return;
    }
    // The statement carries its rows: a connection that broke while idle is found and rebuilt
    // by the ping, before anything of it goes out.
    if (m_retry == Retry::Once) {
        retryOnce([&] { m_client->Ping(); });
    }
    sendRowsOnce(fmt::format("the statement ({})", query.GetText().substr(0, 120)), run);
}

void ClickHouseConnect::insert(const std::string& table, const clickhouse::Block& block) {
    const clickhouse::Query statement(clickhouse::Client::InsertStatement(table, block));
    // Until the server has asked for the rows, none went out: as any operation.
    retryOnce([&] { m_client->BeginInsert(statement); });
    sendRowsOnce(fmt::format("an insert of {} rows into {}", block.GetRowCount(), table), [&] {
        try {
            m_client->SendInsertBlock(block);
        } catch (const clickhouse::ValidationError&) {
            // Refused before any of it went out: an end without rows leaves the table as it was.
            m_client->EndInsert();
            throw;
        }
        m_client->EndInsert();
    });
}

std::vector<std::string> ClickHouseConnect::splitScript(const std::string& script) {
    std::vector<std::string> out;
    size_t begin = 0;
    for (;;) {
        size_t end = script.find(';', begin);
        std::string part = script.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        size_t first = part.find_first_not_of(' ');
        if (first == std::string::npos) {
            part.clear();
        } else {
            part = part.substr(first, part.find_last_not_of(' ') - first + 1);
        }
        while (!part.empty() && part.back() == '\r') part.pop_back();
        while (!part.empty() && part.back() == '\n') part.pop_back();
        if (!part.empty()) {
            out.push_back(std::move(part));
        }
        if (end == std::string::npos) {
            return out;
        }
        begin = end + 1;
    }
}

void ClickHouseConnect::executeScript(const std::string& script) {
    for (const std::string& statement : splitScript(script)) {
        execute(clickhouse::Query(statement));
    }
}

}  // namespace zel
