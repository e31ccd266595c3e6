// Binary buffers, whole transfers, framed texts and time-outs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "vantrel/exception.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpclient.h"
#include "vantrel/tcpserver.h"
#include "vantrel/textreader.h"
#include "vantrel/udpnode.h"

using std::chrono::milliseconds;
using Vantrel::Address;
using Vantrel::ByteBuffer;
using Vantrel::Exception;
using Vantrel::StringBuffer;
using Vantrel::TCPClient;
using Vantrel::TCPConnection;
using Vantrel::TCPServer;
using Vantrel::TextReader;
using Vantrel::UDPNode;
using Clock = std::chrono::steady_clock;

namespace {

using Transfers = loopback::Test;

// Bytes 0..250 over and over: zeros included, and a cut shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// Runs the call, which must throw ETIMEDOUT after about the time-out, and
// returns the exception's message.
template <typename Call>
std::string expectTimeout(milliseconds timeout, Call call) {
    const auto before = Clock::now();
    try {
        call();
        ADD_FAILURE() << "no time-out";
        return "";
    } catch (const Exception& e) {
        const auto took = Clock::now() - before;
        EXPECT_EQ(e.getCode(), ETIMEDOUT) << e.getMessage();
        EXPECT_GE(took, timeout - milliseconds(5));
        EXPECT_LT(took, timeout + milliseconds(100));
        return e.getMessage();
    }
}

}  // namespace

TEST_F(Transfers, ByteBufferKeepsExactlyTheBytesReceivedZerosIncluded) {
    loopback::Connection c;
    const std::string binary("\0a\0\xff\0", 5);
    EXPECT_EQ(c.client.send(ByteBuffer(binary)), 5);  // no terminating zero added

    ByteBuffer received(64u);
    EXPECT_EQ(received.size(), 0u);
    EXPECT_EQ(c.accepted->receive(received), 5);
    EXPECT_EQ(received.bytes(), binary);

    // The same buffer again: it holds only what the latest receive brought.
    c.client.send(ByteBuffer(std::string_view("xy")));
    EXPECT_EQ(c.accepted->receive(received), 2);
    EXPECT_EQ(received.bytes(), "xy");
    received.prepare();
    EXPECT_EQ(received.size(), 64u);
    received.update(0);
    EXPECT_TRUE(received.bytes().empty());
}

TEST_F(Transfers, WholeTransfersOf64MiBAgainstASlowReader) {
    loopback::Connection c;
    const std::string bytes = pattern(64u << 20);
    c.accepted->setFlags(MSG_DONTWAIT);  // receiveAll waits all the same
    ByteBuffer received(static_cast<unsigned int>(bytes.size()));
    std::thread reader([&] {
        std::this_thread::sleep_for(milliseconds(50));  // the sender fills the socket first
        EXPECT_EQ(c.accepted->receiveAll(received), bytes.size());
    });
    c.client.setFlags(MSG_DONTWAIT);  // sendAll waits for room all the same
    EXPECT_EQ(c.client.sendAll(ByteBuffer(bytes)), bytes.size());
    reader.join();
    EXPECT_TRUE(received.bytes() == bytes) << "the stream differs";
}

TEST_F(Transfers, SendAllWaitsForRoomEvenWhenAskedNotTo) {
    loopback::Connection c;
    c.client.setFlags(MSG_DONTWAIT);
    const ByteBuffer chunk(std::string(64 << 10, 'f'));
    std::size_t queued = 0;
    try {
        for (;;) queued += static_cast<std::size_t>(c.client.send(chunk));
    } catch (const Exception& e) {
        ASSERT_EQ(e.getCode(), EAGAIN);  // full: the next send has no room at all
    }
    const std::string more = pattern(1 << 20);
    ByteBuffer received(static_cast<unsigned int>(queued + more.size()));
    std::thread reader([&] { c.accepted->receiveAll(received); });
    EXPECT_EQ(c.client.sendAll(ByteBuffer(more)), more.size());
    reader.join();
    EXPECT_TRUE(received.bytes().substr(queued) == more);
}

TEST_F(Transfers, ReceiveAllReturnsWhatArrivedWhenThePeerEndsEarly) {
    loopback::Connection c;
    const std::string half = pattern(1000);
    c.client.sendAll(ByteBuffer(half));
    c.client.disconnect();
    ByteBuffer received(2000u);
    EXPECT_EQ(c.accepted->receiveAll(received), 1000u);
    EXPECT_EQ(received.bytes(), half);
}

// Three texts (one empty) sent as one byte stream, cut into two sends at every
// position, and also many texts joined into one send.
TEST_F(Transfers, TextReaderYieldsEveryTextHoweverTheStreamIsCut) {
    const std::vector<std::string> texts = {"first", "", "third text"};
    std::string stream;
    for (const std::string& text : texts) stream.append(text).push_back('\0');
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(::testing::Message() << "cut at " << cut);
        loopback::Connection c;
        c.client.sendAll(ByteBuffer(std::string_view(stream).substr(0, cut)));
        TextReader reader(*c.accepted);
        std::thread rest([&] {
            std::this_thread::sleep_for(milliseconds(1));  // arrives in a second receive
            c.client.sendAll(ByteBuffer(std::string_view(stream).substr(cut)));
            c.client.disconnect();
        });
        std::string text;
        for (const std::string& expected : texts) {
            ASSERT_TRUE(reader.read(text));
            EXPECT_EQ(text, expected);
        }
        EXPECT_FALSE(reader.read(text));
        rest.join();
    }

    loopback::Connection c;
    for (int i = 0; i < 1000; ++i) c.client << std::to_string(i);
    c.client << std::string(200000, 'L');  // longer than the reader's first area
    c.client.disconnect();
    TextReader reader(*c.accepted);
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(reader.read(text));
        ASSERT_EQ(text, std::to_string(i));
    }
    ASSERT_TRUE(reader.read(text));
    EXPECT_EQ(text, std::string(200000, 'L'));
    EXPECT_FALSE(reader.read(text));
}

TEST_F(Transfers, TextReaderRefusesTooLongTextsAsSoonAsTheyShow) {
    loopback::Connection c;
    c.client << std::string(10, 'a');                    // exactly the limit: fine
    c.client.sendAll(ByteBuffer(std::string(11, 'b')));  // no zero byte yet
    TextReader reader(*c.accepted, 10);
    std::string text;
    ASSERT_TRUE(reader.read(text));
    EXPECT_EQ(text, std::string(10, 'a'));
    try {
        reader.read(text);  // the connection stays open: no waiting for more
        ADD_FAILURE() << "an over-long text was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getCode(), EMSGSIZE);
        EXPECT_EQ(e.getMethod(), "TextReader::read()");
    }
}

TEST_F(Transfers, TextReaderReportsAStreamThatEndsInsideAText) {
    loopback::Connection c;
    c.client << "whole";
    c.client.sendAll(ByteBuffer(std::string_view("cut sho")));
    c.client.disconnect();
    TextReader reader(*c.accepted);
    std::string text;
    ASSERT_TRUE(reader.read(text));
    try {
        reader.read(text);
        ADD_FAILURE() << "a cut text was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getCode(), EPROTO);
        EXPECT_NE(e.getMessage().find("ended inside a text"), std::string::npos);
    }
    EXPECT_EQ(text, "whole");
}

TEST_F(Transfers, ReceiveTimesOutAndCanBeRetried) {
    loopback::Connection c;
    c.accepted->setReceiveTimeout(milliseconds(200));
    std::string text;
    const std::string message = expectTimeout(milliseconds(200), [&] { *c.accepted >> text; });
    EXPECT_NE(message.find("receive timed out after 200 ms"), std::string::npos) << message;
    EXPECT_NE(message.find("127.0.0.1:"), std::string::npos) << message;

    c.client << "late";
    *c.accepted >> text;
    EXPECT_EQ(text, "late");
}

TEST_F(Transfers, SendTimesOutOnAFullSocket) {
    loopback::Connection c;
    c.client.setSendTimeout(milliseconds(200));
    const ByteBuffer large(std::string(1 << 20, 'x'));
    expectTimeout(milliseconds(200), [&] {
        for (;;) c.client.send(large);  // nobody reads
    });
}

// Timeouts set on a client before it connects hold for its connection; a
// connect to a listener whose queue is full times out.
TEST_F(Transfers, ClientTimeoutsHoldForTheConnectionItMakes) {
    TCPServer server;
    server.start(0, 0);
    const Address address = loopback::at(server.getAddress().getPort());
    TCPClient first, second;
    first.setReceiveTimeout(milliseconds(150));
    first.connect(address, milliseconds(1000));  // takes the queue's only place
    std::string text;
    expectTimeout(milliseconds(150), [&] { first >> text; });

    const std::string message =
        expectTimeout(milliseconds(300), [&] { second.connect(address, milliseconds(300)); });
    EXPECT_NE(message.find("connect timed out after 300 ms (127.0.0.1:" +
                           std::to_string(address.getPort()) + ")"),
              std::string::npos)
        << message;
    EXPECT_FALSE(second.isConnected());
    second.disconnect();
}

TEST_F(Transfers, UDPReceiveTimesOut) {
    UDPNode node;
    node.setReceiveTimeout(milliseconds(150));  // before open: kept for the socket
    node.open(0);
    Address from(Address::ANY_IP, 0, false);
    StringBuffer datagram(64u);
    expectTimeout(milliseconds(150), [&] { node.receivefrom(from, datagram); });
}

// Misuse ends in documented errors: a negative time-out is refused (and the
// old one kept), and every new transfer on a closed connection throws EBADF.
TEST_F(Transfers, BadTimeOutsAndClosedConnectionsAreRefused) {
    loopback::Connection c;
    const auto codeOf = [](auto call) {
        try {
            call();
        } catch (const Exception& e) {
            return e.getCode();
        }
        return 0;
    };
    EXPECT_EQ(codeOf([&] { c.client.setReceiveTimeout(milliseconds(-1)); }), EINVAL);
    EXPECT_EQ(codeOf([&] { c.client.setSendTimeout(milliseconds(-1)); }), EINVAL);
    TCPClient unconnected;
    EXPECT_EQ(codeOf([&] {
                  unconnected.connect(loopback::at(c.server.getAddress().getPort()),
                                      milliseconds(-5));
              }),
              EINVAL);
    unconnected.disconnect();

    c.client << "still usable";
    std::string text;
    *c.accepted >> text;
    EXPECT_EQ(text, "still usable");

    c.client.disconnect();
    ByteBuffer area(16u);
    EXPECT_EQ(codeOf([&] { c.client.sendAll(ByteBuffer(std::string_view("x"))); }), EBADF);
    EXPECT_EQ(codeOf([&] { c.client.receiveAll(area); }), EBADF);
    EXPECT_EQ(codeOf([&] { TextReader(c.client).read(text); }), EBADF);
    EXPECT_TRUE(area.bytes().empty());
}
