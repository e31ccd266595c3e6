/*
 * Tests Address: built from dotted text, a host name or a sockaddr_in, with forward and reverse
 * lookups, the state left after a failed lookup, the fields of out-of-range errors, and consistent
 * results when many threads resolve at once. expectThrows checks each field of a plain Exception
 * and fails on a resolver exception or none. socketAddress builds the sockaddr_in inputs.
 */
#include "vantrel/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/exception.h"

using Vantrel::Address;
using Vantrel::Exception;
using Vantrel::HLibCException;

namespace {

// Rejected by the resolver itself (empty label): no query leaves the machine.
const char* const UNRESOLVABLE = "nonexistent..invalid";

// Runs the call, expecting a plain Exception with exactly these fields.
template <typename Call>
void expectThrows(Call&& call, const std::string& method, const std::string& message, int code) {
    try {
        call();
        // Reached only if the call returned normally.
        ADD_FAILURE() << "no exception from " << method;
    } catch (const HLibCException& e) {
        // This handler comes before the base handler because an HLibCException is also an
        // Exception and would otherwise pass as the plain kind this helper expects.
        ADD_FAILURE() << "resolver exception from " << method << ": " << e.what();
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMethod(), method);
        EXPECT_EQ(e.getMessage(), message);
        EXPECT_STREQ(e.what(), message.c_str());
        EXPECT_EQ(e.getCode(), code);
    }
}

sockaddr_in socketAddress(const char* dotted, unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // The return value is ignored, so text that does not parse leaves a zero address.
    inet_aton(dotted, &address.sin_addr);
    return address;
}

}  // namespace

TEST(Address, AnyIPWithoutLookup) {
    const Address any(Address::ANY_IP, 80, false);
    EXPECT_EQ(Address::ANY_IP, "0.0.0.0");
    EXPECT_EQ(any.getName(), "");
    EXPECT_EQ(any.getNumAliases(), 0u);
    ASSERT_EQ(any.getNumIPs(), 1u);
    EXPECT_EQ(any.getIPString(0), "0.0.0.0");
    EXPECT_EQ(any.getPort(), 80);

    const sockaddr_in converted = any;
    EXPECT_EQ(converted.sin_family, AF_INET);
    EXPECT_EQ(converted.sin_addr.s_addr, htonl(INADDR_ANY));
    // The bytes of sin_port are in network order whatever the host: port 80 is 0x0050, so 0x00
    // comes first and 0x50 second.
    const auto* portBytes = reinterpret_cast<const unsigned char*>(&converted.sin_port);
    EXPECT_EQ(portBytes[0], 0x00);
    EXPECT_EQ(portBytes[1], 0x50);
    const char zeros[sizeof converted.sin_zero] = {};
    EXPECT_EQ(std::memcmp(converted.sin_zero, zeros, sizeof zeros), 0);
}

TEST(Address, DottedTextIsNotStoredAsName) {
    const Address address("192.0.2.7", 1234, false);
    EXPECT_EQ(address.getName(), "");
    EXPECT_EQ(address.getNumAliases(), 0u);
    ASSERT_EQ(address.getNumIPs(), 1u);
    EXPECT_EQ(address.getIPString(0), "192.0.2.7");
    EXPECT_EQ(address.getPort(), 1234);
}

TEST(Address, HostNameIsResolvedWhateverTheFlag) {
    // With the flag false, text that is not dotted is still resolved.
    for (bool doLookup : {false, true}) {
        const Address address("localhost", 7, doLookup);
        EXPECT_EQ(address.getName(), "localhost") << doLookup;
        ASSERT_GE(address.getNumIPs(), 1u);
        EXPECT_EQ(address.getIPString(0), "127.0.0.1");
        EXPECT_EQ(address.getPort(), 7);
    }
}

TEST(Address, ReverseLookupReplacesTheLists) {
    Address address("127.0.0.1", 9, false);
    // With no argument, lookup resolves the stored IP in reverse and replaces name and IP list.
    address.lookup();
    EXPECT_EQ(address.getName(), "localhost");
    ASSERT_GE(address.getNumIPs(), 1u);
    EXPECT_EQ(address.getIPString(0), "127.0.0.1");
    EXPECT_EQ(address.getPort(), 9);
}

TEST(Address, UnknownHostThrowsResolverException) {
    try {
        Address address(UNRESOLVABLE, 80, true);
        ADD_FAILURE() << "resolved " << UNRESOLVABLE;
    } catch (const HLibCException& e) {
        EXPECT_EQ(e.getMethod(), "Address::lookup()");
        EXPECT_EQ(e.getCode(), HOST_NOT_FOUND);
        EXPECT_STREQ(e.what(), hstrerror(HOST_NOT_FOUND));
    }
}

TEST(Address, FailedLookupChangesNothing) {
    Address address("127.0.0.1", 5, false);
    // The throwing lookup must leave the name, the IPs and the port as they were.
    EXPECT_THROW(address.lookup(UNRESOLVABLE), HLibCException);
    EXPECT_EQ(address.getName(), "");
    ASSERT_EQ(address.getNumIPs(), 1u);
    EXPECT_EQ(address.getIPString(0), "127.0.0.1");
    EXPECT_EQ(address.getPort(), 5);
}

TEST(Address, IndexesOutOfRange) {
    const Address address("10.1.2.3", 0, false);
    EXPECT_EQ(address.getIPString(0), "10.1.2.3");
    // Index 1 is one past the only IP; 0xffffffff is the largest unsigned value.
    for (unsigned int index : {1u, 2u, 0xffffffffu}) {
        expectThrows([&] { address.getIPString(index); }, "Address::getIPString()",
                     "Index out of Range", 258);
    }
    // There are no aliases, so even index 0 is out of range.
    for (unsigned int index : {0u, 1u}) {
        expectThrows([&] { address.getAliasName(index); }, "Address::getAliasName()",
                     "Index out of Range", 258);
    }
}

TEST(Address, SocketAddressRoundTripKeepsPortBytes) {
    // 0xABCD has two distinct bytes, so a byte swap would show as 0xCDAB.
    const sockaddr_in original = socketAddress("127.0.0.2", 0xABCD);
    const Address address(original);
    EXPECT_EQ(address.getPort(), 0xABCD);
    EXPECT_EQ(address.getName(), "");
    EXPECT_EQ(address.getNumAliases(), 0u);
    ASSERT_EQ(address.getNumIPs(), 1u);

    const sockaddr_in back = address;
    EXPECT_EQ(back.sin_port, original.sin_port);
    EXPECT_EQ(back.sin_addr.s_addr, original.sin_addr.s_addr);
    EXPECT_EQ(back.sin_family, AF_INET);
}

TEST(Address, AssigningSocketAddressDiscardsResolution) {
    Address address("localhost", 1, true);
    // Assigning a sockaddr_in drops the name and resolved IPs of the earlier lookup.
    address = socketAddress("127.0.0.3", 4321);
    EXPECT_EQ(address.getName(), "");
    EXPECT_EQ(address.getNumAliases(), 0u);
    ASSERT_EQ(address.getNumIPs(), 1u);
    EXPECT_EQ(address.getIPString(0), "127.0.0.3");
    EXPECT_EQ(address.getPort(), 4321);
}

TEST(Address, ConcurrentResolutionIsConsistent) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read after every join, so no counter
    // is shared.
    std::vector<int> failures(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < ROUNDS; ++round) {
                Address byName("localhost", 1, true);
                Address byNumber("127.0.0.1", 2, false);
                byNumber.lookup();
                if (byName.getName() != "localhost" || byName.getIPString(0) != "127.0.0.1" ||
                    byNumber.getName() != "localhost" || byNumber.getIPString(0) != "127.0.0.1")
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}
