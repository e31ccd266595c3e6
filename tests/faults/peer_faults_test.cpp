// Faults from peers: clients that reset their connection or vanish while the
// server is still sending to them. Each must cost only that client's service:
// no SIGPIPE, no leaked descriptor or thread, and the other clients go on.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "echo_server.h"
#include "vantrel/exception.h"
#include "vantrel/tcpclient.h"

namespace reliability {
namespace {

using Vantrel::TCPClient;

enum class Misbehaviour {
    resetBeforeAccept,    // connects and resets at once, likely before being accepted
    resetMidMessage,      // sends half a message, then resets
    closeWithReplyUnread  // sends a whole message and closes without reading the echo,
                          // so its end resets while the service is sending
};

void misbehave(unsigned short port, Misbehaviour how, std::string& message) {
    TestClient client;
    client.connect(loopback::at(port));
    switch (how) {
        case Misbehaviour::resetBeforeAccept:
            return client.reset();
        case Misbehaviour::resetMidMessage:
            sendAll(client, &message[0], message.size() / 2);
            return client.reset();
        case Misbehaviour::closeWithReplyUnread:
            sendAll(client, &message[0], message.size());
            return client.disconnect();
    }
}

// Exchanges long messages, each checked byte for byte, until told to stop.
void exchangeUntil(const std::atomic<bool>& done, unsigned short port, std::atomic<int>& verified,
                   std::atomic<int>& mismatches) {
    std::string message = randomBytes(LONGEST_MESSAGE, 3, false);
    std::string echo(message.size(), '\0');
    try {
        TCPClient client;
        client.connect(loopback::at(port));
        while (!done) {
            sendAll(client, &message[0], message.size());
            const bool whole = receiveAll(client, &echo[0], echo.size());
            if (!whole || echo != message) ++mismatches;
            ++verified;
        }
    } catch (const Vantrel::Exception&) {
        ++mismatches;
    }
}

class PeerFaults : public EchoServerTest {};

// Each kind of misbehaviour repeats on a thread of its own while steady
// clients go on exchanging long messages. (A connect right after a reset now
// and then waits a second for the kernel to retransmit its SYN: the threads
// keep those waits from adding up.)
TEST_F(PeerFaults, ResetsAndVanishedPeersCostOnlyTheirOwnService) {
    constexpr int ROUNDS = 50, STEADY_CLIENTS = 1;
    const Misbehaviour kinds[] = {Misbehaviour::resetBeforeAccept, Misbehaviour::resetMidMessage,
                                  Misbehaviour::closeWithReplyUnread};
    constexpr int INJECTED = ROUNDS * static_cast<int>(std::size(kinds));
    Vantrel::TCPThreadedServer server;
    server.start(factory, 0);
    const unsigned short port = listeningPort(server);
    ASSERT_NE(port, 0);

    std::atomic<bool> done{false};
    std::atomic<int> verified{0}, mismatches{0};
    std::vector<std::thread> steady;
    for (int i = 0; i < STEADY_CLIENTS; ++i) {
        steady.emplace_back(exchangeUntil, std::cref(done), port, std::ref(verified),
                            std::ref(mismatches));
    }
    std::vector<std::thread> misbehaving;
    for (const Misbehaviour how : kinds) {
        misbehaving.emplace_back([port, how] {
            std::string message = randomBytes(LONGEST_MESSAGE, 4, false);
            for (int round = 0; round < ROUNDS; ++round) {
                EXPECT_NO_THROW(misbehave(port, how, message));
            }
        });
    }
    for (std::thread& client : misbehaving) client.join();
    done = true;
    for (std::thread& client : steady) client.join();

    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(verified, 0);
    TCPClient after;
    after.connect(loopback::at(port));
    std::string text = "still serving", echo(text.size(), '\0');
    sendAll(after, &text[0], text.size());
    EXPECT_TRUE(receiveAll(after, &echo[0], echo.size()));
    EXPECT_EQ(echo, text);
    after.disconnect();
    server.stop();
    Vantrel::Thread::joinAll();

    // A client that resets before its handshake has reached the listen queue
    // is never accepted; every one that was has had its service end.
    const int accepted = server.processedClients();
    EXPECT_LE(accepted, INJECTED + STEADY_CLIENTS + 1);
    EXPECT_EQ(factory.ledger.servicesEnded, accepted);
    EXPECT_GT(factory.ledger.servicesFailed, 0);
    for (const auto& [code, count] : factory.ledger.failures()) {
        EXPECT_TRUE(code == ECONNRESET || code == EPIPE) << count << " x " << std::strerror(code);
    }
    std::cout << "[ figures  ] " << INJECTED << " resets and vanished peers, "
              << accepted - STEADY_CLIENTS - 1 << " of them accepted; "
              << factory.ledger.servicesFailed << " services ended by a failed transfer; "
              << verified << " echoes of 64 KiB verified meanwhile\n";
}

}  // namespace
}  // namespace reliability
