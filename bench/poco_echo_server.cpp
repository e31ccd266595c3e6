#include "poco_echo_server.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>

#include "echo.h"
#include "raw_socket.h"

namespace bench {

namespace {

// Enough room in the queue for every client of a scenario to wait there.
constexpr int QUEUED_CLIENTS = 256;

class PocoEchoConnection : public Poco::Net::TCPServerConnection {
public:
    using TCPServerConnection::TCPServerConnection;

    // POCO's own receive and send; their errors are exceptions, which the
    // server catches and reports.
    void run() override {
        Poco::Net::StreamSocket& client = socket();
        client.setNoDelay(true);  // as every other server here
        char data[ECHO_AREA_BYTES];
        int received = 0;
        while ((received = client.receiveBytes(data, sizeof data)) > 0)
            client.sendBytes(data, received);
    }
};

// The default pool, grown to `threads` unless that is DEFAULT_POOL.
Poco::ThreadPool& grownDefaultPool(int threads) {
    Poco::ThreadPool& pool = Poco::ThreadPool::defaultPool();
    if (threads > pool.capacity()) pool.addCapacity(threads - pool.capacity());
    return pool;
}

Poco::Net::TCPServerParams::Ptr parameters(const Poco::ThreadPool& pool) {
    Poco::Net::TCPServerParams::Ptr parameters = new Poco::Net::TCPServerParams;
    parameters->setMaxQueued(QUEUED_CLIENTS);
    parameters->setMaxThreads(pool.capacity());
    return parameters;
}

}  // namespace

PocoEchoServer::PocoEchoServer(int threads) {
    Poco::ThreadPool& threadPool = grownDefaultPool(threads);
    const Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), raw::BACKLOG);
    server = std::make_unique<Poco::Net::TCPServer>(
        new Poco::Net::TCPServerConnectionFactoryImpl<PocoEchoConnection>, threadPool, listener,
        parameters(threadPool));
    server->start();
}

PocoEchoServer::~PocoEchoServer() { server->stop(); }

unsigned short PocoEchoServer::port() const { return server->socket().address().port(); }

}  // namespace bench
