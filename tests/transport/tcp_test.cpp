/*
 * Tests TCPClient, TCPServer and TCPConnection over the loopback interface, each under
 * loopback::Test's descriptor count and alarm. Most tests build a loopback::Connection, meaning a
 * listening server, a client and the accepted server side, and push data through it: texts with <<
 * and >>, raw buffers with send, receive and receiveAll. The others drive a TCPServer directly to
 * check waiting, interrupting, restarting and error reporting. Exceptions are checked by method
 * name, errno code and, where it matters, the address in the message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "loopback.h"
#include "vantrel/exception.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpclient.h"
#include "vantrel/tcpserver.h"

using Vantrel::Address;
using Vantrel::ByteBuffer;
using Vantrel::Exception;
using Vantrel::StringBuffer;
using Vantrel::TCPClient;
using Vantrel::TCPConnection;
using Vantrel::TCPServer;

namespace {

// Reads exactly the given number of bytes, however the stream splits them.
std::string receiveExactly(TCPConnection& connection, unsigned int total) {
    // receiveAll keeps receiving into the sized buffer until all total bytes are in or the peer
    // ends; the expectation catches a short stream.
    ByteBuffer bytes(total);
    EXPECT_EQ(connection.receiveAll(bytes), total);
    // The result keeps embedded zero bytes, which the test comparing against "\0ab\0" relies on.
    return std::string(bytes.bytes());
}

using TCP = loopback::Test;

}  // namespace

TEST_F(TCP, TextsBothWays) {
    loopback::Connection c;
    c.client << "hello";
    std::string text = "previous content";
    *c.accepted >> text;
    EXPECT_EQ(text, "hello");

    *c.accepted << "world";
    c.client >> text;
    EXPECT_EQ(text, "world");
}

TEST_F(TCP, BuffersBothWaysWithCounts) {
    loopback::Connection c;
    // The explicit length keeps the byte \x00, where a C-string constructor would stop; of the 11
    // characters written, the first 10 are taken.
    const std::string binary("\x01\x00\xff\x7f binary", 10);
    const ByteBuffer outgoing(binary);
    // Unlike <<, send adds no terminating zero, so the count is exactly the buffer's 10 bytes.
    EXPECT_EQ(c.client.send(outgoing), 10);

    ByteBuffer incoming(10u);
    EXPECT_EQ(c.accepted->receive(incoming), 10);
    EXPECT_EQ(incoming.bytes(), binary);

    EXPECT_EQ(c.accepted->send(outgoing), 10);
    EXPECT_EQ(receiveExactly(c.client, 10), binary);
}

TEST_F(TCP, TextOnTheWireEndsWithOneZeroByte) {
    loopback::Connection c;
    c.client << ""
             << "ab";
    // Each text goes out with one zero byte after it: "" gives one byte and "ab" gives three, 4 in
    // all.
    EXPECT_EQ(receiveExactly(*c.accepted, 4), std::string("\0ab\0", 4));
}

TEST_F(TCP, BytesAfterTheFirstZeroOfOneReceiveAreDropped) {
    loopback::Connection c;
    const ByteBuffer twoTexts(std::string_view("one\0two\0", 8));
    c.client.send(twoTexts);  // both texts in one segment, so one receive
    std::string text;
    *c.accepted >> text;
    // >> takes one receive and keeps the bytes before the first zero, so "two" is discarded rather
    // than left for a later read.
    EXPECT_EQ(text, "one");
}

TEST_F(TCP, LongTextArrivesInPieces) {
    // The 10000 characters plus their zero make 10001 bytes, so at least three receives are
    // needed, since each yields at most 4096.
    loopback::Connection c;
    const std::string longText(10000, 'x');
    c.client << longText;
    std::string received, piece;
    while (received.size() < longText.size()) {
        *c.accepted >> piece;
        ASSERT_FALSE(piece.empty());
        ASSERT_LE(piece.size(), 4096u);  // one receive never yields more
        received += piece;
    }
    EXPECT_EQ(received, longText);
}

TEST_F(TCP, ClosedPeerReadsAsZeroBytesAndEmptyText) {
    loopback::Connection c;
    // After the client closes, a receive returns 0, and >> turns that into an empty text rather
    // than keeping "kept?".
    c.client.disconnect();
    EXPECT_FALSE(c.client.isConnected());
    StringBuffer buffer(16u);
    EXPECT_EQ(c.accepted->receive(buffer), 0);
    EXPECT_EQ(static_cast<std::string&>(buffer), "");
    std::string text = "kept?";
    *c.accepted >> text;
    EXPECT_EQ(text, "");
}

TEST_F(TCP, EndpointsAgree) {
    loopback::Connection c;
    EXPECT_TRUE(c.client.isConnected());
    EXPECT_TRUE(c.accepted->isConnected());

    const Address own = c.client.getOwnAddress();
    const Address serverSide = c.accepted->getConnectedAddress();
    EXPECT_EQ(own.getIPString(0), "127.0.0.1");
    EXPECT_EQ(serverSide.getPort(), own.getPort());
    EXPECT_EQ(c.peer.getPort(), own.getPort());
    EXPECT_EQ(c.peer.getIPString(0), "127.0.0.1");

    const Address listening = c.server.getAddress();
    EXPECT_EQ(listening.getIPString(0), "0.0.0.0");
    EXPECT_EQ(c.client.getConnectedAddress().getPort(), listening.getPort());
}

TEST_F(TCP, WaitForConnectionTimesOutOrReportsAClient) {
    TCPServer server;
    server.start(0, 5);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.wait4Connection(1, 0));
    // 950 ms rather than a full second leaves room for clock granularity in the one-second wait.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(950));
    EXPECT_FALSE(server.wait4Connection(0, 1000));

    TCPClient client;
    client.connect(loopback::at(server.getAddress().getPort()));
    EXPECT_TRUE(server.wait4Connection(1, 0));
    server.stop();
}

TEST_F(TCP, InterruptEndsAWaitAtOnceUntilTheNextStart) {
    TCPServer server;
    server.start(0, 5);
    std::thread waiter([&server] {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(server.wait4Connection(30, 0));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // interrupt() sets an event that the waiting thread also polls, so the 30-second wait returns
    // false well before 20 seconds.
    server.interrupt();
    waiter.join();
    EXPECT_FALSE(server.wait4Connection(30, 0));  // still signalled

    server.stop();
    // Only a restart clears the event; without it every later wait would return false at once,
    // even with a client queued.
    server.start(0, 5);  // a restart clears the event
    TCPClient client;
    client.connect(loopback::at(server.getAddress().getPort()));
    EXPECT_TRUE(server.wait4Connection(5, 0));
}

TEST_F(TCP, ConnectionOutlivesServerStop) {
    loopback::Connection c;
    // stop() closes only the listening socket; the accepted connection keeps working.
    c.server.stop();
    c.client << "still here";
    std::string text;
    *c.accepted >> text;
    EXPECT_EQ(text, "still here");
}

TEST_F(TCP, StartOnBusyPortThrowsAndStopCloses) {
    TCPServer first;
    first.start(0, 5);
    const unsigned short port = first.getAddress().getPort();

    // Counted after the first server is up, so the differences below belong to the second server
    // alone.
    const int descriptors = loopback::openDescriptors();
    TCPServer second;
    try {
        second.start(port, 5);
        ADD_FAILURE() << "bound a busy port";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMethod(), "Socket::bind()");
        EXPECT_EQ(e.getCode(), EADDRINUSE);
        EXPECT_NE(e.getMessage().find(":" + std::to_string(port)), std::string::npos)
            << e.getMessage();
    }
    // The socket stays open until stop(); the server's wake-up event lives as
    // long as the server.
    EXPECT_EQ(loopback::openDescriptors(), descriptors + 2);
    // Not listening, it would poll as hung up: no client may seem to wait.
    try {
        second.wait4Connection(0, 0);
        ADD_FAILURE() << "waited on a socket that does not listen";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMethod(), "TCPServer::wait4Connection()");
        EXPECT_EQ(e.getCode(), EINVAL);
    }
    second.stop();
    // The one extra descriptor left is the wake-up event, which closes only when the server is
    // destroyed.
    EXPECT_EQ(loopback::openDescriptors(), descriptors + 1);
}

// A restart while listening closes the old socket first, as it holds the port.
TEST_F(TCP, StartWhileListeningReopensOnTheSamePort) {
    TCPServer server;
    server.start(0, 5);
    const unsigned short port = server.getAddress().getPort();
    const int descriptors = loopback::openDescriptors();
    ASSERT_NO_THROW(server.start(port, 5));
    // An unchanged count shows the old socket was closed before the new one took the port.
    EXPECT_EQ(loopback::openDescriptors(), descriptors);
    EXPECT_EQ(server.getAddress().getPort(), port);

    TCPClient client;
    client.connect(loopback::at(port));
    ASSERT_TRUE(server.wait4Connection(5, 0));
    Address peer(Address::ANY_IP, 0, false);
    std::unique_ptr<TCPConnection> accepted(server.getConnection(peer));
    client << "after the restart";
    std::string text;
    *accepted >> text;
    EXPECT_EQ(text, "after the restart");
}

TEST_F(TCP, ServerRestartsOnItsPortAtOnce) {
    unsigned short port = 0;
    {
        loopback::Connection c;  // leaves a connection in TIME_WAIT on the port
        port = c.server.getAddress().getPort();
        c.accepted->disconnect();
        c.client.disconnect();
        c.server.stop();
    }
    TCPServer again;
    // This passes only if start() can bind while TIME_WAIT still holds the port.
    ASSERT_NO_THROW(again.start(port, 5));
    EXPECT_EQ(again.getAddress().getPort(), port);
}

TEST_F(TCP, ReconnectAfterDisconnect) {
    TCPServer server;
    server.start(0, 5);
    const Address address = loopback::at(server.getAddress().getPort());
    TCPClient client;
    Address peer(Address::ANY_IP, 0, false);
    for (const char* text : {"first", "second"}) {
        // The same client object connects again after each disconnect; each round's accepted
        // connection is destroyed when the round ends.
        client.connect(address);
        ASSERT_TRUE(server.wait4Connection(5, 0));
        std::unique_ptr<TCPConnection> accepted(server.getConnection(peer));
        client << text;
        std::string received;
        *accepted >> received;
        EXPECT_EQ(received, text);
        client.disconnect();
        EXPECT_FALSE(client.isConnected());
    }
}

TEST_F(TCP, ConnectToClosedPortThrows) {
    // closedPort() bound the port and released it, so nothing listens and the connect is refused.
    const unsigned short port = loopback::closedPort();
    TCPClient client;
    try {
        client.connect(loopback::at(port));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMethod(), "Socket::connect()");
        EXPECT_EQ(e.getCode(), ECONNREFUSED);
        EXPECT_NE(e.getMessage().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
            << e.getMessage();
    }
    EXPECT_FALSE(client.isConnected());
}

TEST_F(TCP, SendToVanishedPeerThrowsWithoutKillingTheProcess) {
    loopback::Connection c;
    c.accepted->disconnect();
    const StringBuffer payload(std::string(1000, 'p'));
    int failures = 0;
    // The first sends may still be queued by the kernel; once the peer's reset arrives, sends
    // fail. SIGPIPE must not end the process, or the count below is never reached.
    for (int i = 0; i < 100; ++i) {
        try {
            c.client.send(payload);
        } catch (const Exception& e) {
            EXPECT_TRUE(e.getCode() == EPIPE || e.getCode() == ECONNRESET) << e.getCode();
            ++failures;
        }
    }
    EXPECT_GT(failures, 0);  // and the process is still alive to count them
}

TEST_F(TCP, OperationsOnUnopenedSocketsThrow) {
    TCPClient client;
    EXPECT_FALSE(client.isConnected());
    StringBuffer buffer(std::string("x"));
    EXPECT_THROW(client.send(buffer), Exception);
    EXPECT_THROW(client.getOwnAddress(), Exception);
    TCPServer server;
    EXPECT_THROW(server.getAddress(), Exception);
    EXPECT_THROW(server.wait4Connection(0, 0), Exception);
    // disconnect() on a client that never connected must not throw.
    EXPECT_NO_THROW(client.disconnect());  // closing nothing is harmless
}

TEST_F(TCP, FlagsReachTheSocket) {
    loopback::Connection c;
    c.client << "peek";
    // With MSG_PEEK the receive leaves the bytes queued, so the next read with flags 0 returns the
    // same text.
    c.accepted->setFlags(MSG_PEEK);
    std::string text;
    *c.accepted >> text;
    c.accepted->setFlags(0);
    std::string again;
    *c.accepted >> again;  // the peeked text is still there
    EXPECT_EQ(text, "peek");
    EXPECT_EQ(again, "peek");
}
