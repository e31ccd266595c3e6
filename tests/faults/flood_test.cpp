// A flood of idle connections against a threaded server with overload
// protection: a well-behaved client is still served, promptly, and the
// server's threads stay within its limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "vantrel/exception.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpclient.h"
#include "vantrel/tcpthreadedserver.h"
#include "vantrel/thread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Vantrel::Exception;
using Vantrel::TCPConnection;
using Vantrel::Thread;

namespace {

// Ten times MAX_SERVICES, so the flood can hold every service place and force the well-behaved
// client to be turned away.
constexpr int FLOOD_CONNECTIONS = 2000;
constexpr int MAX_SERVICES = 200;

// Echoes until receive returns 0 or throws; the unique_ptr deletes the connection when the service
// object is destroyed.
class EchoService : public Thread {
public:
    explicit EchoService(TCPConnection* connection) : connection(connection) {}

protected:
    // A silent client's receive times out: the exception ends the thread.
    void run() override {
        Vantrel::StringBuffer text(Vantrel::StringBuffer::DEFAULT_CAPACITY);
        while (connection->receive(text) > 0) connection->send(text);
    }

private:
    std::unique_ptr<TCPConnection> connection;
};

class EchoFactory : public Vantrel::TCPServiceFactory {
public:
    Thread* createService(TCPConnection* connection) override {
        // Each accepted connection goes to a new service thread, which takes ownership of it.
        return new EchoService(connection);
    }
};

int connectTo(unsigned short port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback::at(port);
    // A failed connect closes the socket and reports -1; the flood then retries that slot on its
    // next pass.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// Holds FLOOD_CONNECTIONS idle connections open: each one the server closes
// is opened again at once.
class Flood {
public:
    explicit Flood(unsigned short port)
        : flooder([this, port] {
              std::vector<pollfd> connections(FLOOD_CONNECTIONS, pollfd{-1, POLLIN, 0});
              while (!done) {
                  for (pollfd& connection : connections) {
                      // Open connections with no poll events are kept. Slots that are closed, or
                      // that reported data, hangup or error, are closed and reopened.
                      if (connection.fd >= 0 && connection.revents == 0) continue;
                      if (connection.fd >= 0) ::close(connection.fd);
                      connection.fd = connectTo(port);
                      // Clears the events just handled; poll skips slots whose fd is negative and
                      // leaves their revents at 0.
                      connection.revents = 0;
                  }
                  ::poll(connections.data(), connections.size(), 10);
              }
              for (const pollfd& connection : connections)
                  if (connection.fd >= 0) ::close(connection.fd);
          }) {}
    ~Flood() {
        done = true;
        flooder.join();
    }

private:
    // Declared before `flooder`, so it is initialized before the thread that reads it starts.
    std::atomic<bool> done{false};
    std::thread flooder;
};

// Connects, echoes one text and leaves; a client that is turned away (closed
// at once) tries again a moment later. Returns how long it took.
// How often the well-behaved client was turned away.
std::atomic<int> turnedAway{0};

// Every attempt uses a new client with 5 s limits. A timeout fails the test, because a turned-away
// client must be closed at once, not left hanging. Any other exception or a wrong reply counts as
// being turned away.
Clock::duration echoOnce(unsigned short port) {
    const auto began = Clock::now();
    for (;;) {
        Vantrel::TCPClient client;
        client.setReceiveTimeout(5s);
        try {
            client.connect(loopback::at(port), 5s);
            client << "well-behaved";
            std::string reply;
            client >> reply;
            if (reply == "well-behaved") return Clock::now() - began;
        } catch (const Exception& e) {
            if (e.getCode() == ETIMEDOUT) ADD_FAILURE() << e.getMessage();
        }
        ++turnedAway;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

TEST(Flood, IdleConnectionsCannotCrowdOutAWellBehavedClient) {
    // Compared at the end to show that the server, the flood and the clients closed every
    // descriptor they opened.
    const int descriptorsBefore = loopback::openDescriptors();
    std::vector<Clock::duration> echoTimes;
    std::atomic<int> mostThreads{0};
    int refused = 0;
    {
        EchoFactory factory;
        Vantrel::TCPThreadedServer server;
        server.setMaxServices(MAX_SERVICES);
        server.setIdleTimeout(500ms);
        server.setBacklog(512);
        server.start(factory, 0);
        ASSERT_TRUE(server.waitUntilListening(10s));
        const unsigned short port = server.getAddress().getPort();

        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                // A load followed by a store is safe here because only this sampler thread writes
                // mostThreads.
                mostThreads = std::max(mostThreads.load(), Thread::activeCount());
                std::this_thread::sleep_for(2ms);
            }
        });
        {
            const Flood flood(port);
            std::this_thread::sleep_for(200ms);  // the flood takes every place first
            // One hundred rounds, so after sorting, index 98 is the 99th percentile and index 99
            // is the slowest.
            for (int round = 0; round < 100; ++round) echoTimes.push_back(echoOnce(port));
        }
        sampling = false;
        sampler.join();
        server.stop();
        refused = server.refusedClients();
    }
    // Waits for the remaining idle services, which end when their receives time out, before
    // threads and descriptors are counted.
    Thread::joinAll();  // the last idle services time out

    std::sort(echoTimes.begin(), echoTimes.end());
    const auto p99 = std::chrono::duration_cast<std::chrono::milliseconds>(echoTimes[98]);
    const auto slowest = std::chrono::duration_cast<std::chrono::milliseconds>(echoTimes[99]);
    EXPECT_LT(p99, 1500ms);
    EXPECT_GT(turnedAway, 0) << "the flood never held every place";
    // The limit is MAX_SERVICES service threads plus the listener.
    EXPECT_LE(mostThreads, MAX_SERVICES + 1) << "services and the listener";
    EXPECT_EQ(Thread::activeCount(), 0);
    EXPECT_EQ(loopback::openDescriptors(), descriptorsBefore);
    std::printf(
        "flood: %d refused, the client turned away %d times; echo p99 %lld ms, slowest "
        "%lld ms; at most %d threads\n",
        refused, turnedAway.load(), static_cast<long long>(p99.count()),
        static_cast<long long>(slowest.count()), mostThreads.load());
}
