#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace zel::ipc {

// The process's one closer of the client sockets that must not be closed while a reply is still
// arriving on them (see IpcClient.cpp). A socket handed to close() is closed once it says it is
// quiet, on the closer's thread; the caller waits for that up to its own bound, and past it the
// socket is closed in the background and counts among its address's lingering closes until then.
//
// The closer's one thread runs while sockets wait and ends when none is left; it keeps this
// library mapped from its start until it ends, also when the host unloads the plug-in meanwhile.
// Where no thread can be started, the caller closes the quiet sockets itself while it waits, and
// a socket still not quiet then waits on the list for the next close that can start the thread.
//
// Locks: the closer's own lock is the last taken. quiet() and shut() are called without it, and
// nudge() may be called under a socket's own lock.
class SocketCloser {
public:
    class Closable {
    public:
        virtual ~Closable() = default;
        // Whether it may be closed now.
        virtual bool quiet() = 0;
        // Closes it; called once.
        virtual void shut() = 0;
    };

    // True when the socket was closed within the wait.
    static bool close(std::shared_ptr<Closable> socket, const std::string& address, std::chrono::milliseconds wait);
    // A socket handed over may have become quiet.
    static void nudge();
    // Sockets of the address whose close() stopped waiting and that are not closed yet.
    static size_t lingeringFor(const std::string& address);
};

}  // namespace zel::ipc
