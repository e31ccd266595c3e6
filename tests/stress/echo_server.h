#pragma once

// What the load and fault suites share: a threaded server that echoes every
// byte it receives, a Buffer over bytes the caller owns, deterministic test
// data and bounded waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "loopback.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpconnection.h"
#include "vantrel/tcpthreadedserver.h"
#include "vantrel/thread.h"

namespace reliability {

using namespace std::chrono_literals;

// How long to wait for something that must happen, even under a sanitizer.
constexpr std::chrono::seconds PATIENCE{60};

// The longest message the suites send: the most a service echoes at once.
constexpr std::size_t LONGEST_MESSAGE = 64 * 1024;

// Exactly `length` bytes from the connection, fewer if the peer closed first.
std::string receiveBytes(Vantrel::TCPConnection& connection, std::size_t length);

// Receives one text sent as its bytes and a zero byte, piece by piece through
// StringBuffer. False if the peer closed first or sent bytes after the zero.
bool receiveText(Vantrel::TCPConnection& connection, std::string& text);

// A well-mixed 64-bit hash (splitmix64): reproducible test data from a seed.
std::uint64_t mix(std::uint64_t seed);

// `length` pseudo-random bytes; without zero bytes when they form a text.
std::string randomBytes(std::size_t length, std::uint64_t seed, bool forText);

// What a factory's services did: how many ended, which transfers failed with
// which code, how many bytes they echoed.
class ServiceLedger {
public:
    void ended() { ++servicesEnded; }
    void failed(int code);
    void echoed(std::size_t bytes) { bytesEchoed += bytes; }
    // Failure codes and how often each occurred.
    std::map<int, int> failures();

    std::atomic<int> servicesEnded{0};
    std::atomic<int> failedTransfers{0};
    std::atomic<std::uint64_t> bytesEchoed{0};

private:
    std::mutex mutex;
    std::map<int, int> codes;
};

// A service that sends back every byte it receives, as it arrives, until the
// client closes its end; then it disconnects. A failed transfer ends it too,
// and is noted in the ledger.
class ByteEchoService : public Vantrel::Thread {
public:
    ByteEchoService(Vantrel::TCPConnection* connection, ServiceLedger& ledger)
        : connection(connection), ledger(ledger) {}
    ~ByteEchoService() override { ledger.ended(); }

protected:
    void run() override;

private:
    std::unique_ptr<Vantrel::TCPConnection> connection;
    ServiceLedger& ledger;
};

// A client with what the suites need beyond TCPClient: a bounded wait for
// data, and an abrupt end.
class TestClient : public Vantrel::TCPClient {
public:
    // Whether data (or the end of the stream) arrives within the limit.
    bool readableWithin(std::chrono::milliseconds limit);
    // Closes with SO_LINGER 0, which resets the connection instead of ending
    // it in order.
    void reset();
};

class EchoFactory : public Vantrel::TCPServiceFactory {
public:
    Vantrel::Thread* createService(Vantrel::TCPConnection* connection) override {
        return new ByteEchoService(connection, ledger);
    }

    ServiceLedger ledger;
};

// The server's port once its listener listens; 0 if it does not within
// PATIENCE. Throws the listener's failure.
unsigned short listeningPort(Vantrel::TCPThreadedServer& server);

// Polls the condition until it holds or the time is up; returns its last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = PATIENCE);

// A test with an echo server: the factory outlives the test body, so that
// services still running after a failed assertion find it. The test must give
// back every thread and descriptor it took, and may run for a few minutes
// under a sanitizer before it counts as hung.
class EchoServerTest : public loopback::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    EchoFactory factory;

private:
    int threadsBefore = 0;
};

}  // namespace reliability
