// An echo server of one of three kinds, run as a process of its own so that
// its memory can be measured alone:
//   library  TCPThreadedServer with an echo factory
//   raw      plain POSIX, one detached thread per client
//   asio     standalone Asio, async echo on one io_context run by one thread
//            per core
//   poco     POCO Net's TCPServer on its default thread pool (16 threads)
//   poco-256 the same with the pool grown to serve 256 clients at once
// (the poco kinds in the build bench_poco_echo_server only)
// It prints its port on a line of its own, serves until its standard input
// closes, then stops and exits.

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "echo.h"
#include "raw_socket.h"
#if BENCH_WITH_POCO
#include "poco_echo_server.h"
#endif
#include "vantrel/tcpthreadedserver.h"
#include "vantrel/thread.h"

namespace {

// Ends a server that its parent forgot, whatever it is doing.
constexpr unsigned LIFETIME_LIMIT_SECONDS = 900;

void announcePort(unsigned short port) {
    std::printf("%u\n", port);
    std::fflush(stdout);
}

void awaitEndOfInput() {
    char discarded[64];
    while (read(STDIN_FILENO, discarded, sizeof discarded) > 0) {
    }
}

// --- library

void serveWithLibrary() {
    bench::EchoFactory factory;
    Vantrel::TCPThreadedServer server;
    server.start(factory, 0);
    announcePort(bench::listeningPort(server));
    awaitEndOfInput();
    server.stop();
    Vantrel::Thread::joinAll();
}

// --- raw

void* rawService(void* socket) {
    const int client = static_cast<int>(reinterpret_cast<std::intptr_t>(socket));
    bench::echoRaw(client);
    close(client);
    return nullptr;
}

void* rawAcceptLoop(void* listening) {
    const int listener = static_cast<int>(reinterpret_cast<std::intptr_t>(listening));
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int client = raw::acceptTcp(listener);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // the listener was shut down (or cannot accept at all)
        }
        pthread_t service;
        if (pthread_create(&service, &detached, rawService,
                           reinterpret_cast<void*>(static_cast<std::intptr_t>(client))) != 0)
            close(client);
    }
    pthread_attr_destroy(&detached);
    return nullptr;
}

void serveRaw() {
    const int listener = raw::listenTcp();
    pthread_t acceptor;
    if (pthread_create(&acceptor, nullptr, rawAcceptLoop,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(listener))) != 0)
        raw::fail("pthread_create");
    announcePort(raw::localPort(listener));
    awaitEndOfInput();
    shutdown(listener, SHUT_RDWR);  // ends the blocking accept
    pthread_join(acceptor, nullptr);
    close(listener);
}

// --- Asio

class AsioEchoSession : public std::enable_shared_from_this<AsioEchoSession> {
public:
    explicit AsioEchoSession(asio::ip::tcp::socket socket) : socket(std::move(socket)) {}

    void readSome() {
        socket.async_read_some(asio::buffer(data), [self = shared_from_this()](
                                                       std::error_code error, std::size_t count) {
            if (!error) self->writeBack(count);
        });
    }

private:
    void writeBack(std::size_t count) {
        asio::async_write(socket, asio::buffer(data, count),
                          [self = shared_from_this()](std::error_code error, std::size_t) {
                              if (!error) self->readSome();
                          });
    }

    asio::ip::tcp::socket socket;
    std::array<char, bench::ECHO_AREA_BYTES> data;
};

void acceptNext(asio::ip::tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](std::error_code error, asio::ip::tcp::socket socket) {
        if (error) return;
        socket.set_option(asio::ip::tcp::no_delay(true));
        std::make_shared<AsioEchoSession>(std::move(socket))->readSome();
        acceptNext(acceptor);
    });
}

void serveWithAsio() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context,
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptNext(acceptor);
    std::vector<std::thread> runners;
    for (unsigned core = 0; core < std::max(1u, std::thread::hardware_concurrency()); ++core)
        runners.emplace_back([&context] { context.run(); });
    announcePort(acceptor.local_endpoint().port());
    awaitEndOfInput();
    context.stop();
    for (std::thread& runner : runners) runner.join();
}

// --- POCO

#if BENCH_WITH_POCO
void serveWithPoco(int threads) {
    bench::PocoEchoServer server(threads);
    announcePort(server.port());
    awaitEndOfInput();
}
#endif

}  // namespace

int main(int argc, char** argv) {
    alarm(LIFETIME_LIMIT_SECONDS);
    const char* kind = argc == 2 ? argv[1] : "";
    if (std::strcmp(kind, "library") == 0) {
        serveWithLibrary();
    } else if (std::strcmp(kind, "raw") == 0) {
        serveRaw();
    } else if (std::strcmp(kind, "asio") == 0) {
        serveWithAsio();
#if BENCH_WITH_POCO
    } else if (std::strcmp(kind, "poco") == 0) {
        serveWithPoco(bench::PocoEchoServer::DEFAULT_POOL);
    } else if (std::strcmp(kind, "poco-256") == 0) {
        serveWithPoco(256);
#endif
    } else {
        std::fprintf(stderr, "usage: %s library|raw|asio%s\n", argv[0],
                     BENCH_WITH_POCO ? "|poco|poco-256" : "");
        return 2;
    }
}
