#include "vantrel/tcpthreadedserver.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "vantrel/exception.h"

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
    --countLock;
    processed = 0;
    ++countLock;

    auto* fresh = new TCPListen;
    fresh->owner = this;
    fresh->running = true;
    --listenerLock;  // the listener may end before start() returns
    try {
        fresh->start();
        listener = fresh;
    } catch (const Exception&) {
        delete fresh;  // never started, so still ours
        factory = nullptr;
    }
    ++listenerLock;
}

void TCPThreadedServer::stop() noexcept {
    --listenerLock;
    if (listener == nullptr) {  // idle, or the listener has ended by itself
        ++listenerLock;
        return;
    }
    // Claimed while the listener surely exists: under the lock it cannot end.
    // Once its flag is cleared it may end and delete itself at any moment.
    Thread::JoinClaim listenerEnd = listener->claimJoin();
    listener->running = false;
    listener = nullptr;
    ++listenerLock;
    server.interrupt();
    listenerEnd.wait();
    factory = nullptr;
}

void TCPThreadedServer::forgetListener(const TCPListen* ending) noexcept {
    --listenerLock;
    if (listener == ending) listener = nullptr;
    ++listenerLock;
}

Address TCPThreadedServer::getAddress() { return server.getAddress(); }

int TCPThreadedServer::processedClients() noexcept {
    --countLock;
    const int count = processed;
    ++countLock;
    return count;
}

void TCPThreadedServer::countProcessed() noexcept {
    --countLock;
    ++processed;
    ++countLock;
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
    while (running && acceptAndServe(peer)) {
    }
}

// Waits for one client and hands it over. Returns false when the listening
// socket has become unusable.
bool TCPThreadedServer::TCPListen::acceptAndServe(Address& peer) {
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
    }
    handOver(connection);
    return true;
}

// Gives the connection to a new service and starts it. A client whose service
// cannot be made or started is disconnected and not counted.
void TCPThreadedServer::TCPListen::handOver(TCPConnection* connection) {
    Thread* service = nullptr;
    try {
        service = owner->factory->createService(connection);
    } catch (const std::exception&) {
        service = nullptr;  // the connection stays ours
    }
    if (service == nullptr) {
        delete connection;  // closes it
        return;
    }
    try {
        service->start();
    } catch (const Exception&) {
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
