// Closing a socket from another thread while calls are in flight on it, and
// sends that signals interrupt part-way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "vantrel/exception.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpclient.h"
#include "vantrel/tcpserver.h"
#include "vantrel/udpnode.h"

using Vantrel::Address;
using Vantrel::Buffer;
using Vantrel::ByteBuffer;
using Vantrel::Exception;
using Vantrel::Socket;
using Vantrel::StringBuffer;
using Vantrel::TCPClient;
using Vantrel::TCPConnection;
using Vantrel::TCPServer;
using Vantrel::UDPNode;
using Clock = std::chrono::steady_clock;

namespace {

using CloseRace = loopback::Test;

const std::string SECRET = "SECRET-FOR-A";

// Rounds of a race, until the count or the time is used up.
template <typename Round>
void repeatRace(int rounds, std::chrono::seconds limit, Round round) {
    const auto end = Clock::now() + limit;
    for (int i = 0; i < rounds && Clock::now() < end; ++i) round();
}

// Whatever has arrived on a connection, read without waiting.
std::string arrived(TCPConnection& connection) {
    connection.setFlags(MSG_DONTWAIT);
    ByteBuffer chunk(4096u);
    std::string bytes;
    try {
        while (connection.receive(chunk) > 0) bytes += chunk.bytes();
    } catch (const Exception& e) {
        if (e.getCode() != EAGAIN) throw;
    }
    return bytes;
}

// Runs a sender on another thread until its call throws; started() tells
// when it has sent once.
class Sender {
public:
    explicit Sender(std::function<void()> sendOnce)
        : thread([this, sendOnce] {
              try {
                  for (;;) {
                      sendOnce();
                      sent = true;
                  }
              } catch (const Exception& e) {
                  error = e.getCode();
              }
          }) {}
    ~Sender() { thread.join(); }
    void awaitFirstSend() const {
        while (!sent) std::this_thread::yield();
    }
    int join() {
        thread.join();
        thread = std::thread([] {});
        return error;
    }

private:
    std::atomic<bool> sent{false};
    int error = 0;
    std::thread thread;
};

// The senders of the datagrams that have arrived at a node, read without
// waiting.
std::vector<Address> datagramSenders(Socket& socket) {
    std::vector<Address> senders;
    for (;;) {
        ByteBuffer datagram(64u);
        Address from(Address::ANY_IP, 0, false);
        try {
            socket.recvfrom(from, datagram, MSG_DONTWAIT);
        } catch (const Exception& e) {
            if (e.getCode() == EAGAIN) return senders;
            throw;
        }
        senders.push_back(from);
    }
}

}  // namespace

// A sender loops on connection A while another thread disconnects A and at
// once connects B, which is likely to get A's descriptor number once it is
// released: nothing of A's may reach B's peer.
TEST_F(CloseRace, TCPSendsNeverReachASocketOpenedAfterTheClose) {
    TCPServer serverA, serverB;
    serverA.start(0, 64);
    serverB.start(0, 64);
    const Address addressA = loopback::at(serverA.getAddress().getPort());
    const Address addressB = loopback::at(serverB.getAddress().getPort());
    Address peer(Address::ANY_IP, 0, false);
    int rounds = 0;
    repeatRace(3000, std::chrono::seconds(2), [&] {
        TCPClient a, b;
        a.connect(addressA);
        std::unique_ptr<TCPConnection> peerA(serverA.getConnection(peer));
        Sender sender([&a] { a << SECRET; });
        sender.awaitFirstSend();
        a.disconnect();
        b.connect(addressB);
        EXPECT_EQ(sender.join(), EBADF);
        EXPECT_FALSE(a.isConnected());
        std::unique_ptr<TCPConnection> peerB(serverB.getConnection(peer));
        ASSERT_EQ(arrived(*peerB), "") << "round " << rounds;
        ++rounds;
    });
    EXPECT_GT(rounds, 20);
}

// The same with datagrams: once node X is closed, a node opened next (likely
// under X's number) never sends X's datagrams.
TEST_F(CloseRace, UDPSendsNeverLeaveThroughANodeOpenedAfterTheClose) {
    Socket target;
    target.open(Socket::UDP);
    target.bind(Address(Address::ANY_IP, 0, false));
    const Address targetAddress = loopback::at(target.getsockname().getPort());
    int rounds = 0;
    repeatRace(3000, std::chrono::seconds(2), [&] {
        UDPNode x, y;
        x.open(0);
        const unsigned short xPort = x.getAddress().getPort();
        {
            Sender sender([&] { x.sendto(targetAddress, StringBuffer(SECRET)); });
            sender.awaitFirstSend();
            x.close();
            y.open(0);
            EXPECT_EQ(sender.join(), EBADF);
        }
        const unsigned short yPort = y.getAddress().getPort();
        for (const Address& from : datagramSenders(target)) {
            ASSERT_NE(from.getPort(), yPort) << "round " << rounds;
            ASSERT_EQ(from.getPort(), xPort);
        }
        ++rounds;
    });
    EXPECT_GT(rounds, 20);
}

// A call blocked on a socket ends promptly when another thread closes it, and
// reports that with EBADF.
TEST_F(CloseRace, CloseWakesBlockedCalls) {
    struct Case {
        const char* name;
        // Sets up, returns the blocking call and the close from another thread.
        std::function<void(std::function<void()>& block, std::function<void()>& close)> arrange;
    };
    loopback::Connection receiving, sending;
    UDPNode node;
    node.open(0);
    TCPServer server;
    server.start(0, 5);
    const std::string large(1 << 20, 'x');
    std::string text;
    Address from(Address::ANY_IP, 0, false);
    StringBuffer datagram(64u);
    const Case cases[] = {
        {"receive",
         [&](auto& block, auto& close) {
             block = [&] { *receiving.accepted >> text; };
             close = [&] { receiving.accepted->disconnect(); };
         }},
        {"send on a full buffer",
         [&](auto& block, auto& close) {
             block = [&] {
                 for (;;) sending.client << large;  // nobody reads: fills both buffers
             };
             close = [&] { sending.client.disconnect(); };
         }},
        {"UDP receive",
         [&](auto& block, auto& close) {
             block = [&] { node.receivefrom(from, datagram); };
             close = [&] { node.close(); };
         }},
        {"wait for a client",
         [&](auto& block, auto& close) {
             block = [&] { server.wait4Connection(10, 0); };
             close = [&] { server.stop(); };
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::function<void()> block, close;
        test.arrange(block, close);
        std::atomic<int> error{0};
        std::atomic<Clock::rep> endedAt{0};
        std::thread blocked([&] {
            try {
                block();
            } catch (const Exception& e) {
                error = e.getCode();
            }
            endedAt = Clock::now().time_since_epoch().count();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block
        const auto closedAt = Clock::now();
        close();
        blocked.join();
        EXPECT_EQ(error, EBADF);
        EXPECT_LT(Clock::time_point(Clock::duration(endedAt.load())) - closedAt,
                  std::chrono::milliseconds(100));
    }
}

// A send that signals interrupt part-way goes on with the rest: every byte
// arrives, in order, and the count is the whole size, with and without
// SA_RESTART.
TEST_F(CloseRace, SignalsNeverCutASendShort) {
    for (const unsigned int size : {8u << 20, 64u << 20}) {
        for (const bool restart : {false, true}) {
            for (const bool asText : {false, true}) {
                SCOPED_TRACE(::testing::Message() << size << " bytes, SA_RESTART " << restart
                                                  << (asText ? ", text" : ", buffer"));
                loopback::Connection c;
                std::string bytes(size, '\0');
                for (unsigned int i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + i % 251);
                std::string received;
                std::thread reader([&] {
                    ByteBuffer chunk(64u << 10);
                    while (c.accepted->receive(chunk) > 0) received += chunk.bytes();
                });
                {
                    loopback::Interrupter interrupter(pthread_self(), std::chrono::milliseconds(1),
                                                      restart);
                    if (asText) {
                        c.client << bytes;
                        bytes.push_back('\0');
                    } else {
                        EXPECT_EQ(c.client.send(ByteBuffer(bytes)), static_cast<int>(size));
                    }
                }
                c.client.disconnect();
                reader.join();
                EXPECT_EQ(received.size(), bytes.size());
                EXPECT_TRUE(received == bytes) << "the stream differs";
            }
        }
    }
}
