#include "plugin_mirrorhub/src/ipc/SocketCloser.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zel::ipc {

namespace {

using Clock = std::chrono::steady_clock;
using Closable = SocketCloser::Closable;

// The dynamic loader unloads no library while a thread still has to run the destructor of
// a thread_local object the library defines (the C++ runtime registers it against the
// library). The closer's thread touches this first, so this library stays mapped until that
// thread has left its code, even when the host unloads the plug-in meanwhile.
struct LibraryHold {
    ~LibraryHold() { released.store(true, std::memory_order_relaxed); }
    std::atomic<bool> released{false};
};

void holdLibraryWhileThisThreadRuns() {
    static thread_local LibraryHold hold;
    hold.released.store(false, std::memory_order_relaxed);
}

// A thread running `body` that holds this library from its start: returns only once the thread
// holds it. Until then its starter keeps the library mapped, as it runs this library's code. Without
// the wait, an unload of any library after the starter has gone on but before the new thread holds
// the library would unmap the code that thread is about to run.
template <class Body>
std::thread startHoldingLibrary(Body body) {
    std::promise<void> held;
    std::future<void> holds = held.get_future();
    std::thread thread([body = std::move(body), held = std::move(held)]() mutable {
        holdLibraryWhileThisThreadRuns();
        held.set_value();
        body();
    });
    holds.wait();
    return thread;
}

// A socket handed over and not closed yet.
struct Waiting {
    std::shared_ptr<Closable> socket;
    std::string address;
    bool lingering = false;  // its close() stopped waiting: it counts toward its address's bound
    bool shutting = false;   // a closer took it and is closing it
    Waiting* next = nullptr;
};

// The closer's state, under g_mutex. Bare statics and storage of this library's own, so that
// nothing here has a destructor that could run (at the library's unload or at exit) while the
// closer's thread still uses it, and an unload that unmaps the library leaves no allocation behind
// once no socket waits.
std::mutex g_mutex;
Waiting* g_waiting = nullptr;  // close() puts a socket on, the closer that closed it takes it off
bool g_threadRuns = false;     // set by the close() that starts the thread, cleared by the thread as it ends
uint64_t g_nudges = 0;         // counts the hand-overs and nudge(): a closer looks again when it moved

// Tells the closers that the list moved or a socket may have become quiet, and close() that its
// socket is closed. Never destroyed: the closer's thread may still wait on it at exit.
std::condition_variable& changed() {
    alignas(std::condition_variable) static unsigned char storage[sizeof(std::condition_variable)];
    static auto* cv = new (storage) std::condition_variable;
    return *cv;
}

// Under g_mutex.
Waiting* find(const Closable* socket) {
    for (Waiting* w = g_waiting; w; w = w->next) {
        if (w->socket.get() == socket) {
            return w;
        }
    }
    return nullptr;
}

// Under g_mutex.
void takeOff(const Closable* socket) {
    for (Waiting** at = &g_waiting; *at; at = &(*at)->next) {
        if ((*at)->socket.get() == socket) {
            Waiting* gone = *at;
            *at = gone->next;
            delete gone;
            return;
        }
    }
}

// Under g_mutex, which it drops meanwhile: closes each socket of the list that is quiet, unless
// another closer is closing it already.
void closeQuietOnes(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Closable>> sockets;
    for (Waiting* w = g_waiting; w; w = w->next) {
        if (!w->shutting) {
            sockets.push_back(w->socket);
        }
    }
    lock.unlock();
    for (const auto& socket : sockets) {
        if (!socket->quiet()) {
            continue;
        }
        bool mine = false;
        {
            std::lock_guard relock(g_mutex);
            if (Waiting* w = find(socket.get()); w && !w->shutting) {
                w->shutting = mine = true;
            }
        }
        if (mine) {
            socket->shut();
            std::lock_guard relock(g_mutex);
            takeOff(socket.get());
            changed().notify_all();
        }
    }
    // The sockets closed go here, without the lock: nng may finish a callback of theirs first.
    sockets.clear();
    lock.lock();
}

// The closer's thread.
void closeUntilNoneWaits() {
    std::unique_lock lock(g_mutex);
    while (g_waiting) {
        const uint64_t seen = g_nudges;
        closeQuietOnes(lock);
        changed().wait(lock, [&] { return g_nudges != seen || !g_waiting; });
    }
    g_threadRuns = false;
}

}  // namespace

bool SocketCloser::close(std::shared_ptr<Closable> socket, const std::string& address,
                         std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    const Closable* mine = socket.get();
    std::unique_lock lock(g_mutex);
    g_waiting = new Waiting{std::move(socket), address, false, false, g_waiting};
    ++g_nudges;
    changed().notify_all();
    if (!g_threadRuns) {
        try {
            startHoldingLibrary(&closeUntilNoneWaits).detach();
            g_threadRuns = true;
        } catch (const std::system_error&) {
            // No thread can be started: this caller closes the quiet sockets itself below.
        }
    }
    while (find(mine) && Clock::now() < until) {
        if (g_threadRuns) {
            changed().wait_until(lock, until, [&] { return !find(mine); });
        } else {
            const uint64_t seen = g_nudges;
            closeQuietOnes(lock);
            changed().wait_until(lock, until, [&] { return g_nudges != seen || !find(mine); });
        }
    }
    Waiting* w = find(mine);
    if (w) {
        w->lingering = true;
    }
    return !w;
}

void SocketCloser::nudge() {
    std::lock_guard lock(g_mutex);
    ++g_nudges;
    changed().notify_all();
}

size_t SocketCloser::lingeringFor(const std::string& address) {
    std::lock_guard lock(g_mutex);
    size_t n = 0;
    for (const Waiting* w = g_waiting; w; w = w->next) {
        n += w->lingering && w->address == address ? 1 : 0;
    }
    return n;
}

}  // namespace zel::ipc
