#include "vantrel/tcpthreadedserver.h"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "vantrel/exception.h"

#include "semaphore_hold.h"

namespace Vantrel {

namespace {

constexpr int BACKLOG = 5;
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

// Closes the listening socket however the listener ends.
class ClosesOnExit {
public:
    explicit ClosesOnExit(TCPServer& server) noexcept : server(server) {}
    ~ClosesOnExit() {
        try {
            server.stop();
        } catch (const Exception&) {
            // The descriptor is released even when close() reports an error.
        }
    }
    ClosesOnExit(const ClosesOnExit&) = delete;
    ClosesOnExit& operator=(const ClosesOnExit&) = delete;

private:
    TCPServer& server;
};

}  // namespace

TCPThreadedServer::TCPThreadedServer() noexcept = default;

TCPThreadedServer::~TCPThreadedServer() { stop(); }

void TCPThreadedServer::start(TCPServiceFactory& serviceFactory,
                              unsigned short listenPort) noexcept {
    stop();
    factory = &serviceFactory;
    port = listenPort;
    {
        const SemaphoreHold hold(countLock);
        processed = 0;
    }
    auto* fresh = new TCPListen;
    fresh->owner = this;
    fresh->running = true;
    // Held until the claim is taken: a listener that cannot listen ends at
    // once, but first has to take this lock to tell the server.
    const SemaphoreHold hold(listenerLock);
    try {
        fresh->start();
    } catch (const Exception&) {
        delete fresh;  // never started, so still ours
        factory = nullptr;
        return;
    }
    listener = fresh;
    listenerEnd.reset(new Thread::JoinClaim(fresh->claimJoin()));
}

void TCPThreadedServer::stop() noexcept {
    std::unique_ptr<Thread::JoinClaim> currentEnd;
    {
        const SemaphoreHold hold(listenerLock);
        // Once its flag is cleared the listener may end and delete itself.
        if (listener != nullptr) listener->running = false;
        listener = nullptr;
        currentEnd = std::move(listenerEnd);
    }
    if (!currentEnd) return;  // idle
    server.interrupt();
    currentEnd->wait();
    factory = nullptr;
}

void TCPThreadedServer::forgetListener(const TCPListen* ending) noexcept {
    const SemaphoreHold hold(listenerLock);
    if (listener == ending) listener = nullptr;
}

Address TCPThreadedServer::getAddress() { return server.getAddress(); }

int TCPThreadedServer::processedClients() noexcept {
    const SemaphoreHold hold(countLock);
    return processed;
}

void TCPThreadedServer::countProcessed() noexcept {
    const SemaphoreHold hold(countLock);
    ++processed;
}

void TCPThreadedServer::TCPListen::run() {
    Address peer(Address::ANY_IP, 0, false);  // receives each client's endpoint
    if (owner == nullptr) return;

    // However the listener ends (told to, or unable to listen), the server
    // learns it first, so that stop() never touches a listener that has
    // deleted itself. Declared first: it acts after the socket is closed.
    struct ForgetsOnExit {
        TCPListen& listener;
        ~ForgetsOnExit() { listener.owner->forgetListener(&listener); }
    } forgetsOnExit{*this};
    ClosesOnExit closesOnExit(owner->server);
    try {
        owner->server.start(owner->port, BACKLOG);
    } catch (const Exception&) {
        return;  // e.g. the port is taken: nothing to serve, stop() still returns
    }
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
        if (endsListening(e.getCode())) return false;
        if (isExhaustion(e.getCode())) std::this_thread::sleep_for(EXHAUSTION_PAUSE);
        return true;
    } catch (const std::bad_alloc&) {
        // No memory for the connection object, which getConnection() makes
        // before it accepts: the client is still queued, as at EMFILE.
        std::this_thread::sleep_for(EXHAUSTION_PAUSE);
        return true;
    }
    handOver(connection);
    return true;
}

// Gives the connection to a new service and starts it. A client whose service
// cannot be made or started is disconnected and not counted; whatever the
// factory or the thread library throws, the listener goes on. Cancellation's
// unwinding is let through. (UndefinedBehaviorSanitizer mistakes the binding
// of that exception for a null reference, hence the attribute.)
__attribute__((no_sanitize("null"))) void TCPThreadedServer::TCPListen::handOver(
    TCPConnection* connection) {
    Thread* service = nullptr;
    try {
        service = owner->factory->createService(connection);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        service = nullptr;  // the connection stays ours
    }
    if (service == nullptr) {
        delete connection;  // closes it
        return;
    }
    try {
        service->start();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        try {
            connection->disconnect();
        } catch (const Exception&) {
            // closed either way
        }
        delete service;  // never started, so still ours
        return;
    }
    owner->countProcessed();
}

}  // namespace Vantrel
