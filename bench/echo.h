#pragma once
// The echo loops of every server and peer here (each receive is sent straight
// back until the client closes its end), and the library's echo service.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "vantrel/exception.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpconnection.h"
#include "vantrel/tcpthreadedserver.h"
#include "vantrel/thread.h"

namespace bench {

constexpr std::size_t ECHO_AREA_BYTES = 4096;

inline void echoWithLibrary(Vantrel::TCPConnection& connection) {
    Vantrel::ByteBuffer data(ECHO_AREA_BYTES);
    while (connection.receive(data) > 0) connection.send(data);
}

inline void echoRaw(int socket) {
    char data[ECHO_AREA_BYTES];
    ssize_t received = 0;
    while ((received = recv(socket, data, sizeof data, 0)) > 0)
        send(socket, data, static_cast<std::size_t>(received), MSG_NOSIGNAL);
}

class EchoService : public Vantrel::Thread {
public:
    explicit EchoService(Vantrel::TCPConnection* connection) : connection(connection) {}

protected:
    void run() override {
        echoWithLibrary(*connection);
        connection->disconnect();
    }

private:
    std::unique_ptr<Vantrel::TCPConnection> connection;
};

class EchoFactory : public Vantrel::TCPServiceFactory {
public:
    Vantrel::Thread* createService(Vantrel::TCPConnection* connection) override {
        return new EchoService(connection);
    }
};

// The listener opens the port on its own thread; this waits (five seconds at
// most) until it has. Throws the listener's failure, or when time runs out.
inline unsigned short listeningPort(Vantrel::TCPThreadedServer& server) {
    if (!server.waitUntilListening(std::chrono::seconds(5)))
        throw std::runtime_error("the echo server is not listening after 5 s");
    return server.getAddress().getPort();
}

}  // namespace bench
