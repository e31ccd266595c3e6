// Faults from peers: clients that reset their connection mid-exchange, and
// clients that leave while the server is still sending to them. Each must
// cost only that client's service: a failed transfer, never a SIGPIPE, no
// leaked descriptor or thread, and the other clients go on.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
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
            client.sendAll(
                Vantrel::ByteBuffer(std::string_view(message).substr(0, message.size() / 2)));
            return client.reset();
        case Misbehaviour::closeWithReplyUnread:
            client.sendAll(Vantrel::ByteBuffer(message));
            return client.disconnect();
    }
}

// Exchanges long messages, each checked byte for byte, until told to stop.
void exchangeUntil(const std::atomic<bool>& done, unsigned short port, std::atomic<int>& verified,
                   std::atomic<int>& mismatches) {
    const Vantrel::ByteBuffer message(randomBytes(LONGEST_MESSAGE, 3, false));
    try {
        TCPClient client;
        client.connect(loopback::at(port));
        while (!done) {
            client.sendAll(message);
            if (receiveBytes(client, message.size()) != message.bytes()) ++mismatches;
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
TEST_F(PeerFaults, ResetsMidExchangeCostOnlyTheirOwnService) {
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
    const std::string text = "still serving";
    after.sendAll(Vantrel::ByteBuffer(text));
    EXPECT_EQ(receiveBytes(after, text.size()), text);
    after.disconnect();
    server.stop();
    Vantrel::Thread::joinAll();

    // A client that resets before its handshake has reached the listen queue
    // is never accepted; every one that was has had its service end.
    const int accepted = server.processedClients();
    EXPECT_LE(accepted, INJECTED + STEADY_CLIENTS + 1);
    EXPECT_EQ(factory.ledger.servicesEnded, accepted);
    EXPECT_GT(factory.ledger.failedTransfers, 0);
    for (const auto& [code, count] : factory.ledger.failures()) {
        EXPECT_TRUE(code == ECONNRESET || code == EPIPE) << count << " x " << std::strerror(code);
    }
    std::cout << "[ figures  ] " << INJECTED << " resets mid-exchange, "
              << accepted - STEADY_CLIENTS - 1 << " of them accepted; "
              << factory.ledger.failedTransfers << " failed transfers; " << verified
              << " echoes of 64 KiB verified meanwhile\n";
}

// Sends one block to its client again and again, as a server pushing data
// does, until the client has gone: every failed send is noted, and the third
// ends the service. Bounded in count, should a client never leave.
class StreamService : public Vantrel::Thread {
public:
    StreamService(Vantrel::TCPConnection* connection, ServiceLedger& ledger)
        : connection(connection), ledger(ledger) {}
    ~StreamService() override { ledger.ended(); }

    static std::string block() { return randomBytes(16 * 1024, 5, false); }

protected:
    void run() override {
        constexpr int FAILURES_TO_GIVE_UP = 3, MOST_BLOCKS = 100000;
        const Vantrel::ByteBuffer data(block());
        int failures = 0;
        for (int sent = 0; sent < MOST_BLOCKS && failures < FAILURES_TO_GIVE_UP; ++sent) {
            try {
                connection->sendAll(data);
            } catch (const Vantrel::Exception& e) {
                ledger.failed(e.getCode());
                ++failures;
            }
        }
        connection->disconnect();
    }

private:
    std::unique_ptr<Vantrel::TCPConnection> connection;
    ServiceLedger& ledger;
};

class StreamFactory : public Vantrel::TCPServiceFactory {
public:
    Vantrel::Thread* createService(Vantrel::TCPConnection* connection) override {
        return new StreamService(connection, ledger);
    }

    ServiceLedger ledger;
};

class LeavingPeers : public EchoServerTest {
protected:
    StreamFactory streams;
};

// Reads a few blocks of the stream, checking every byte, then closes (with
// data unread, so the connection resets) or resets outright.
void readThenLeave(unsigned short port, bool reset, std::atomic<int>& mismatches) {
    constexpr int BLOCKS_READ = 3;
    const std::string expected = StreamService::block();
    TestClient client;
    client.connect(loopback::at(port));
    for (int i = 0; i < BLOCKS_READ; ++i) {
        if (receiveBytes(client, expected.size()) != expected) ++mismatches;
    }
    if (reset) return client.reset();
    client.disconnect();
}

// Once its peer has gone, the first send fails with ECONNRESET and every later
// one with EPIPE: each of those would end the process with SIGPIPE unless the
// send asks for no signal.
TEST_F(LeavingPeers, SendsToAPeerThatLeftFailWithoutASignal) {
    constexpr int ROUNDS = 50;
    Vantrel::TCPThreadedServer server;
    server.start(streams, 0);
    const unsigned short port = listeningPort(server);
    ASSERT_NE(port, 0);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> leaving;
    for (const bool reset : {false, true}) {
        leaving.emplace_back([&, reset] {
            for (int round = 0; round < ROUNDS; ++round) {
                EXPECT_NO_THROW(readThenLeave(port, reset, mismatches));
            }
        });
    }
    for (std::thread& client : leaving) client.join();
    server.stop();
    Vantrel::Thread::joinAll();

    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(server.processedClients(), 2 * ROUNDS);
    EXPECT_EQ(streams.ledger.servicesEnded, 2 * ROUNDS);
    const std::map<int, int> failures = streams.ledger.failures();
    EXPECT_GT(failures.count(EPIPE), 0u);
    for (const auto& [code, count] : failures) {
        EXPECT_TRUE(code == ECONNRESET || code == EPIPE) << count << " x " << std::strerror(code);
    }
    std::cout << "[ figures  ] " << 2 * ROUNDS << " peers left mid-stream; "
              << streams.ledger.failedTransfers << " failed sends, none signalled\n";
}

}  // namespace
}  // namespace reliability
