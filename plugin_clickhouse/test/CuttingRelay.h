#pragma once
// A loopback relay to the server that can cut the connection after a number of bytes from the
// server: either a server that dies mid-read and stays down (every new connection refused), or
// a connection that breaks once mid-read while the server stays up (the reconnect goes through).
// It can also hold back every byte from the server while keeping the connections open: a hung
// server, or one held in the middle of an answer, blocked in its writes, until it is let go.

#include <atomic>
#include <cstdint>
#include <thread>

namespace zel::tabulon_test {

class CuttingRelay {
public:
    explicit CuttingRelay(uint16_t target);
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    uint16_t port() const { return m_port; }
    /// Bytes the server sent since the last pass() or cutAfter().
    uint64_t served() const { return m_served.load(); }
    /// Connections relayed to the server so far.
    uint64_t accepted() const { return m_accepted.load(); }
    /// Relays everything and accepts new connections again.
    void pass();
    /// Holds back every byte from the server until pass().
    void hold() { m_hold = true; }
    /// Forwards `bytes` more bytes from the server (up to the end of the read they end in), then
    /// holds back the rest until pass().
    void holdAfter(uint64_t bytes);
    /// Whether bytes from the server are being held back.
    bool holding() const { return m_hold.load(); }
    /// Forwards `bytes` more bytes from the server, then closes that connection. With stayDown
    /// every later connection is refused until pass(); without it the budget is gone after the
    /// cut and new connections are relayed in full.
    void cutAfter(uint64_t bytes, bool stayDown = true);
    /// Whether the budget of the last cutAfter() ran out and its connection was cut (or the
    /// answer of cutTheAnswerTo() was dropped).
    bool cut() const { return m_cut.load(); }
    /// Drops the server's answer to the `message`-th message a client sends from now on one
    /// connection, and closes that connection: the server got the message whole, the client
    /// reads no answer. A message is what a client sends between two answers (an insert is two:
    /// its statement, answered by the columns the server wants, and its rows). Only the first
    /// connection to get that far is cut; later ones are relayed in full.
    void cutTheAnswerTo(uint64_t message) {
        m_cut = false;
        m_messagesSince = ++m_arms;
        m_message = message;
    }
    /// Runs `readWhole`, a read relayed in full, then `readCut`, the same read with its connection
    /// cut one byte before the end of the answer `readWhole` got (new connections relayed in full).
    /// A busy server's progress packets change an answer's length, and one shorter than the answer
    /// measured is not cut: both run again until the cut lands, at most `attempts` times, and cut()
    /// tells whether it did. Returns the connections accepted before the last `readCut`.
    template <class Whole, class Cut>
    uint64_t cutJustBeforeTheEnd(Whole&& readWhole, Cut&& readCut, int attempts = 20) {
        uint64_t before = 0;
        m_cut = false;
        for (int attempt = 0; attempt < attempts && !m_cut; ++attempt) {
            cutAfter(UINT64_MAX);
            readWhole();
            before = accepted();
            cutAfter(served() - 1, false);
            readCut();
        }
        return before;
    }

private:
    void run();

    uint16_t m_target;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_down{false};
    std::atomic<bool> m_stayDown{true};
    std::atomic<bool> m_hold{false};
    std::atomic<bool> m_cut{false};
    std::atomic<uint64_t> m_served{0};
    std::atomic<uint64_t> m_budget{UINT64_MAX};
    std::atomic<uint64_t> m_holdAt{UINT64_MAX};
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_arms{0};           // calls of cutTheAnswerTo()
    std::atomic<uint64_t> m_messagesSince{0};  // the call the connections count messages since
    std::atomic<uint64_t> m_message{0};        // 0: no answer to drop
    std::thread m_thread;
};

}  // namespace zel::tabulon_test
