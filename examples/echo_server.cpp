// A threaded echo server: every client gets a service thread that sends each
// text straight back. Runs until interrupted (Ctrl-C or SIGTERM).
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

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
    for (int attempt = 0; listening == 0 && attempt < 100; ++attempt) {
        try {
            listening = server.getAddress().getPort();  // 0 until bound
        } catch (const Vantrel::Exception&) {
            // not open yet, or the listener gave up
        }
        if (listening == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (listening == 0) {
        server.stop();
        std::cerr << "error: could not listen on port " << port << " (in use?)\n";
        return 1;
    }
    std::cout << "echo server on port " << listening << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    Vantrel::Thread::joinAll();  // let the services finish with their clients
    std::cout << "stopped after " << server.processedClients() << " client(s)" << std::endl;
}
