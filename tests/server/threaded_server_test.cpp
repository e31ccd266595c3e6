#include "vantrel/tcpthreadedserver.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"
#include "threading_support.h"
#include "vantrel/exception.h"
#include "vantrel/socket.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpclient.h"
#include "vantrel/thread.h"

using namespace std::chrono_literals;
using threading_test::Pending;
using threading_test::Tally;
using Vantrel::Exception;
using Vantrel::StringBuffer;
using Vantrel::TCPClient;
using Vantrel::TCPConnection;
using Vantrel::TCPThreadedServer;
using Vantrel::Thread;

namespace {

// A gate that services wait at; every wait is bounded.
class Gate {
public:
    void open() { opened.set_value(); }
    bool passThrough() { return gate.wait_for(10s) == std::future_status::ready; }

private:
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
};

// Echoes every text back until the client closes.
class EchoService : public Thread {
public:
    EchoService(std::unique_ptr<TCPConnection> connection, Gate* gate)
        : connection(std::move(connection)), gate(gate) {}

protected:
    void run() override {
        if (gate != nullptr && !gate->passThrough()) return;
        StringBuffer buffer(StringBuffer::DEFAULT_CAPACITY);
        while (connection->receive(buffer) > 0) connection->send(buffer);
        connection->disconnect();
    }

private:
    std::unique_ptr<TCPConnection> connection;
    Gate* gate;
};

// A service whose thread can never be started.
class UnstartableService : public Thread {
public:
    UnstartableService(std::unique_ptr<TCPConnection> connection, std::atomic<int>& deleted)
        : connection(std::move(connection)), deleted(deleted) {}
    ~UnstartableService() override { ++deleted; }
    void start() override {
        throw Exception("Thread::start()", "Resource temporarily unavailable", EAGAIN);
    }

protected:
    void run() override {}

private:
    std::unique_ptr<TCPConnection> connection;
    std::atomic<int>& deleted;
};

// Makes echo services, or misbehaves on request, for the clients numbered in
// `faults`: throw, return null or return an unstartable service. It owns each
// connection from the call on, so a refused one is closed as `owned` goes.
class Factory : public Vantrel::TCPServiceFactory {
public:
    enum class Fault { none, throws, throwsNonStandard, returnsNull, unstartable };

    Thread* createService(TCPConnection* connection) override {
        std::unique_ptr<TCPConnection> owned(connection);
        const int number = created++;
        switch (number < static_cast<int>(faults.size()) ? faults[number] : Fault::none) {
            case Fault::throws:
                throw std::runtime_error("no service today");
            case Fault::throwsNonStandard:
                throw 42;
            case Fault::returnsNull:
                return nullptr;
            case Fault::unstartable:
                return std::make_unique<UnstartableService>(std::move(owned), deletedUnstarted)
                    .release();
            case Fault::none:
                break;
        }
        return std::make_unique<EchoService>(std::move(owned), gate).release();
    }

    std::vector<Fault> faults;
    Gate* gate = nullptr;
    std::atomic<int> created{0};
    std::atomic<int> deletedUnstarted{0};
};

// Waits, bounded, until the server is listening, and returns its port.
unsigned short listeningPort(TCPThreadedServer& server) {
    if (server.waitUntilListening(10s)) return server.getAddress().getPort();
    ADD_FAILURE() << "server never listened";
    return 0;
}

bool waitUntil(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms))
        if (condition()) return true;
    return condition();
}

// A field of /proc/self/status ("Threads", "VmSize"), as a number.
long processStatus(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The listener counts a client after starting its service, so the service may
// already have answered: wait for the count rather than read it.
bool countReaches(TCPThreadedServer& server, int clients) {
    return waitUntil([&] { return server.processedClients() == clients; });
}

std::string echo(TCPClient& client, const std::string& text) {
    client << text;
    std::string reply;
    client >> reply;
    return reply;
}

// A client that was refused or closed by the server: the receive sees the end.
bool closedByServer(TCPClient& client) {
    StringBuffer buffer(16u);
    try {
        return client.receive(buffer) == 0;
    } catch (const Exception& e) {
        return e.getCode() == ECONNRESET;
    }
}

// Holds the listener inside createService() until released, then makes the
// call it was given, if any, and refuses the client.
class HoldingFactory : public Vantrel::TCPServiceFactory {
public:
    Thread* createService(TCPConnection* connection) override {
        const std::unique_ptr<TCPConnection> refused(connection);
        entered.note();
        release.await();
        if (thenCall) thenCall();
        return nullptr;
    }

    Tally entered;
    Tally release;
    std::function<void()> thenCall;
};

// A server whose listener is held in createService() by its client.
struct HeldListener {
    HoldingFactory factory;
    std::unique_ptr<TCPThreadedServer> server = std::make_unique<TCPThreadedServer>();
    TCPClient client;

    // Whether the listener got that far.
    bool hold() {
        server->start(factory, 0);
        const unsigned short port = listeningPort(*server);
        if (port == 0) return false;
        client.connect(loopback::at(port));
        return factory.entered.await();
    }
};

class ThreadedServer : public loopback::Test {
protected:
    void TearDown() override {
        Thread::joinAll();
        EXPECT_EQ(Thread::activeCount(), 0);
        loopback::Test::TearDown();
    }
};

}  // namespace

TEST_F(ThreadedServer, EchoesAndCountsEachClient) {
    Factory factory;
    TCPThreadedServer server;
    server.start(factory, 0);
    EXPECT_EQ(server.processedClients(), 0);
    const unsigned short port = listeningPort(server);
    EXPECT_EQ(server.getAddress().getIPString(0), "0.0.0.0");

    for (int i = 1; i <= 3; ++i) {
        TCPClient client;
        client.connect(loopback::at(port));
        EXPECT_EQ(echo(client, "client " + std::to_string(i)), "client " + std::to_string(i));
        EXPECT_TRUE(countReaches(server, i));
    }
    server.stop();
}

TEST_F(ThreadedServer, ClientThatClosesAtOnceIsStillCounted) {
    Factory factory;
    TCPThreadedServer server;
    server.start(factory, 0);
    {
        TCPClient client;
        client.connect(loopback::at(listeningPort(server)));
    }
    EXPECT_TRUE(countReaches(server, 1));
    EXPECT_EQ(factory.created, 1);
    server.stop();
}

TEST_F(ThreadedServer, StopIsPromptClosesThePortAndRestartResetsTheCount) {
    Factory factory;
    TCPThreadedServer server;
    server.start(factory, 0);
    const unsigned short port = listeningPort(server);
    {
        TCPClient client;
        client.connect(loopback::at(port));
        EXPECT_EQ(echo(client, "x"), "x");
    }
    const auto before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);  // the promised bound
    TCPClient refused;
    EXPECT_THROW(refused.connect(loopback::at(port)), Exception);
    EXPECT_EQ(factory.created, 1);

    server.start(factory, port);
    EXPECT_EQ(server.processedClients(), 0);
    EXPECT_EQ(listeningPort(server), port);
    server.stop();
    server.stop();  // stopping an idle server does nothing
}

TEST_F(ThreadedServer, ServicesOutliveStopAndJoinAllWaitsForThem) {
    Gate gate;
    Factory factory;
    factory.gate = &gate;
    TCPThreadedServer server;
    server.start(factory, 0);
    TCPClient client;
    client.connect(loopback::at(listeningPort(server)));
    ASSERT_TRUE(countReaches(server, 1));
    server.stop();

    // The service, held at the gate (it registers on its own thread).
    EXPECT_TRUE(waitUntil([] { return Thread::activeCount() == 1; }));
    gate.open();
    EXPECT_EQ(echo(client, "after stop"), "after stop");
    client.disconnect();
    Thread::joinAll();
    EXPECT_EQ(Thread::activeCount(), 0);
}

TEST_F(ThreadedServer, ParallelClientsEachGetTheirOwnEcho) {
    constexpr int CLIENTS = 32, ROUNDS = 50;
    Factory factory;
    TCPThreadedServer server;
    server.start(factory, 0);
    const unsigned short port = listeningPort(server);

    std::vector<std::thread> clients;
    std::atomic<int> mismatches{0};
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([port, c, &mismatches] {
            TCPClient client;
            client.connect(loopback::at(port));
            for (int round = 0; round < ROUNDS; ++round) {
                const std::string text = std::to_string(c) + "/" + std::to_string(round);
                if (echo(client, text) != text) ++mismatches;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(countReaches(server, CLIENTS));
    server.stop();
}

// The factory owns each connection from the call on and closes those it
// refuses; the server never touches them again (were it to delete one too, the
// connection would be deleted twice). A service without a thread is deleted.
TEST_F(ThreadedServer, MisbehavingFactoryCostsOnlyThatClient) {
    using Fault = Factory::Fault;
    Factory factory;
    factory.faults = {Fault::throws, Fault::throwsNonStandard, Fault::returnsNull,
                      Fault::unstartable, Fault::none};
    TCPThreadedServer server;
    server.start(factory, 0);
    const unsigned short port = listeningPort(server);

    for (int i = 0; i < 4; ++i) {
        TCPClient client;
        client.connect(loopback::at(port));
        EXPECT_TRUE(closedByServer(client)) << "client " << i;
    }
    EXPECT_TRUE(waitUntil([&] { return factory.deletedUnstarted == 1; }));
    EXPECT_EQ(server.processedClients(), 0);  // none of them got a service

    TCPClient served;
    served.connect(loopback::at(port));
    EXPECT_EQ(echo(served, "still serving"), "still serving");
    EXPECT_TRUE(countReaches(server, 1));
    server.stop();
}

// A service that runs already (the factory returned it a second time) cannot
// be started again; the server leaves it and its connection alone.
TEST_F(ThreadedServer, ServiceReturnedTwiceRunsOnUntouched) {
    class ReturnsFirstServiceTwice : public Vantrel::TCPServiceFactory {
    public:
        Thread* createService(TCPConnection* connection) override {
            std::unique_ptr<TCPConnection> owned(connection);
            if (++calls == 2) return first;  // `owned` closes the second client
            auto service = std::make_unique<EchoService>(std::move(owned), &gate);
            if (first == nullptr) first = service.get();
            return service.release();
        }

        Gate gate;
        Thread* first = nullptr;
        int calls = 0;
    } factory;
    TCPThreadedServer server;
    server.start(factory, 0);
    const unsigned short port = listeningPort(server);

    TCPClient held;  // its service waits at the gate
    held.connect(loopback::at(port));
    ASSERT_TRUE(countReaches(server, 1));
    TCPClient second;
    second.connect(loopback::at(port));
    EXPECT_TRUE(closedByServer(second));
    factory.gate.open();
    TCPClient third;  // served, so the listener is done with the second
    third.connect(loopback::at(port));
    EXPECT_EQ(echo(third, "third"), "third");

    EXPECT_EQ(echo(held, "still mine"), "still mine");
    EXPECT_TRUE(countReaches(server, 2));
    held.disconnect();
    third.disconnect();
    server.stop();
}

// stop() from two threads at once (say, a signal handler's and main's): each
// returns only once the listener has ended, so the server may be destroyed as
// soon as either returns, while the other is still inside stop().
TEST_F(ThreadedServer, ConcurrentStopsEachReturnAfterTheListenerEnded) {
    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        HeldListener held;
        ASSERT_TRUE(held.hold()) << "round " << round;
        TCPThreadedServer* const server = held.server.get();
        Tally returned;
        int listenersLeft[2] = {-1, -1};
        const auto stopper = [&](int which) {
            return [&, which] {
                server->stop();
                listenersLeft[which] = Thread::activeCount();
                returned.note();
            };
        };
        Pending first(stopper(0));
        Pending second(stopper(1));
        ASSERT_TRUE(first.blockedOrReturned());
        ASSERT_TRUE(second.blockedOrReturned());

        held.factory.release.note();
        ASSERT_TRUE(returned.await());
        held.server.reset();
        ASSERT_TRUE(first.returnedWithin(threading_test::PATIENCE));
        ASSERT_TRUE(second.returnedWithin(threading_test::PATIENCE));
        EXPECT_EQ(listenersLeft[0], 0) << "round " << round;
        EXPECT_EQ(listenersLeft[1], 0) << "round " << round;
    }
}

// A start() still waiting for the old listener to end when the server is
// destroyed: the destructor waits for it, then stops the listener it started.
TEST_F(ThreadedServer, DestructionWaitsForAStartUnderWay) {
    HeldListener held;
    ASSERT_TRUE(held.hold());
    TCPThreadedServer* const server = held.server.get();
    Factory other;
    Pending restart([&] { server->start(other, 0); });
    ASSERT_TRUE(restart.blockedOrReturned());
    Pending destruction([&] { held.server.reset(); });
    ASSERT_TRUE(destruction.blockedOrReturned());
    EXPECT_FALSE(destruction.returnedWithin(threading_test::GRACE));

    held.factory.release.note();
    ASSERT_TRUE(restart.returnedWithin(threading_test::PATIENCE));
    ASSERT_TRUE(destruction.returnedWithin(threading_test::PATIENCE));
    EXPECT_EQ(Thread::activeCount(), 0);  // the restarted listener has ended
}

// start() and stop() from several threads in any interleaving, with queries
// between them, leave the server whole: it still starts, serves and stops,
// and no listener is left behind.
TEST_F(ThreadedServer, StartsAndStopsFromSeveralThreadsKeepTheServerWhole) {
    constexpr int THREADS = 3;
    constexpr int CALLS = 100;
    Factory factory;
    TCPThreadedServer server;
    {
        std::vector<std::unique_ptr<Pending>> callers;
        for (int caller = 0; caller < THREADS; ++caller) {
            callers.push_back(std::make_unique<Pending>([&, caller] {
                for (int call = 0; call < CALLS; ++call) {
                    if ((call + caller) % 2 == 0) {
                        server.start(factory, 0);
                    } else {
                        server.stop();
                    }
                    try {
                        if (server.waitUntilListening(0ms)) server.getAddress();
                    } catch (const Exception&) {
                        // stopped meanwhile
                    }
                    server.processedClients();
                }
            }));
        }
        for (auto& caller : callers) ASSERT_TRUE(caller->returnedWithin(6 * 10s));
    }
    server.start(factory, 0);
    TCPClient client;
    client.connect(loopback::at(listeningPort(server)));
    EXPECT_EQ(echo(client, "whole"), "whole");
    client.disconnect();
    server.stop();
    EXPECT_FALSE(server.waitUntilListening(0ms));
    EXPECT_TRUE(waitUntil([] { return Thread::activeCount() == 0; }));
}

// The factory may stop or restart the server from inside createService(), on
// the listener thread, which cannot wait for itself: the call returns at once,
// and whoever comes next (a new listener, the destructor) waits for it.
TEST_F(ThreadedServer, FactoryStopsOrRestartsTheServerFromTheListenerThread) {
    class Controlling : public Vantrel::TCPServiceFactory {
    public:
        Thread* createService(TCPConnection* connection) override {
            std::unique_ptr<TCPConnection> owned(connection);
            if (++calls == 1) {
                if (restart) {
                    server->start(*this, 0);
                } else {
                    server->stop();
                }
                // The listener just started cannot open the port before this
                // returns, so the wait must not wait.
                listeningInside = server->waitUntilListening(std::chrono::milliseconds::max());
            }
            return std::make_unique<EchoService>(std::move(owned), nullptr).release();
        }

        TCPThreadedServer* server = nullptr;
        bool restart = false;
        int calls = 0;
        std::atomic<bool> listeningInside{true};
    };
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "stop");
        Controlling factory;
        auto server = std::make_unique<TCPThreadedServer>();
        factory.server = server.get();
        factory.restart = restart;
        server->start(factory, 0);
        TCPClient first;
        first.connect(loopback::at(listeningPort(*server)));
        EXPECT_EQ(echo(first, "served"), "served");  // its service started all the same
        EXPECT_FALSE(factory.listeningInside);
        TCPClient second;
        if (restart) {
            second.connect(loopback::at(listeningPort(*server)));  // the new listener's
            EXPECT_EQ(echo(second, "again"), "again");
        } else {
            EXPECT_FALSE(server->waitUntilListening(0ms));
        }
        server.reset();  // waits for every listener
        first.disconnect();
        second.disconnect();
        ASSERT_TRUE(threading_test::returnsWithin(Thread::joinAll));
    }
}

// The factory's start() or stop() while another thread's stop() waits for
// the listener must not wait for that stop() in turn: it does nothing, and the
// stop() decides.
TEST_F(ThreadedServer, FactoryCallDuringAnotherStopLeavesItToThatStop) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "start" : "stop");
        HeldListener held;
        TCPThreadedServer* const server = held.server.get();
        Factory other;
        held.factory.thenCall = [&] {
            if (restart) {
                server->start(other, 0);
            } else {
                server->stop();
            }
        };
        ASSERT_TRUE(held.hold());
        Pending stopping([&] { server->stop(); });
        ASSERT_TRUE(stopping.blockedOrReturned());
        held.factory.release.note();
        ASSERT_TRUE(stopping.returnedWithin(threading_test::PATIENCE));
        EXPECT_FALSE(server->waitUntilListening(0ms));  // stopped, not restarted
        EXPECT_EQ(Thread::activeCount(), 0);
    }
}

// stop() throws nothing, so a cancellation must not unwind out of it (that
// would end the process): a thread killed while it waits in stop() goes on
// until stop() has returned, and ends at its next cancellation point.
TEST_F(ThreadedServer, ThreadKilledWhileInStopEndsAfterStopReturns) {
    HeldListener held;
    ASSERT_TRUE(held.hold());
    TCPThreadedServer* const server = held.server.get();
    Tally inStop;
    Tally destroyed;
    pid_t task = 0;
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> passedCancellationPoint{false};
    Thread* const stopper = threading_test::startScripted(
        [&](threading_test::ScriptedThread&) {
            task = threading_test::currentTaskId();
            inStop.note();
            server->stop();
            stopReturned = true;
            pthread_testcancel();
            passedCancellationPoint = true;
        },
        [&] { destroyed.note(); });
    ASSERT_TRUE(inStop.await());
    ASSERT_TRUE(threading_test::awaitAsleep(task));

    stopper->kill();
    EXPECT_FALSE(destroyed.await(1, threading_test::GRACE));  // still in stop()
    held.factory.release.note();
    ASSERT_TRUE(destroyed.await());
    EXPECT_TRUE(stopReturned);
    EXPECT_FALSE(passedCancellationPoint);
}

// Until it listens, and after it was stopped, the server has no port.
TEST_F(ThreadedServer, WaitUntilListeningFollowsTheListener) {
    Factory factory;
    TCPThreadedServer server;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.waitUntilListening(60s));  // never started
    server.start(factory, 0);
    EXPECT_TRUE(server.waitUntilListening(std::chrono::milliseconds::max()));
    EXPECT_TRUE(server.waitUntilListening(0ms));
    EXPECT_NE(server.getAddress().getPort(), 0);
    server.stop();
    EXPECT_FALSE(server.waitUntilListening(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "a false answer waited";
}

// The listener's failure is kept and handed to whoever asks.
TEST_F(ThreadedServer, ListenerOnATakenPortReportsItsFailureAndStopReturns) {
    Vantrel::TCPServer holder;
    holder.start(0, 5);
    const unsigned short takenPort = holder.getAddress().getPort();
    Factory factory;
    {
        TCPThreadedServer server;
        server.start(factory, takenPort);
        const std::pair<const char*, std::function<void()>> queries[] = {
            {"waitUntilListening", [&] { server.waitUntilListening(10s); }},
            {"getAddress", [&] { server.getAddress(); }},
        };
        for (const auto& [name, query] : queries) {
            SCOPED_TRACE(name);
            try {
                query();
                ADD_FAILURE() << "no exception";
            } catch (const Exception& e) {
                EXPECT_EQ(e.getMethod(), "Socket::bind()");
                EXPECT_EQ(e.getCode(), EADDRINUSE);
                EXPECT_NE(e.getMessage().find(":" + std::to_string(takenPort)), std::string::npos)
                    << e.getMessage();
            }
        }
        EXPECT_TRUE(waitUntil([] { return Thread::activeCount() == 0; }));
        server.stop();
        EXPECT_FALSE(server.waitUntilListening(10s));
        EXPECT_THROW(server.getAddress(), Exception);  // the failed socket was closed
    }
    // The listener may still be ending while its server is stopped and
    // destroyed; the sanitizer builds catch any touch of the freed server.
    for (int round = 0; round < 50; ++round) {
        TCPThreadedServer server;
        server.start(factory, takenPort);
    }
    EXPECT_EQ(factory.created, 0);
}

TEST_F(ThreadedServer, ListenerWaitsOutDescriptorExhaustion) {
    Factory factory;
    TCPThreadedServer server;
    server.start(factory, 0);
    const unsigned short port = listeningPort(server);
    loopback::introduceExceptionTypeToSanitizer();

    // Make the client's socket, then allow no further descriptor: every accept
    // now fails with EMFILE while the client waits in the queue.
    Vantrel::Socket client;
    client.open(Vantrel::Socket::TCP);
    rlimit original{};
    getrlimit(RLIMIT_NOFILE, &original);
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(loopback::lowestFreeDescriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    client.connect(loopback::at(port));

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(300ms);
    getrusage(RUSAGE_SELF, &after);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);

    const auto cpu = [](const rusage& usage) {
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    EXPECT_LT(cpu(after) - cpu(before), 150ms) << "the listener spun on failed accepts";
    client.send(StringBuffer(std::string("served at last")), 0);
    StringBuffer reply(64u);
    client.recv(reply, 0);
    EXPECT_EQ(static_cast<std::string&>(reply), "served at last");
    client.close();
    server.stop();
}

// Nothing joins a finished service, so each must give its thread back by
// itself: otherwise every client ever served keeps a stack, and a 32-bit
// server can start no more services after about 500 clients in its life.
// Beyond the limit a client is closed at once, before the factory sees it;
// a service's end (its deletion) frees its place for the next client.
TEST_F(ThreadedServer, ServicesBeyondTheLimitAreRefusedUntilAPlaceFrees) {
    Factory factory;
    TCPThreadedServer server;
    server.setMaxServices(2);
    server.start(factory, 0);
    const auto address = loopback::at(listeningPort(server));
    TCPClient first, second, third;
    first.connect(address);
    second.connect(address);
    EXPECT_EQ(echo(first, "one"), "one");
    EXPECT_EQ(echo(second, "two"), "two");

    third.connect(address);
    EXPECT_TRUE(closedByServer(third));
    EXPECT_EQ(server.refusedClients(), 1);
    EXPECT_EQ(factory.created, 2);

    first.disconnect();  // its service ends and is deleted
    EXPECT_TRUE(waitUntil([&] {
        TCPClient next;
        next.connect(address);
        try {
            return echo(next, "three") == "three";
        } catch (const Exception&) {
            return false;  // refused while the place was still taken
        }
    }));
    EXPECT_TRUE(countReaches(server, 3));
    server.stop();
}

// A service waiting on a silent client gets ETIMEDOUT after the idle time.
TEST_F(ThreadedServer, IdleTimeoutEndsAServiceWaitingOnASilentClient) {
    struct WaitingService : Thread {
        WaitingService(TCPConnection* connection, std::promise<int>& outcome)
            : connection(connection), outcome(outcome) {}
        void run() override {
            StringBuffer buffer(16u);
            try {
                connection->receive(buffer);
                outcome.set_value(0);
            } catch (const Exception& e) {
                outcome.set_value(e.getCode());
            }
        }
        std::unique_ptr<TCPConnection> connection;
        std::promise<int>& outcome;
    };
    struct WaitingFactory : Vantrel::TCPServiceFactory {
        Thread* createService(TCPConnection* connection) override {
            return new WaitingService(connection, outcome);
        }
        std::promise<int> outcome;
    } factory;
    TCPThreadedServer server;
    server.setIdleTimeout(200ms);
    server.start(factory, 0);
    TCPClient silent;
    silent.connect(loopback::at(listeningPort(server)));
    const auto before = std::chrono::steady_clock::now();
    auto outcome = factory.outcome.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    server.stop();
}

TEST_F(ThreadedServer, ThousandsOfClientsInTurnLeaveThreadsAndMemoryFlat) {
    constexpr int WARM_UP = 1000, CLIENTS = 20000;
    constexpr long LINGERING_THREADS = 50;  // ended, not yet reaped (far below a pile-up)
    // The allocator may add an arena of 64 MiB per busy thread; stacks kept by
    // finished services would take CLIENTS * SERVICE_STACK, far more than this.
    constexpr std::size_t SERVICE_STACK = 256 * 1024;
    constexpr long long ADDRESS_SPACE_SLACK_KIB =
        static_cast<long long>(CLIENTS) * SERVICE_STACK / 4 / 1024;
    const threading_test::StackSizeSetting small(SERVICE_STACK);
    Factory factory;
    TCPThreadedServer server;
    server.start(factory, 0);
    const Vantrel::Address address = loopback::at(listeningPort(server));

    long threadsAfterWarmUp = 0, addressSpaceAfterWarmUp = 0, mostThreads = 0;
    for (int served = 1; served <= CLIENTS; ++served) {
        TCPClient client;
        client.connect(address);
        ASSERT_EQ(echo(client, "x"), "x") << "client " << served;
        client.disconnect();
        if (served == WARM_UP) {
            threadsAfterWarmUp = processStatus("Threads");
            addressSpaceAfterWarmUp = processStatus("VmSize");
        }
        if (served > WARM_UP && served % 100 == 0)
            mostThreads = std::max(mostThreads, processStatus("Threads"));
    }
    EXPECT_LE(mostThreads, threadsAfterWarmUp + LINGERING_THREADS);
    EXPECT_LE(processStatus("VmSize") - addressSpaceAfterWarmUp, ADDRESS_SPACE_SLACK_KIB);
    EXPECT_TRUE(countReaches(server, CLIENTS));
    server.stop();
}
