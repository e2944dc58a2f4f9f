#pragma once
// clickhouse-client as the baseline of the benchmarks: Native-format selects into memory and
// inserts from memory through a pipe, against the server the benchmark measures.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel::bench {

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

struct Endpoint {
    std::string host;
    uint16_t port;
    std::string cli;

    std::string cliCommand(const std::string& query) const {
        return cli + " --host " + shellQuote(host) + " --port " + std::to_string(port) + " --query " +
               shellQuote(query);
    }
};

// Reads all of clickhouse-client's Native output into memory.
inline std::string cliSelect(const Endpoint& ep, const std::string& query) {
    FILE* p = ::popen(ep.cliCommand(query + " FORMAT Native").c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run clickhouse-client");
    std::string out;
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    if (::pclose(p) != 0)
        throw std::runtime_error("clickhouse-client select failed");
    return out;
}

inline void cliInsert(const Endpoint& ep, const std::string& table, const std::string& native) {
    FILE* p = ::popen(ep.cliCommand("INSERT INTO " + table + " FORMAT Native").c_str(), "w");
    if (!p)
        throw std::runtime_error("cannot run clickhouse-client");
    std::fwrite(native.data(), 1, native.size(), p);
    if (::pclose(p) != 0)
        throw std::runtime_error("clickhouse-client insert failed");
}

}  // namespace zel::bench
