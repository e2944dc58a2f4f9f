#include "plugin_clickhouse/src/factor/WideTableClaim.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "clickhouse_native/exceptions.h"
#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel::factorstore {

namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Field 22 of /proc/<pid>/stat, the process's start in clock ticks since boot: with the pid it
// tells a process from a later one that got the same pid.
std::string startTicks(const std::string& pid) {
    const std::string stat = firstLine("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; i++) {
        if (i == 22) {
            return field;
        }
    }
    return {};
}

// The server's code for a CREATE of a name that exists.
constexpr int32_t kTableAlreadyExists = 57;

// Whether the process pid of this process space, started at ticks, still runs, as far as this
// process can know: a pid that no process has is gone, and so is one whose /proc entry tells
// another start (a later process got the pid). A process it cannot look into (another user's
// behind /proc mounted with hidepid) is not known to be gone.
enum class Presence { Gone, Running, Unknown };

Presence presenceOf(const std::string& pid, const std::string& ticks) {
    int number = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
    if (error != std::errc() || end != pid.data() + pid.size() || number <= 0) {
        return Presence::Unknown;
    }
    // kill with no signal tells "no such process" (ESRCH) from one this process may not signal;
    // a missing /proc entry cannot, since hidepid hides other users' processes that way.
    if (kill(number, 0) != 0 && errno == ESRCH) {
        return Presence::Gone;
    }
    const std::string started = startTicks(pid);
    if (started.empty()) {
        return Presence::Unknown;
    }
    return started == ticks ? Presence::Running : Presence::Gone;
}

// Only these bytes go into an owner text, which is written inside an SQL string literal.
std::string plain(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.') {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// A pid means one process only within one pid namespace of one boot: both are part of the
// identity, so that a claim of a process in another container or on another host is never
// judged by this machine's process list.
std::string processSpace() {
    char link[256] = {};
    const ssize_t n = readlink("/proc/self/ns/pid", link, sizeof(link) - 1);
    return plain(firstLine("/proc/sys/kernel/random/boot_id")) + "/" +
           plain(std::string(link, n > 0 ? static_cast<size_t>(n) : 0));
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// system.columns gives a DEFAULT as its SQL text: the string literal in quotes.
std::string unquoted(const std::string& expression) {
    if (expression.size() >= 2 && expression.front() == '\'' && expression.back() == '\'') {
        return expression.substr(1, expression.size() - 2);
    }
    return expression;
}

// Decimal digits without leading zeros: how generation numbers are written into table names.
bool isGenerationText(const std::string& text) {
    return !text.empty() && (text.size() == 1 || text[0] != '0') &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "factor_claim_{ktype}_": beside the K type's own tables rather than among "factor_{ktype}_*".
std::string claimPrefix(const std::string& table) {
    const std::string kFactor = "factor_";
    const std::string ktype = table.compare(0, kFactor.size(), kFactor) == 0 ? table.substr(kFactor.size()) : table;
    return fmt::format("factor_claim_{}_", ktype);
}

}  // namespace

std::string WideTableClaim::processIdentity() {
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    const std::string pid = std::to_string(getpid());
    return fmt::format("{} {} {} {}", processSpace(), pid, startTicks(pid), plain(host));
}

WideTableClaim::WideTableClaim(const Parameter& param, const std::string& table, const ClaimTimes& times)
    : WideTableClaim(param, table, times, true) {}

std::unique_ptr<WideTableClaim> WideTableClaim::tryTake(const Parameter& param, const std::string& table,
                                                        const ClaimTimes& times) {
    std::unique_ptr<WideTableClaim> claim(new WideTableClaim(param, table, times, false));
    if (claim->m_held == 0) {
        claim.reset();
    }
    return claim;
}

WideTableClaim::WideTableClaim(const Parameter& param, const std::string& table, const ClaimTimes& times, bool wait)
    : m_table(table), m_prefix(claimPrefix(table)), m_times(times), m_conn(std::make_unique<ClickHouseConnect>(param)) {
    std::random_device random;
    const std::string identity = processIdentity();
    // The token tells this claim from another one of the same process.
    const std::string token = fmt::format("{:08x}{:08x}", random(), random());
    m_owner = fmt::format("{} {}", identity, token);
    const auto start = std::chrono::steady_clock::now();
    auto pause = std::chrono::milliseconds(20);
    // Every way round the loop either ends it or pauses and checks the wait: a CREATE that keeps
    // failing, or a chain that keeps moving, never makes it spin.
    for (;;) {
        const std::map<uint64_t, std::string> chain = generations();
        Generation latest;
        if (!chain.empty()) {
            latest = {chain.rbegin()->first, chain.rbegin()->second};
        }
        if (latest.owner.empty() || holderIsGone(latest, wait)) {
            // Never a wrap to generation 0: that would make the newest generation look oldest.
            if (latest.n > std::numeric_limits<uint64_t>::max() - kGenerationsPerClaim) {
                ZEL_THROW_EXCEPTION(ClaimChainAtEnd,
                                    "The claim of {} cannot move on from table {}{}: its chain is at its last "
                                    "generations; drop the tables {}* once no writer of {} runs",
                                    m_table, m_prefix, latest.n, m_prefix, m_table);
            }
            if (create(latest.n + 1, m_owner)) {
                m_held = latest.n + 1;
                break;
            }
            // Another writer moved the chain first: it holds the claim now.
        }
        if (!wait) {
            return;
        }
        if (std::chrono::steady_clock::now() - start >= m_times.wait) {
            ZEL_THROW("Gave up waiting for the claim of {} after {} ms: it is held by {} (generation {})", m_table,
                      m_times.wait.count(), latest.owner, latest.n);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
    m_beats = std::thread([this] { beatUntilStopped(); });
}

WideTableClaim::~WideTableClaim() {
    if (m_beats.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_beatMutex);
            m_stopping = true;
        }
        m_beatStop.notify_all();
        m_beats.join();
    }
    if (m_held == 0 || m_lost) {
        return;
    }
    try {
        // A claim taken over is not given back: a give-back after the taker's swap and give-back
        // would make a generation that the chain has passed.
        if (!ownsNewest(generations()) || !create(m_held + 1, "")) {
            ZEL_ERROR("The claim of {} was taken over by another writer while this one held it", m_table);
        }
    } catch (const std::exception& e) {
        // The claim stays this writer's until its heartbeats are missed for ClaimTimes::silence.
        ZEL_ERROR("Could not give back the claim of {}: {}", m_table, e.what());
    }
}

void WideTableClaim::renameFenced(ClickHouseConnect& conn, const std::string& pairs) {
    // No heartbeat goes to the generation while it is renamed.
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_held == std::numeric_limits<uint64_t>::max()) {
        ZEL_THROW("The claim of {} cannot move on from table {}{}, its last generation: nothing renamed", m_table,
                  m_prefix, m_held);
    }
    const uint64_t next = m_held + 1;
    try {
        conn.execute(
            clickhouse::Query(fmt::format("RENAME TABLE {}{} TO {}{}, {}", m_prefix, m_held, m_prefix, next, pairs)));
    } catch (const std::exception& e) {
        const std::map<uint64_t, std::string> chain = generations();
        const auto moved = chain.find(next);
        if (moved != chain.end() && moved->second == m_owner) {
            m_held = next;
            throw;
        }
        if (!ownsNewest(chain)) {
            throwTakenOver(fmt::format(": nothing renamed ({})", e.what()));
        }
        throw;
    }
    m_held = next;
}

void WideTableClaim::checkHeld() {
    if (!isHeld()) {
        throwTakenOver("");
    }
}

bool WideTableClaim::isHeld() {
    std::lock_guard<std::mutex> lock(m_connMutex);
    m_lost = !ownsNewest(generations());
    return !m_lost;
}

bool WideTableClaim::ownsNewest(const std::map<uint64_t, std::string>& chain) const {
    return m_held != 0 && !chain.empty() && chain.rbegin()->first == m_held && chain.rbegin()->second == m_owner;
}

void WideTableClaim::throwTakenOver(const std::string& what) {
    ZEL_THROW("The claim of {} was taken over by another writer{}", m_table, what);
}

std::optional<uint64_t> WideTableClaim::generationOf(const std::string& digits) {
    if (!isGenerationText(digits)) {
        return std::nullopt;
    }
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return n;
}

std::map<uint64_t, std::string> WideTableClaim::generations() {
    // Every column of every table at the prefix, so that a table at a generation's name that is
    // not a claim is seen too: a table's columns are listed together, so a generation being
    // created shows all of its columns or none.
    std::map<std::string, std::optional<std::string>> tables;  // name -> its owner's DEFAULT
    m_conn->select(
        fmt::format("SELECT table, name, default_expression FROM system.columns WHERE database = currentDatabase() "
                    "AND substring(table, 1, {}) = '{}'",
                    m_prefix.size(), escapeChString(m_prefix)),
        [&](const clickhouse::Block& b) {
            for (size_t i = 0; i < b.GetRowCount(); i++) {
                std::optional<std::string>& owner = tables[std::string(column<clickhouse::ColumnString>(b, 0)->At(i))];
                if (column<clickhouse::ColumnString>(b, 1)->At(i) == "owner") {
                    owner = unquoted(std::string(column<clickhouse::ColumnString>(b, 2)->At(i)));
                }
            }
        },
        [&] { tables.clear(); });
    std::map<uint64_t, std::string> chain;
    for (const auto& [name, owner] : tables) {
        // Generations are named by their number without leading zeros; any other name is not one.
        const std::string suffix = name.substr(m_prefix.size());
        if (!isGenerationText(suffix)) {
            continue;
        }
        const std::optional<uint64_t> number = generationOf(suffix);
        ZEL_CHECK(number.has_value(),
                  "Table {} has a generation's name of the claim of {} beyond the last generation: drop or rename it",
                  name, m_table);
        const uint64_t n = *number;
        ZEL_CHECK(owner.has_value(),
                  "Table {} has a generation's name of the claim of {} but is not a claim (it has no column owner): "
                  "drop or rename it",
                  name, m_table);
        chain[n] = *owner;
    }
    return chain;
}

bool WideTableClaim::create(uint64_t n, const std::string& owner) {
    const std::string name = fmt::format("{}{}", m_prefix, n);
    try {
        m_conn->execute(clickhouse::Query(fmt::format(
            "CREATE TABLE {} (owner String DEFAULT '{}', beat UInt8) ENGINE = Memory", name, escapeChString(owner))));
    } catch (const std::exception& e) {
        const auto* server = dynamic_cast<const clickhouse::ServerException*>(&e);
        const bool exists = server && server->GetCode() == kTableAlreadyExists;
        // Made by this call when only its reply was lost (the connection's retry then finds the
        // table); lost to another writer when the table is another one's; any other failure is
        // the caller's.
        const std::map<uint64_t, std::string> chain = generations();
        const auto found = chain.find(n);
        if (found == chain.end()) {
            if (exists) {
                return false;  // made and dropped again by others meanwhile
            }
            throw;
        }
        if (found->second != owner || owner.empty()) {
            return false;
        }
    }
    const std::map<uint64_t, std::string> chain = generations();
    // A look at the chain so old that this generation had come and gone already: a later one
    // holds the state, and this table is dropped again.
    if (!owner.empty() && !chain.empty() && chain.rbegin()->first > n) {
        m_conn->execute(clickhouse::Query(fmt::format("DROP TABLE IF EXISTS {}", name)));
        return false;
    }
    for (const auto& [older, ignored] : chain) {
        if (older < n) {
            m_conn->execute(clickhouse::Query(fmt::format("DROP TABLE IF EXISTS {}{}", m_prefix, older)));
        }
    }
    return true;
}

bool WideTableClaim::holderIsGone(const Generation& latest, bool judgeSilence) {
    const std::vector<std::string> owner = words(latest.owner);
    if (owner.size() >= 3 && owner[0] == processSpace() && presenceOf(owner[1], owner[2]) == Presence::Gone) {
        ZEL_WARN("The claim of {} was held by {}, which no longer runs: taken over", m_table, latest.owner);
        return true;
    }
    if (!judgeSilence) {
        return false;
    }
    uint64_t beats = 0;
    try {
        beats = selectCount(*m_conn, fmt::format("SELECT count() FROM {}{}", m_prefix, latest.n));
    } catch (const std::exception&) {
        return false;  // the chain moved on: the next look sees where
    }
    const auto now = std::chrono::steady_clock::now();
    if (latest.n != m_seenGeneration || beats != m_seenBeats) {
        m_seenGeneration = latest.n;
        m_seenBeats = beats;
        m_seenSince = now;
        return false;
    }
    if (now - m_seenSince < m_times.silence) {
        return false;
    }
    ZEL_WARN("The claim of {} held by {} showed no heartbeat for {} s: taken over", m_table, latest.owner,
             std::chrono::duration_cast<std::chrono::seconds>(m_times.silence).count());
    return true;
}

void WideTableClaim::beatUntilStopped() {
    std::unique_lock<std::mutex> lock(m_beatMutex);
    while (!m_beatStop.wait_for(lock, m_times.beat, [&] { return m_stopping; })) {
        lock.unlock();
        try {
            std::lock_guard<std::mutex> connLock(m_connMutex);
            m_conn->execute(clickhouse::Query(fmt::format("INSERT INTO {}{} (beat) SELECT 1", m_prefix, m_held)));
        } catch (const std::exception& e) {
            ZEL_WARN("Heartbeat of the claim of {} failed: {}", m_table, e.what());
        }
        lock.lock();
    }
}

}  // namespace zel::factorstore
