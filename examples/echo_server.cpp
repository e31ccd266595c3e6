// A threaded echo server: every client gets a service thread that sends each
// text straight back. Runs until interrupted (Ctrl-C or SIGTERM).
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>

#include "common.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpthreadedserver.h"
#include "vantrel/thread.h"

namespace {

class EchoService : public Vantrel::Thread {
public:
    explicit EchoService(Vantrel::TCPConnection* connection) : connection(connection) {}

protected:
    void run() override {
        Vantrel::StringBuffer text(Vantrel::StringBuffer::DEFAULT_CAPACITY);
        // A count of 0 means the client has closed its end.
        while (connection->receive(text) > 0) connection->send(text);
        connection->disconnect();
    }  // the connection is deleted with the service, which its thread deletes

private:
    std::unique_ptr<Vantrel::TCPConnection> connection;
};

class EchoFactory : public Vantrel::TCPServiceFactory {
public:
    Vantrel::Thread* createService(Vantrel::TCPConnection* connection) override {
        return new EchoService(connection);
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    unsigned short port = 0;
    if (argc != 2 || !example::parsePort(argv[1], port))
        return example::usage(argv[0], "PORT   (0 picks a free port)");

    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and main alone receives them, in sigwait() below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    EchoFactory factory;
    Vantrel::TCPThreadedServer server;
    server.start(factory, port);
    // The listener opens the port on its own thread; wait until it has.
    unsigned short listening = 0;
    try {
        if (!server.waitUntilListening(std::chrono::seconds(5))) {
            std::cerr << "error: not listening after 5 s\n";
            return 1;
        }
        listening = server.getAddress().getPort();
    } catch (const Vantrel::Exception& e) {
        return example::fail(e);  // e.g. "Socket::bind(): Address already in use (0.0.0.0:7000)"
    }
    std::cout << "echo server on port " << listening << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    Vantrel::Thread::joinAll();  // let the services finish with their clients
    std::cout << "stopped after " << server.processedClients() << " client(s)" << std::endl;
}
