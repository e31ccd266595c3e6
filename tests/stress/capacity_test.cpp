// Capacity: the threaded server gives each client a thread of its own, so its
// clients are bounded by how many threads fit in the address space. With the
// platform's 8 MiB stacks a 32-bit process stops near 500; with small stacks,
// which the application asks for, it must hold 2000.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "echo_server.h"
#include "vantrel/exception.h"
#include "vantrel/tcpclient.h"

namespace reliability {
namespace {

using Vantrel::TCPClient;
using Vantrel::Thread;

// False also when the server turned the client away.
bool echoes(TCPClient& client, const std::string& text) {
    try {
        client << text;
        std::string echoed;
        return receiveText(client, echoed) && echoed == text;
    } catch (const Vantrel::Exception&) {
        return false;
    }
}

// The stacks such an application sets: ample for the echo services, which
// keep their data on the heap.
constexpr std::size_t SERVICE_STACK = 256 * 1024;

class Capacity : public EchoServerTest {
protected:
    void SetUp() override {
        EchoServerTest::SetUp();
        Thread::setStackSize(SERVICE_STACK);
    }
    void TearDown() override {
        Thread::setStackSize(0);
        EchoServerTest::TearDown();
    }
};

// Each client is served as it connects and then stays idle, holding its
// service thread; once all are in, every one of them is served again.
TEST_F(Capacity, TwoThousandIdleClientsAreEachServed) {
    constexpr int CLIENTS = 2000;
    const int threadsBefore = Thread::activeCount();
    Vantrel::TCPThreadedServer server;
    server.start(factory, 0);
    const unsigned short port = listeningPort(server);
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<TCPClient>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<TCPClient>());
        clients.back()->connect(loopback::at(port));
        ASSERT_TRUE(echoes(*clients.back(), "hello " + std::to_string(i))) << "client " << i;
    }
    EXPECT_EQ(Thread::activeCount(), threadsBefore + CLIENTS + 1);  // and the listener
    // The listener counts a client once its service has started, which may be
    // after the service has answered.
    EXPECT_TRUE(waitUntil([&] { return server.processedClients() == CLIENTS; }));
    int servedAgain = 0;
    for (int i = 0; i < CLIENTS; ++i)
        servedAgain += echoes(*clients[i], "again " + std::to_string(i));
    EXPECT_EQ(servedAgain, CLIENTS);

    server.stop();
    clients.clear();
    Thread::joinAll();
    EXPECT_EQ(factory.ledger.servicesEnded, CLIENTS);
    EXPECT_EQ(factory.ledger.failedTransfers, 0);
}

}  // namespace
}  // namespace reliability
