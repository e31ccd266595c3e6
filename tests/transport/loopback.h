#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "vantrel/address.h"
#include "vantrel/exception.h"
#include "vantrel/tcpclient.h"
#include "vantrel/tcpserver.h"

namespace loopback {

inline Vantrel::Address at(unsigned short port) {
    return Vantrel::Address("127.0.0.1", port, false);
}

inline int openDescriptors() {
    int count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory) != nullptr) ++count;
        closedir(directory);
    }
    return count;
}

// The descriptor number the next open() would get.
inline int lowestFreeDescriptor() {
    const int probe = dup(STDIN_FILENO);
    close(probe);
    return probe;
}

// UndefinedBehaviorSanitizer checks the type of the first Vantrel::Exception it
// meets with the help of a pipe, and without a free descriptor reports a false
// type error. A test that exhausts descriptors calls this first.
inline void introduceExceptionTypeToSanitizer() {
    try {
        Vantrel::TCPServer().getAddress();  // unopened: throws EBADF
    } catch (const Vantrel::Exception&) {
    }
}

// A port that nothing listens on: bound once, then released.
inline unsigned short closedPort() {
    Vantrel::TCPServer probe;
    probe.start(0, 1);
    const unsigned short port = probe.getAddress().getPort();
    probe.stop();
    return port;
}

// A listening server on an ephemeral port, a client connected to it and the
// server's side of that connection.
struct Connection {
    Vantrel::TCPServer server;
    Vantrel::TCPClient client;
    std::unique_ptr<Vantrel::TCPConnection> accepted;
    Vantrel::Address peer{Vantrel::Address::ANY_IP, 0, false};

    Connection() {
        server.start(0, 5);
        client.connect(at(server.getAddress().getPort()));
        EXPECT_TRUE(server.wait4Connection(5, 0));
        accepted.reset(server.getConnection(peer));
    }
};

// Interrupts one thread with SIGUSR1 at the given period for as long as it
// lives. Without SA_RESTART blocking calls fail with EINTR; with it the system
// restarts them, but a send cut short after part of its bytes returns that
// part either way.
class Interrupter {
public:
    Interrupter(pthread_t target, std::chrono::microseconds period, bool restart = false) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = restart ? SA_RESTART : 0;
        sigaction(SIGUSR1, &action, &previous);
        sender = std::thread([this, target, period] {
            while (!done) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(period);
            }
        });
    }
    ~Interrupter() {
        done = true;
        sender.join();
        sigaction(SIGUSR1, &previous, nullptr);
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

private:
    std::atomic<bool> done{false};
    std::thread sender;
    struct sigaction previous {};
};

// Every test must give back each descriptor it opened, and none may hang: a
// blocked test is ended by SIGALRM after a generous limit.
class Test : public ::testing::Test {
protected:
    void SetUp() override {
        descriptorsBefore = openDescriptors();
        alarm(60);
    }
    void TearDown() override {
        alarm(0);
        EXPECT_EQ(openDescriptors(), descriptorsBefore) << "descriptor leaked";
    }

private:
    int descriptorsBefore = 0;
};

}  // namespace loopback
