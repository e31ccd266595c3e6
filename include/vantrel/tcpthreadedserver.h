#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/semaphore.h"
#include "vantrel/tcpconnection.h"
#include "vantrel/tcpserver.h"
#include "vantrel/thread.h"

namespace Vantrel {

/// What an application supplies to a TCPThreadedServer: one service per client.
class VANTREL_EXPORT TCPServiceFactory {
public:
    virtual ~TCPServiceFactory() = default;

    /// Called on the server's listener thread for every accepted client, one
    /// call at a time; the next client is accepted only after it returns, so
    /// it should return promptly.
    ///
    /// It receives a connected connection, which is its own from this call on:
    /// the server never touches it again, whatever happens. It returns a new,
    /// unstarted service (a Thread made with new) that owns the connection;
    /// the service talks to its client in run(), then disconnects and deletes
    /// the connection, and the service itself is deleted by its thread.
    ///
    /// A factory that refuses the client (returns null or throws) closes and
    /// deletes the connection itself; holding it in a std::unique_ptr from the
    /// start does both on every path. The server then goes on serving.
    ///
    /// If no thread can be created for the service (its start() throws the
    /// Exception of Thread::start() with a code other than EINVAL), the server
    /// deletes the unstarted service, which therefore releases its connection
    /// when deleted (a std::unique_ptr member does). Any other exception from
    /// start(), e.g. EINVAL for a service that runs already, leaves the service
    /// alone: the server cannot tell whether it runs.
    virtual Thread* createService(TCPConnection* connection) = 0;
};

/// Serves many TCP clients at once: a listener thread accepts clients on one
/// port of all interfaces and starts, for each, a service thread made by the
/// application's factory. Services outlive stop(); wait for them with
/// Thread::joinAll(). Not copyable.
///
/// Every operation may be called from any thread, also at the same time as
/// others. start() and stop() take turns: each waits for the one under way, so
/// every stop() returns only after the listener it found has ended.
///
/// The factory may call start() and stop() too, on the listener thread, which
/// cannot wait for itself: the listener is told to end once createService()
/// has returned, and whoever comes next waits for it (a new listener before it
/// opens the port, stop(), the destructor). While another thread's start() or
/// stop() is at work, such a call does nothing, as that call decides.
///
/// The destructor waits for the start() and stop() calls under way on other
/// threads (also those still waiting for their turn), stops the listener, and
/// waits for the waitUntilListening() calls, which then return false. Calls of
/// getAddress() and processedClients() must have returned before it begins.
class VANTREL_EXPORT TCPThreadedServer {
public:
    TCPThreadedServer() noexcept;
    /// Waits for start() and stop() calls under way on other threads, then
    /// stops a running listener (see above).
    ~TCPThreadedServer();
    TCPThreadedServer(const TCPThreadedServer&) = delete;
    TCPThreadedServer& operator=(const TCPThreadedServer&) = delete;

    /// Starts the listener for port (0: any free port, see getAddress()) and
    /// returns at once; the listener then opens the port itself (see
    /// waitUntilListening()). The factory must live until stop() has returned.
    /// Resets processedClients() to 0. Stops a running listener first. If no
    /// listener thread can be created, the server stays idle.
    void start(TCPServiceFactory& factory, unsigned short port) noexcept;
    /// Ends the listener and waits for it: at once, or within about a second
    /// at the latest. Closes the port; running services go on. Does nothing on
    /// an idle server.
    void stop() noexcept;
    /// Waits at most `timeout` for the listener to open its port. Returns true
    /// once the port accepts connections, false when the time runs out, and
    /// false at once on a server that was never started or has been stopped.
    /// When the listener has ended by failure (e.g. the port is taken), throws
    /// its exception: method, message with the port, and code (EADDRINUSE)
    /// of the failed socket call. A cancellation point. Called by the factory,
    /// it does not wait: a listener that the factory started opens the port
    /// only once createService() has returned.
    bool waitUntilListening(std::chrono::milliseconds timeout);
    /// The listening socket's endpoint. Throws the listener's exception when it
    /// has ended by failure, and the socket's (EBADF) while the port is not
    /// open, e.g. just after start(), before the listener opened it.
    Address getAddress();
    /// Clients handed to a started service since the last start().
    int processedClients() noexcept;

    /// Overload protection, set before start() from any thread. The limit and
    /// the idle time-out may also change while the server runs and hold from
    /// the next client on; the backlog holds from the next start().
    ///
    /// At most `limit` of this server's services run at once (0 or less, the
    /// default: no limit). A client that arrives while that many run is closed at once,
    /// before the factory sees it, and counted by refusedClients(). A service
    /// holds its place until its object is destroyed, whoever destroys it.
    void setMaxServices(int limit) noexcept { maxServices = limit; }
    /// Gives every accepted connection this receive time-out before the
    /// factory sees it (0 or less, the default: none), so that a service waiting on a
    /// silent client gets ETIMEDOUT and can end.
    void setIdleTimeout(std::chrono::milliseconds timeout) noexcept { idleTimeout = timeout; }
    /// How many connections may wait to be accepted (default 5).
    void setBacklog(int connections) noexcept { backlog = connections; }
    /// Clients closed at once since the last start() because maxServices of
    /// this server's services were running.
    int refusedClients() noexcept { return refused; }

private:
    /// The listener thread: opens the port, then accepts clients and hands each
    /// to a new service until its flag is cleared. It deletes itself when done.
    class TCPListen : public Thread {
    public:
        TCPThreadedServer* owner = nullptr;
        std::atomic<bool> running{false};
        /// The listener before this one if it was still ending when this one
        /// was started (by the factory, on that listener's thread): this one
        /// waits for it before it opens the port.
        std::unique_ptr<Thread::JoinClaim> predecessor;

    protected:
        void run() override;

    private:
        bool serveNextClient(Address& peer);
        /// Whether the client may have a service: false when it was refused.
        bool admit(TCPConnection* connection);
        void handOver(TCPConnection* connection);
    };

    /// How far the listener of the current run has got.
    enum class ListenerState { idle, starting, listening, failed };

    class Turn;

    void stopListener() noexcept;
    /// Whether the calling thread is a listener of this server.
    bool onOwnListenerThread() const noexcept;
    void setIdle() noexcept;
    void countProcessed() noexcept;
    /// Counts a service among this server's until its object is destroyed;
    /// one that has been started already (by mistake) is left alone.
    void takePlace(Thread& service) noexcept;
    /// Told by the listener.
    void reportListening() noexcept;
    void reportFailure(std::exception_ptr failure) noexcept;
    /// Called by a listener that ends: from then on stop() has nothing to stop.
    void forgetListener(const TCPListen* ending) noexcept;

    TCPServer server;
    TCPServiceFactory* factory = nullptr;
    unsigned short port = 0;
    Semaphore countLock;
    int processed = 0;

    std::atomic<int> maxServices{0};
    std::atomic<std::chrono::milliseconds> idleTimeout{std::chrono::milliseconds(0)};
    std::atomic<int> backlog{5};
    std::atomic<int> refused{0};
    /// This server's services alive now; shared with them, as they may outlive
    /// the server.
    const std::shared_ptr<std::atomic<int>> services = std::make_shared<std::atomic<int>>(0);

    /// Guards the members below it, and signals their changes.
    std::mutex stateLock;
    std::condition_variable stateChanged;
    /// start() and stop() calls under way, waiting ones included; one at work.
    int callsUnderWay = 0;
    bool callAtWork = false;
    int waitsUnderWay = 0;  // in waitUntilListening()
    /// Cleared by a listener that ends by itself (and then deletes itself).
    TCPListen* listener = nullptr;
    /// The right to wait for the current listener's thread, taken when it
    /// starts, so that stop() waits for it even when it has ended by itself.
    std::unique_ptr<Thread::JoinClaim> listenerEnd;
    ListenerState listenerState = ListenerState::idle;
    std::exception_ptr listenerFailure;  // when failed
};

}  // namespace Vantrel
