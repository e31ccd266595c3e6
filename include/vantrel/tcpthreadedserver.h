#pragma once

#include <atomic>
#include <memory>

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/semaphore.h"
#include "vantrel/tcpconnection.h"
#include "vantrel/tcpserver.h"
#include "vantrel/thread.h"

namespace Vantrel {

// What an application supplies to a TCPThreadedServer: one service per client.
class VANTREL_EXPORT TCPServiceFactory {
public:
    virtual ~TCPServiceFactory() = default;

    // Called on the server's listener thread for every accepted client, one
    // call at a time; the next client is accepted only after it returns, so
    // it should return promptly. It receives a connected connection and
    // returns a new, unstarted service (a Thread made with new) that owns it.
    // The service talks to its client in run(), then disconnects and deletes
    // the connection; the service itself is deleted by its thread. Hold the
    // connection so that deleting an unstarted service releases it (e.g. in a
    // std::unique_ptr): if no thread can be started for the service, the
    // server closes the connection and deletes the service.
    //
    // Must not return null (the server then closes and deletes the
    // connection). If it throws, the connection stays the server's, which
    // closes and deletes it and goes on serving.
    virtual Thread* createService(TCPConnection* connection) = 0;
};

// Serves many TCP clients at once: a listener thread accepts clients on one
// port of all interfaces and starts, for each, a service thread made by the
// application's factory. Services outlive stop(); wait for them with
// Thread::joinAll(). Not copyable.
class VANTREL_EXPORT TCPThreadedServer {
public:
    TCPThreadedServer() noexcept;
    // Stops a running listener first.
    ~TCPThreadedServer();
    TCPThreadedServer(const TCPThreadedServer&) = delete;
    TCPThreadedServer& operator=(const TCPThreadedServer&) = delete;

    // Starts the listener for port (0: any free port, see getAddress()) and
    // returns at once; the listener then opens the port itself. The factory
    // must live until stop() has returned. Resets processedClients() to 0.
    // Stops a running listener first. If no listener thread can be created,
    // the server stays idle: no port is opened and getAddress() throws.
    void start(TCPServiceFactory& factory, unsigned short port) noexcept;
    // Ends the listener and waits for it: at once, or within about a second
    // at the latest. Closes the port; running services go on. Does nothing on
    // an idle server.
    void stop() noexcept;
    // The listening socket's endpoint. Throws Vantrel::Exception while the
    // port is not open (also just after start(), before the listener opened it).
    Address getAddress();
    // Clients handed to a started service since the last start().
    int processedClients() noexcept;

private:
    // The listener thread: opens the port, then accepts clients and hands each
    // to a new service until its flag is cleared. It deletes itself when done.
    class TCPListen : public Thread {
    public:
        TCPThreadedServer* owner = nullptr;
        std::atomic<bool> running{false};

    protected:
        void run() override;

    private:
        bool serveNextClient(Address& peer);
        void handOver(TCPConnection* connection);
    };

    void countProcessed() noexcept;
    // Called by a listener that ends: from then on stop() has nothing to stop.
    void forgetListener(const TCPListen* ending) noexcept;

    // Guarded by listenerLock, because a listener that cannot listen ends
    // without being told to (and then deletes itself).
    TCPListen* listener = nullptr;
    TCPServer server;
    TCPServiceFactory* factory = nullptr;
    unsigned short port = 0;
    Semaphore countLock;
    int processed = 0;
    Semaphore listenerLock;
    // The right to wait for the current listener's thread, taken when it
    // starts, so that stop() waits for it even when it has ended by itself.
    std::unique_ptr<Thread::JoinClaim> listenerEnd;  // guarded by listenerLock
};

}  // namespace Vantrel
