/*
 * Implements the helpers that the load and capacity suites share. Text is read from a connection
 * piece by piece until a piece turns out shorter than its byte count, and test data comes from
 * chaining mix() over a seed. Each echo service reports to its factory's ledger: counters are
 * atomics, and the map of failure codes sits behind the ledger's mutex. The fixture records the
 * active thread count in SetUp and, after joinAll(), expects that same count in TearDown.
 */
#include "echo_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "vantrel/exception.h"

namespace reliability {

std::string receiveBytes(Vantrel::TCPConnection& connection, std::size_t length) {
    Vantrel::ByteBuffer bytes(static_cast<unsigned int>(length));
    connection.receiveAll(bytes);
    return std::string(bytes.bytes());
}

bool receiveText(Vantrel::TCPConnection& connection, std::string& text) {
    text.clear();
    for (;;) {
        // A fresh buffer for each piece, so no bytes left over from the last piece get appended.
        Vantrel::StringBuffer piece(Vantrel::StringBuffer::DEFAULT_CAPACITY);
        const int count = connection.receive(piece);
        // A count of 0 means the peer closed before the zero byte came.
        if (count == 0) return false;
        const std::string& part = piece;
        text += part;
        // A piece shorter than the count held the zero byte.
        if (part.size() < static_cast<std::size_t>(count)) {
            // With a 5-character piece, a count of 6 means the zero byte came last and gives true;
            // a count of 8 means bytes followed it and gives false.
            return part.size() + 1 == static_cast<std::size_t>(count);
        }
    }
}

std::uint64_t mix(std::uint64_t seed) {
    std::uint64_t z = seed + 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

std::string randomBytes(std::size_t length, std::uint64_t seed, bool forText) {
    std::string bytes(length, '\0');
    std::uint64_t state = seed;
    for (char& byte : bytes) {
        state = mix(state);
        // For text, 1 + state % 255 lies in 1..255, so no byte is zero.
        byte = static_cast<char>(forText ? 1 + state % 255 : state & 0xff);
    }
    return bytes;
}

void ServiceLedger::failed(int code) {
    // The counter is atomic, so only the map needs the lock.
    ++failedTransfers;
    const std::lock_guard<std::mutex> guard(mutex);
    ++codes[code];
}

std::map<int, int> ServiceLedger::failures() {
    const std::lock_guard<std::mutex> guard(mutex);
    // Returns a copy, so callers can read it while services still report.
    return codes;
}

void ByteEchoService::run() {
    Vantrel::ByteBuffer area(LONGEST_MESSAGE);
    try {
        while (connection->receive(area) > 0) {
            connection->sendAll(area);
            ledger.echoed(area.size());
        }
    } catch (const Vantrel::Exception& e) {
        ledger.failed(e.getCode());
    }
    // Runs after a normal end and after a caught failure alike.
    connection->disconnect();
}

bool TestClient::readableWithin(std::chrono::milliseconds limit) {
    pollfd request{socket.fd(), POLLIN, 0};
    // A timeout (0) and an error (-1) both give false.
    return ::poll(&request, 1, static_cast<int>(limit.count())) == 1;
}

void TestClient::reset() {
    const linger abort{1, 0};
    EXPECT_EQ(setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    disconnect();
}

unsigned short listeningPort(Vantrel::TCPThreadedServer& server) {
    return server.waitUntilListening(PATIENCE) ? server.getAddress().getPort() : 0;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // A final check, so a condition that turns true right at the deadline still counts.
    return condition();
}

void EchoServerTest::SetUp() {
    loopback::Test::SetUp();
    alarm(300);  // a hung test ends; a slow one under a sanitizer does not
    threadsBefore = Vantrel::Thread::activeCount();
}

void EchoServerTest::TearDown() {
    // Services may still be ending, so they are joined before the count is compared.
    Vantrel::Thread::joinAll();
    EXPECT_EQ(Vantrel::Thread::activeCount(), threadsBefore);
    loopback::Test::TearDown();
}

}  // namespace reliability
