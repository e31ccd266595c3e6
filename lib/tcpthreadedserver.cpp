#include "vantrel/tcpthreadedserver.h"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "vantrel/exception.h"

#include "cancellation_deferred.h"
#include "semaphore_hold.h"

namespace Vantrel {

namespace {

// The longest the listener waits before it looks at its run flag again;
// stop() also wakes it at once.
constexpr int ACCEPT_WAIT_SECONDS = 1;
// When descriptors or memory run out, the client stays queued and every
// accept fails at once: pause instead of spinning until some are freed.
constexpr auto EXHAUSTION_PAUSE = std::chrono::milliseconds(50);

// Failures that leave the listening socket unusable; every other accept
// failure concerns one client or a passing shortage.
bool endsListening(int error) { return error == EBADF || error == EINVAL || error == ENOTSOCK; }

bool isExhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Whether a failed start() of a service left no thread behind: only the
// creation failure of Thread::start() says so. Its EINVAL means that the
// service had been started already.
bool noThreadCreated(const Exception& failure) {
    return failure.getMethod() == "Thread::start()" && failure.getCode() != EINVAL;
}

// The listener whose thread is the calling one, if any: the factory may call
// start() or stop() from there, and a thread cannot wait for itself.
thread_local const void* listenerOnThisThread = nullptr;

}  // namespace

// One turn of start() or stop(): it waits until no other call is at work. The
// call counts as under way from its beginning, so that the destructor waits
// also for calls that are still waiting for their turn. On a listener thread
// of the server it does not wait, as the call at work may be waiting for that
// very thread: it then gets no turn.
class TCPThreadedServer::Turn {
public:
    explicit Turn(TCPThreadedServer& server) : server(server) {
        std::unique_lock<std::mutex> lock(server.stateLock);
        if (server.callAtWork && server.onOwnListenerThread()) return;
        ++server.callsUnderWay;
        server.stateChanged.wait(lock, [&server] { return !server.callAtWork; });
        server.callAtWork = true;
        isTaken = true;
    }
    ~Turn() {
        if (!isTaken) return;
        const std::lock_guard<std::mutex> lock(server.stateLock);
        server.callAtWork = false;
        --server.callsUnderWay;
        // Under the lock: once it is released, the destructor may end the server.
        server.stateChanged.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool taken() const noexcept { return isTaken; }

private:
    TCPThreadedServer& server;
    bool isTaken = false;
};

TCPThreadedServer::TCPThreadedServer() noexcept = default;

TCPThreadedServer::~TCPThreadedServer() {
    const CancellationDeferred deferred;
    std::unique_lock<std::mutex> lock(stateLock);
    stateChanged.wait(lock, [this] { return callsUnderWay == 0; });
    lock.unlock();
    {
        // A turn still: the factory may start the server again meanwhile.
        const Turn turn(*this);
        stopListener();  // which also ends every waitUntilListening()
    }
    lock.lock();
    stateChanged.wait(lock, [this] { return waitsUnderWay == 0; });
}

void TCPThreadedServer::start(TCPServiceFactory& serviceFactory,
                              unsigned short listenPort) noexcept {
    const CancellationDeferred deferred;
    const Turn turn(*this);
    if (!turn.taken()) return;  // the call at work decides
    stopListener();
    factory = &serviceFactory;
    port = listenPort;
    {
        const SemaphoreHold hold(countLock);
        processed = 0;
    }
    refused = 0;
    auto* fresh = new TCPListen;
    fresh->owner = this;
    fresh->running = true;
    // Held until the claim is taken and the state set: a listener that cannot
    // listen reports and ends at once, but has to take this lock first.
    const std::lock_guard<std::mutex> lock(stateLock);
    fresh->predecessor = std::move(listenerEnd);  // held only if it is still ending
    try {
        fresh->start();
    } catch (const Exception&) {
        listenerEnd = std::move(fresh->predecessor);
        delete fresh;  // never started, so still ours
        factory = nullptr;
        return;
    }
    listener = fresh;
    listenerEnd.reset(new Thread::JoinClaim(fresh->claimJoin()));
    listenerState = ListenerState::starting;
}

void TCPThreadedServer::stop() noexcept {
    const CancellationDeferred deferred;
    const Turn turn(*this);
    if (turn.taken()) stopListener();  // else the call at work decides
}

// In a turn, with cancellation deferred.
void TCPThreadedServer::stopListener() noexcept {
    std::unique_ptr<Thread::JoinClaim> end;
    {
        const std::lock_guard<std::mutex> lock(stateLock);
        // Once its flag is cleared the listener may end and delete itself.
        if (listener != nullptr) listener->running = false;
        listener = nullptr;
        if (onOwnListenerThread()) {
            // The factory, on a listener thread: the listener ends once
            // createService() returns, and whoever comes next waits for it.
            setIdle();
            return;
        }
        end = std::move(listenerEnd);
    }
    if (!end) return;  // idle
    server.interrupt();
    end->wait();
    factory = nullptr;
    const std::lock_guard<std::mutex> lock(stateLock);
    setIdle();
}

bool TCPThreadedServer::onOwnListenerThread() const noexcept {
    const auto* const here = static_cast<const TCPListen*>(listenerOnThisThread);
    return here != nullptr && here->owner == this;
}

// Under stateLock.
void TCPThreadedServer::setIdle() noexcept {
    listenerState = ListenerState::idle;
    listenerFailure = nullptr;
    stateChanged.notify_all();
}

bool TCPThreadedServer::waitUntilListening(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(stateLock);
    ++waitsUnderWay;
    // However the wait ends (also by cancellation), the destructor may go on
    // once the lock is released.
    struct Leaves {
        TCPThreadedServer& server;
        ~Leaves() {
            --server.waitsUnderWay;
            server.stateChanged.notify_all();
        }
    } leaves{*this};
    const auto settled = [this] { return listenerState != ListenerState::starting; };
    const auto now = Clock::now();
    // A time-out beyond the clock's range waits without limit.
    const bool unlimited = timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                          Clock::time_point::max() - now);
    // The factory does not wait: a listener it started opens the port only
    // once createService() has returned.
    if (!onOwnListenerThread()) {
        if (unlimited) {
            stateChanged.wait(lock, settled);
        } else {
            stateChanged.wait_until(lock, now + timeout, settled);
        }
    }
    if (listenerState == ListenerState::failed) std::rethrow_exception(listenerFailure);
    return listenerState == ListenerState::listening;
}

Address TCPThreadedServer::getAddress() {
    {
        const std::lock_guard<std::mutex> lock(stateLock);
        if (listenerState == ListenerState::failed) std::rethrow_exception(listenerFailure);
    }
    return server.getAddress();
}

int TCPThreadedServer::processedClients() noexcept {
    const CancellationDeferred deferred;
    const SemaphoreHold hold(countLock);
    return processed;
}

void TCPThreadedServer::countProcessed() noexcept {
    const CancellationDeferred deferred;
    const SemaphoreHold hold(countLock);
    ++processed;
}

void TCPThreadedServer::takePlace(Thread& service) noexcept {
    if (service.startTaken || service.serviceCount) return;
    ++*services;
    service.serviceCount = services;
}

void TCPThreadedServer::reportListening() noexcept {
    const std::lock_guard<std::mutex> lock(stateLock);
    listenerState = ListenerState::listening;
    stateChanged.notify_all();
}

void TCPThreadedServer::reportFailure(std::exception_ptr failure) noexcept {
    const std::lock_guard<std::mutex> lock(stateLock);
    listenerState = ListenerState::failed;
    listenerFailure = std::move(failure);
    stateChanged.notify_all();
}

void TCPThreadedServer::forgetListener(const TCPListen* ending) noexcept {
    const std::lock_guard<std::mutex> lock(stateLock);
    if (listener == ending) listener = nullptr;
}

// UndefinedBehaviorSanitizer mistakes the binding of cancellation's
// exception for a null reference, hence the attribute (here and below).
__attribute__((no_sanitize("null"))) void TCPThreadedServer::TCPListen::run() {
    if (predecessor) predecessor->wait();     // it may still hold the port
    Address peer(Address::ANY_IP, 0, false);  // receives each client's endpoint
    if (owner == nullptr) return;
    listenerOnThisThread = this;

    // However the listener ends (told to, by failure, or cancelled), it closes
    // the listening socket and then lets the server forget it, so that stop()
    // never touches a listener that has deleted itself.
    struct EndsOnExit {
        TCPListen& listener;
        ~EndsOnExit() {
            const CancellationDeferred deferred;
            try {
                listener.owner->server.stop();
            } catch (const Exception&) {
                // The descriptor is released even when close() reports an error.
            }
            listener.owner->forgetListener(&listener);
            listenerOnThisThread = nullptr;
        }
    } endsOnExit{*this};
    try {
        owner->server.start(owner->port, owner->backlog);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        owner->reportFailure(std::current_exception());  // e.g. the port is taken
        return;
    }
    owner->reportListening();
    while (running && serveNextClient(peer)) {
    }
}

// Waits for one client and hands it over. Returns whether to go on
// listening: false only when the listening socket has become unusable.
bool TCPThreadedServer::TCPListen::serveNextClient(Address& peer) {
    TCPConnection* connection = nullptr;
    try {
        if (!owner->server.wait4Connection(ACCEPT_WAIT_SECONDS, 0)) return true;
        connection = owner->server.getConnection(peer);
    } catch (const Exception& e) {
        // A client that reset before it was accepted, an interrupted call or
        // a shortage of descriptors: the listener goes on.
        if (endsListening(e.getCode())) {
            owner->reportFailure(std::current_exception());
            return false;
        }
        if (isExhaustion(e.getCode())) std::this_thread::sleep_for(EXHAUSTION_PAUSE);
        return true;
    } catch (const std::bad_alloc&) {
        // No memory for the connection object, which getConnection() makes
        // before it accepts: the client is still queued, as at EMFILE.
        std::this_thread::sleep_for(EXHAUSTION_PAUSE);
        return true;
    }
    if (admit(connection)) handOver(connection);
    return true;
}

bool TCPThreadedServer::TCPListen::admit(TCPConnection* connection) {
    const int limit = owner->maxServices;
    if (limit > 0 && *owner->services >= limit) {
        ++owner->refused;   // counted before the client can see the close
        delete connection;  // closes it
        return false;
    }
    const std::chrono::milliseconds idle = owner->idleTimeout;
    if (idle.count() > 0) {
        try {
            connection->setReceiveTimeout(idle);
        } catch (const Exception&) {
            delete connection;  // a client that cannot be guarded is not served
            return false;
        }
    }
    return true;
}

// Gives the connection to a new service and starts it. From the factory's
// call on, the connection is the factory's, and the listener never touches it
// again. A service whose thread cannot be created is deleted (which releases
// its connection) and not counted; whatever the factory or the service's
// start() throws, the listener goes on. Cancellation's unwinding is let
// through.
__attribute__((no_sanitize("null"))) void TCPThreadedServer::TCPListen::handOver(
    TCPConnection* connection) {
    Thread* service = nullptr;
    try {
        service = owner->factory->createService(connection);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return;  // refused: the factory has released the connection
    }
    if (service == nullptr) return;  // likewise
    owner->takePlace(*service);
    try {
        service->start();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Exception& failure) {
        if (noThreadCreated(failure)) delete service;  // never started, so still ours
        return;
    } catch (...) {
        return;  // it may run: leave it alone
    }
    owner->countProcessed();
}

}  // namespace Vantrel
