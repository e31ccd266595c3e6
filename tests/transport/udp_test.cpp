/*
 * Exercises UDPNode over the loopback interface inside the loopback::Test fixture. Nodes open on
 * port 0, so the system picks free ports, and NodePair sends to its second node through a loopback
 * address built from that node's port. The tests cover binding, a round trip that reports the
 * sender, the error and descriptor count when a port is taken, and reopening after close.
 */
#include <gtest/gtest.h>

#include <string>

#include "loopback.h"
#include "vantrel/exception.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/udpnode.h"

using Vantrel::Address;
using Vantrel::Exception;
using Vantrel::StringBuffer;
using Vantrel::UDPNode;

namespace {

// Two nodes on ephemeral ports of the loopback interface.
struct NodePair {
    UDPNode first, second;
    NodePair() {
        first.open(0);
        second.open(0);
    }
    Address secondAddress() { return loopback::at(second.getAddress().getPort()); }
};

using UDP = loopback::Test;

}  // namespace

TEST_F(UDP, BoundToAllInterfacesOnTheGivenPort) {
    UDPNode node;
    node.open(0);
    const Address local = node.getAddress();
    EXPECT_EQ(local.getIPString(0), "0.0.0.0");
    EXPECT_NE(local.getPort(), 0);
}

TEST_F(UDP, TextArrivesWithItsSender) {
    // The empty string checks that a zero-length datagram arrives as empty; each pass opens fresh
    // nodes.
    for (const std::string& text : {std::string("datagram"), std::string()}) {
        NodePair nodes;
        nodes.first.sendto(nodes.secondAddress(), StringBuffer(text));
        StringBuffer received(4096u);
        // Starting from ANY_IP and port 0 shows that receivefrom filled in the sender.
        Address sender(Address::ANY_IP, 0, false);
        nodes.second.receivefrom(sender, received);
        EXPECT_EQ(static_cast<std::string&>(received), text);
        EXPECT_EQ(sender.getIPString(0), "127.0.0.1");
        EXPECT_EQ(sender.getPort(), nodes.first.getAddress().getPort());
    }
}

TEST_F(UDP, BusyPortThrowsAndCloseReleasesTheSocket) {
    UDPNode holder;
    holder.open(0);
    const int descriptors = loopback::openDescriptors();
    UDPNode node;
    try {
        node.open(holder.getAddress().getPort());
        ADD_FAILURE() << "bound a busy port";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMethod(), "Socket::bind()");
        EXPECT_EQ(e.getCode(), EADDRINUSE);
    }
    // The failed open still holds one descriptor until close releases it.
    EXPECT_EQ(loopback::openDescriptors(), descriptors + 1);
    node.close();
    EXPECT_EQ(loopback::openDescriptors(), descriptors);
}

TEST_F(UDP, ReopenAfterClose) {
    NodePair nodes;
    nodes.second.close();
    EXPECT_THROW(nodes.second.getAddress(), Exception);
    nodes.second.open(0);
    nodes.first.sendto(nodes.secondAddress(), StringBuffer(std::string("again")));
    StringBuffer received(64u);
    Address sender(Address::ANY_IP, 0, false);
    nodes.second.receivefrom(sender, received);
    EXPECT_EQ(static_cast<std::string&>(received), "again");
}
