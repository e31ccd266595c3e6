#pragma once
// The echo loops of every server and peer here (each receive is sent straight
// back until the client closes its end), and the library's echo service.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "byte_buffer.h"
#include "vantrel/exception.h"
#include "vantrel/tcpconnection.h"
#include "vantrel/tcpthreadedserver.h"
#include "vantrel/thread.h"

namespace bench {

constexpr std::size_t ECHO_AREA_BYTES = 4096;

inline void echoWithLibrary(Vantrel::TCPConnection& connection) {
    ByteBuffer<ECHO_AREA_BYTES> data;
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
// most) until it has.
inline unsigned short listeningPort(Vantrel::TCPThreadedServer& server) {
    for (int attempt = 0;; ++attempt) {
        try {
            return server.getAddress().getPort();
        } catch (const Vantrel::Exception&) {
            if (attempt == 500) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace bench
