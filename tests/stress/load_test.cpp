// Load: many clients exchanging messages of every size with a threaded echo
// server, a stop() in the middle of it, and a burst of UDP datagrams. Every
// byte that comes back is compared with what was sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "echo_server.h"
#include "vantrel/exception.h"
#include "vantrel/tcpclient.h"
#include "vantrel/udpnode.h"

namespace reliability {
namespace {

using Vantrel::TCPClient;

// What one message is: a text (its bytes and a zero byte on the wire) or a
// buffer of any bytes, `length` bytes on the wire, cut from a shared pattern.
struct Message {
    bool text;
    std::size_t length;
    std::size_t offset;
};

// A length from 1 byte to 64 KiB, spread evenly over the powers of two, so
// that short lengths are as common as long ones.
std::size_t spreadLength(std::uint64_t hash) {
    const std::uint64_t range = std::uint64_t{1} << (hash % 17);
    return static_cast<std::size_t>(1 + (hash >> 8) % range);
}

// The first four messages of every client are the extremes: one byte and
// 64 KiB, as text and as buffer.
Message plan(int client, int number) {
    constexpr int EXTREMES = 4;
    const std::uint64_t h = mix(static_cast<std::uint64_t>(client) << 32 | number);
    const std::size_t offset = (h >> 32) % LONGEST_MESSAGE;
    if (number < EXTREMES) {
        return {number % 2 == 0, number < 2 ? 1 : LONGEST_MESSAGE, offset};
    }
    return {(h >> 63) == 0, spreadLength(h), offset};
}

// Twice the longest message, so that any offset leaves room for one.
const std::string& bufferPattern() {
    static const std::string pattern = randomBytes(2 * LONGEST_MESSAGE, 1, false);
    return pattern;
}

const std::string& textPattern() {
    static const std::string pattern = randomBytes(2 * LONGEST_MESSAGE, 2, true);
    return pattern;
}

// What all clients report: progress, and the first mismatch seen. The client
// that completes message number `midwayAt` of all runs `midway` on its thread,
// while the others go on with their exchanges.
class Tally {
public:
    Tally(int midwayAt, std::function<void()> midway)
        : midwayAt(midwayAt), midway(std::move(midway)) {}

    void verified(std::size_t bytes) {
        bytesVerified += bytes;
        if (++messagesDone == midwayAt) midway();
    }
    void mismatch(int client, int number, const std::string& what) {
        const std::lock_guard<std::mutex> guard(mutex);
        if (++mismatches == 1) {
            firstMismatch = "client " + std::to_string(client) + ", message " +
                            std::to_string(number) + ": " + what;
        }
    }
    std::string first() {
        const std::lock_guard<std::mutex> guard(mutex);
        return firstMismatch;
    }

    std::atomic<int> messagesDone{0};
    std::atomic<std::uint64_t> bytesVerified{0};
    std::atomic<int> mismatches{0};

private:
    const int midwayAt;
    const std::function<void()> midway;
    std::mutex mutex;
    std::string firstMismatch;
};

// Sends one message and checks its echo byte for byte; returns what was wrong.
std::string exchange(TCPClient& client, const Message& message) {
    if (message.text) {
        const std::string text = textPattern().substr(message.offset, message.length - 1);
        client << text;
        std::string echoed;
        if (!receiveText(client, echoed)) return "text echo cut short";
        return echoed == text ? "" : "text echo differs";
    }
    const Vantrel::ByteBuffer bytes(
        std::string_view(bufferPattern()).substr(message.offset, message.length));
    client.sendAll(bytes);
    const std::string echoed = receiveBytes(client, message.length);
    if (echoed.size() < message.length) return "buffer echo cut short";
    return echoed == bytes.bytes() ? "" : "buffer echo differs";
}

void runClient(TCPClient& client, int id, int messages, Tally& tally) {
    int number = 0;
    try {
        for (; number < messages; ++number) {
            const Message message = plan(id, number);
            const std::string fault = exchange(client, message);
            if (!fault.empty()) return tally.mismatch(id, number, fault);
            tally.verified(message.length);
        }
        client.disconnect();
    } catch (const Vantrel::Exception& e) {
        tally.mismatch(id, number, e.getMethod() + ": " + e.getMessage());
    }
}

// Connects the clients one at a time, each once the one before has its
// service: the listen queue holds only 5, and a connect that finds it full
// waits a second or more before it tries again.
std::vector<std::unique_ptr<TCPClient>> connectInTurn(Vantrel::TCPThreadedServer& server,
                                                      unsigned short port, int count) {
    std::vector<std::unique_ptr<TCPClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<TCPClient>());
        clients.back()->connect(loopback::at(port));
        if (!waitUntil([&] { return server.processedClients() == i + 1; })) break;
    }
    return clients;
}

class Load : public EchoServerTest {};

// All clients connect, then exchange their messages at once. When a quarter of
// the messages have come back, the client that completed the last of them
// stops the server: the port closes, and the services go on until their
// clients are done, losing nothing.
TEST_F(Load, EveryByteComesBackAndStopMidExchangeLosesNothing) {
    constexpr int CLIENTS = 200, MESSAGES = 200, TOTAL = CLIENTS * MESSAGES;
    Vantrel::TCPThreadedServer server;
    server.start(factory, 0);
    const unsigned short port = listeningPort(server);
    ASSERT_NE(port, 0);
    auto connected = connectInTurn(server, port, CLIENTS);
    ASSERT_EQ(server.processedClients(), CLIENTS);

    bool lateClientRefused = false;
    std::chrono::steady_clock::duration stopTime{};
    Tally tally(TOTAL / 4, [&] {
        const auto stopping = std::chrono::steady_clock::now();
        server.stop();
        stopTime = std::chrono::steady_clock::now() - stopping;
        try {
            TCPClient().connect(loopback::at(port));
        } catch (const Vantrel::Exception&) {
            lateClientRefused = true;
        }
    });
    std::vector<std::thread> clients;
    for (int id = 0; id < CLIENTS; ++id) {
        clients.emplace_back(runClient, std::ref(*connected[id]), id, MESSAGES, std::ref(tally));
    }
    for (std::thread& client : clients) client.join();

    EXPECT_EQ(tally.mismatches, 0) << tally.first();
    EXPECT_EQ(tally.messagesDone, TOTAL);
    EXPECT_TRUE(lateClientRefused);
    EXPECT_EQ(server.processedClients(), CLIENTS);
    Vantrel::Thread::joinAll();
    EXPECT_EQ(factory.ledger.servicesEnded, CLIENTS);
    EXPECT_EQ(factory.ledger.failedTransfers, 0);
    EXPECT_EQ(factory.ledger.bytesEchoed, tally.bytesVerified);

    std::cout << "[ figures  ] " << CLIENTS << " clients x " << MESSAGES << " messages, "
              << tally.bytesVerified << " bytes verified; stop() after " << TOTAL / 4
              << " messages took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stopTime).count() << " ms\n";
}

// A datagram: its number and length in front, then bytes that follow from the
// number. Any change to it, or a datagram cut short, is visible.
constexpr std::size_t HEADER = 8;
constexpr std::size_t LONGEST_DATAGRAM = 65507;  // the most one IPv4 UDP datagram carries
constexpr std::uint32_t END_OF_BURST = 0xffffffff;

std::string datagram(std::uint32_t number) {
    const std::size_t length = std::min(HEADER - 1 + spreadLength(mix(number)), LONGEST_DATAGRAM);
    std::string bytes = randomBytes(length, number, false);
    const std::uint32_t header[2] = {number, static_cast<std::uint32_t>(length)};
    std::memcpy(&bytes[0], header, HEADER);
    return bytes;
}

std::string endOfBurst() {
    const std::uint32_t header[2] = {END_OF_BURST, HEADER};
    return std::string(reinterpret_cast<const char*>(header), HEADER);
}

// What the receiver saw.
struct Arrivals {
    std::set<std::uint32_t> numbers;
    std::uint64_t bytes = 0;
    int faults = 0;
    std::string firstFault;

    void fault(const std::string& what) {
        if (++faults == 1) firstFault = what;
    }
};

// Receives datagrams until the end-of-burst marker, checking each one.
void receiveBurst(Vantrel::UDPNode& node, std::uint32_t sent, unsigned short sender,
                  Arrivals& arrivals) {
    Vantrel::ByteBuffer area(LONGEST_DATAGRAM + 1);
    Vantrel::Address from(Vantrel::Address::ANY_IP, 0, false);
    for (;;) {
        node.receivefrom(from, area);
        std::uint32_t header[2] = {0, 0};
        std::memcpy(header, area.pointer(), std::min<std::size_t>(HEADER, area.size()));
        if (header[0] == END_OF_BURST) return;
        const std::string what = "datagram " + std::to_string(header[0]) + ": ";
        if (from.getPort() != sender || from.getIPString(0) != "127.0.0.1") {
            arrivals.fault(what + "wrong sender");
        } else if (header[0] >= sent || !arrivals.numbers.insert(header[0]).second) {
            arrivals.fault(what + "unknown or repeated");
        } else if (datagram(header[0]) != area.bytes()) {
            arrivals.fault(what + "changed or cut short");
        } else {
            arrivals.bytes += area.size();
        }
    }
}

// A sender outpaces its receiver: datagrams may be dropped, but each one that
// arrives is whole and unchanged, and arrives once.
TEST_F(Load, UdpBurstArrivesIntactOrNotAtAll) {
    constexpr std::uint32_t DATAGRAMS = 5000;
    Vantrel::UDPNode receiver, sender;
    receiver.open(0);
    sender.open(0);
    const auto to = loopback::at(receiver.getAddress().getPort());

    Arrivals arrivals;
    std::atomic<bool> received{false};
    std::thread receiving([&] {
        try {
            receiveBurst(receiver, DATAGRAMS, sender.getAddress().getPort(), arrivals);
        } catch (const Vantrel::Exception& e) {
            arrivals.fault(e.getMethod() + ": " + e.getMessage());
        }
        received = true;
    });
    for (std::uint32_t number = 0; number < DATAGRAMS; ++number) {
        sender.sendto(to, Vantrel::ByteBuffer(datagram(number)));
    }
    // The marker may be dropped as well: repeat it until the receiver is done.
    const Vantrel::ByteBuffer marker(endOfBurst());
    EXPECT_TRUE(waitUntil([&] {
        sender.sendto(to, marker);
        return received.load();
    }));
    receiving.join();
    receiver.close();
    sender.close();

    EXPECT_EQ(arrivals.faults, 0) << arrivals.firstFault;
    EXPECT_GT(arrivals.numbers.size(), 0u);
    std::cout << "[ figures  ] UDP burst: " << arrivals.numbers.size() << " of " << DATAGRAMS
              << " datagrams arrived, " << arrivals.bytes << " bytes verified\n";
}

}  // namespace
}  // namespace reliability
