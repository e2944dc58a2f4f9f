#pragma once
// The claim of a wide factor table's rewrites, shared by every process that uses the server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common_clickhouse/ClickHouseConnect.h"
#include "zelmar/Exception.h"

namespace zel::factorstore {

/// The error of taking a claim whose chain is at its last generations (see
/// WideTableClaim::kGenerationsPerClaim): no writer can take it until its tables are dropped.
class ClaimChainAtEnd : public zel::exception {
public:
    using zel::exception::exception;
};

/// How long a writer waits for the claim of a wide table, how long a holder may stay silent
/// before its claim is taken over, and how often a holder shows it is alive.
struct ClaimTimes {
    std::chrono::milliseconds wait{std::chrono::minutes(30)};
    std::chrono::milliseconds silence{std::chrono::seconds(30)};
    std::chrono::milliseconds beat{std::chrono::seconds(2)};
};

// The right to rewrite one wide table (saves, updates, seedings, column removals), shared by
// every process and host that uses the server, so it lives on the server. It is a chain of
// tables "factor_claim_{ktype}_{n}": CREATE TABLE without IF NOT EXISTS succeeds for exactly one
// caller, so moving the chain from generation n to n + 1 is the one atomic step, whether it
// takes a free claim, takes over a dead holder's or gives one back. The newest generation
// tells the state: its column owner's DEFAULT names the holder (empty: free), and its rows are
// the holder's heartbeats. A holder counts as gone when it is a process of this machine's
// process space that is known to run no longer, or when its heartbeats stop for
// ClaimTimes::silence. A table at a generation's name that is not a claim is an error.
class WideTableClaim {
public:
    /// Waits up to times.wait for the claim; throws zel::exception naming the holder when the
    /// wait runs out, ClaimChainAtEnd naming the newest table when the chain is at its last
    /// generations, and the server's error when a generation cannot be created for another
    /// reason than another writer's (a user who may only read). The claim's own connection is
    /// built from param.
    WideTableClaim(const Parameter& param, const std::string& table, const ClaimTimes& times);
    /// One attempt without waiting: null when a live writer holds the claim; throws as the
    /// constructor does.
    static std::unique_ptr<WideTableClaim> tryTake(const Parameter& param, const std::string& table,
                                                   const ClaimTimes& times);
    /// Gives the claim back; a claim that another writer took over is logged.
    ~WideTableClaim();

    /// Generations a claim needs beyond the one it sees: its own, its swap's and its give-back.
    /// A chain closer than that to 2^64 - 1 cannot move on: taking it is an error naming its
    /// newest table.
    static constexpr uint64_t kGenerationsPerClaim = 3;

    WideTableClaim(const WideTableClaim&) = delete;
    WideTableClaim& operator=(const WideTableClaim&) = delete;

    /// Throws zel::exception when the claim is no longer this writer's ("The claim of {t} was
    /// taken over by another writer"): the step that follows would meet another writer.
    void checkHeld();
    /// Whether the claim is still this writer's; throws when the chain cannot be read. A claim
    /// found taken over here or by checkHeld is the caller's to report: the destructor then
    /// neither gives it back nor logs it.
    bool isHeld();

    /// The generation this writer holds (0: none). The transient tables of its rewrite carry it.
    uint64_t generation() const { return m_held; }

    /// "RENAME TABLE" of the claim's own table to the next generation, then of `pairs`
    /// ("a TO b, c TO d"), as one statement. The server renames pair by pair and stops at the
    /// first that fails: when another writer took the claim over, the claim's table is gone or
    /// the next generation exists, so the statement throws before anything moved ("The claim of
    /// {t} was taken over by another writer: nothing renamed (...)"). Once its first pair moved,
    /// the claim is held as the next generation, also when a later pair failed.
    void renameFenced(ClickHouseConnect& conn, const std::string& pairs);

    /// The text of this process's claims' owner column, without the per-claim token.
    static std::string processIdentity();

    /// The generation a table name's number text gives: decimal digits without leading zeros,
    /// at most 2^64 - 1; nothing for any other text. The claim's chain and the rewrites'
    /// transient tables ("{t}_new_{n}", "{t}_old_{n}") are read with it alike.
    static std::optional<uint64_t> generationOf(const std::string& digits);

private:
    struct Generation {
        uint64_t n = 0;
        std::string owner;
    };

    WideTableClaim(const Parameter& param, const std::string& table, const ClaimTimes& times, bool wait);
    std::map<uint64_t, std::string> generations();
    bool create(uint64_t n, const std::string& owner);
    bool holderIsGone(const Generation& latest, bool judgeSilence);
    bool ownsNewest(const std::map<uint64_t, std::string>& chain) const;
    [[noreturn]] void throwTakenOver(const std::string& what);
    void beatUntilStopped();

    std::string m_table;
    std::string m_prefix;  // "factor_claim_{ktype}_"
    ClaimTimes m_times;
    std::string m_owner;
    uint64_t m_held = 0;  // the generation this writer holds; 0 while it holds none
    bool m_lost = false;  // found taken over by isHeld or checkHeld
    std::unique_ptr<ClickHouseConnect> m_conn;
    std::mutex m_connMutex;  // the heartbeats and checkHeld share m_conn; renameFenced moves m_held
    // The last state seen of another holder's claim, on this process's clock.
    uint64_t m_seenGeneration = 0;
    uint64_t m_seenBeats = 0;
    std::chrono::steady_clock::time_point m_seenSince;
    std::mutex m_beatMutex;
    std::condition_variable m_beatStop;
    bool m_stopping = false;
    std::thread m_beats;
};

}  // namespace zel::factorstore
