// Exhaustion: a threaded server that runs out of descriptors, memory, or
// address space for new threads, keeps its clients waiting or turns them away
// without crashing, spinning or leaking, and serves again once the resource
// is to be had.
// The server runs in a child process under the lowered limit; this process
// plays the clients.

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "echo_server.h"
#include "sanitizers.h"
#include "server_child.h"
#include "vantrel/exception.h"
#include "vantrel/thread.h"

namespace reliability {
namespace {

using Clients = std::vector<std::unique_ptr<TestClient>>;

// Sends a text and reads its echo. False if the server closed the connection
// instead, or sent nothing within PATIENCE.
bool served(TestClient& client, const std::string& text) {
    try {
        client << text;
        std::string echo;
        return client.readableWithin(PATIENCE) && receiveText(client, echo) && echo == text;
    } catch (const Vantrel::Exception& e) {
        EXPECT_TRUE(e.getCode() == ECONNRESET || e.getCode() == EPIPE) << e.getMessage();
        return false;
    }
}

Clients connect(unsigned short port, int count) {
    Clients clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        clients.back()->connect(loopback::at(port));
    }
    return clients;
}

// Connects clients one at a time, each awaiting the echo of a text of its own
// before the next connects. Returns how many were served.
int connectInTurn(unsigned short port, int count, Clients& clients) {
    int servedCount = 0;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        clients.back()->connect(loopback::at(port));
        servedCount += served(*clients.back(), "client " + std::to_string(i));
    }
    return servedCount;
}

// Clients that arrive while the server is short of something: each sends a
// text and waits in the listen queue, unanswered, with the listener pausing
// between its failed attempts instead of spinning.
Clients arriveWhileShort(ServerChild& child, int count) {
    Clients waiting = connect(child.port(), count);
    for (auto& client : waiting) *client << "waiting";
    const auto cpuBefore = child.cpuTime();
    for (auto& client : waiting) {
        EXPECT_FALSE(client->readableWithin(100ms)) << "answered, or dropped, while short";
    }
    EXPECT_LT(child.cpuTime() - cpuBefore, 150ms) << "the listener spun on failed accepts";
    return waiting;
}

void expectServedAtLast(Clients& waiting) {
    for (auto& client : waiting) {
        std::string echo;
        EXPECT_TRUE(client->readableWithin(PATIENCE) && receiveText(*client, echo));
        EXPECT_EQ(echo, "waiting");
    }
    waiting.clear();
}

class Exhaustion : public loopback::Test {};

// The server's own clients take its last descriptors; further clients wait
// while every accept fails, and are served as soon as the first ones leave.
TEST_F(Exhaustion, OutOfDescriptorsNewClientsWaitAndAreServedOnceOthersLeave) {
    constexpr int ROOM = 4, WAITING = 3;
    ServerChild child([] { limitDescriptors(ROOM); });
    ASSERT_NE(child.port(), 0);

    // One at a time: UndefinedBehaviorSanitizer needs two descriptors for its
    // first check of each virtual call, which a service makes on its first
    // receive, so the first service must receive while some are left.
    Clients first;
    ASSERT_EQ(connectInTurn(child.port(), ROOM, first), ROOM);
    Clients waiting = arriveWhileShort(child, WAITING);
    first.clear();
    expectServedAtLast(waiting);
    EXPECT_EQ(child.finish(), "");
}

// Memory runs out: the listener cannot even make the object for an accepted
// connection. Clients wait, and are served once memory is to be had again.
TEST_F(Exhaustion, OutOfMemoryNewClientsWaitAndAreServedOnceMemoryReturns) {
    if (!ALLOCATIONS_FAILABLE) GTEST_SKIP() << "operator new cannot be replaced here";
    constexpr int WAITING = 3;
    ServerChild child([] { failAllocations(true); }, [] { failAllocations(false); });
    ASSERT_NE(child.port(), 0);

    Clients waiting = arriveWhileShort(child, WAITING);
    child.relieve();
    expectServedAtLast(waiting);
    EXPECT_EQ(child.finish(), "");
}

// Every service thread takes address space for its stack. When none is left,
// the client whose service cannot start is disconnected, the server goes on,
// and serves new clients once earlier ones have left and freed their stacks.
TEST_F(Exhaustion, NoRoomForAThreadTurnsClientsAwayUntilOthersLeave) {
    if (!ADDRESS_SPACE_LIMITABLE) GTEST_SKIP() << "no address-space limit under a sanitizer";
    constexpr int CLIENTS = 64;
    constexpr std::size_t SERVICE_STACK = 512 * 1024;
    ServerChild child([] {
        Vantrel::Thread::setStackSize(SERVICE_STACK);
        limitAddressSpace(16 * SERVICE_STACK);
    });
    ASSERT_NE(child.port(), 0);

    Clients clients;
    const int servedCount = connectInTurn(child.port(), CLIENTS, clients);
    EXPECT_GT(servedCount, 0);
    EXPECT_LT(servedCount, CLIENTS) << "no thread failed to start: the limit was too high";

    clients.clear();
    const bool servedAgain = waitUntil([&] {
        TestClient late;
        late.connect(loopback::at(child.port()));
        return served(late, "after the others left");
    });
    EXPECT_TRUE(servedAgain);
    EXPECT_EQ(child.finish(), "");
    std::cout << "[ figures  ] " << CLIENTS - servedCount << " of " << CLIENTS
              << " clients turned away for want of a thread, none lost\n";
}

}  // namespace
}  // namespace reliability
