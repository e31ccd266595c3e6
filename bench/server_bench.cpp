// The threaded server against a plain thread-per-client server and an Asio
// server, each an echo server in a process of its own (bench_echo_server),
// driven by the same plain POSIX clients; and how long the threaded server
// takes to stop when no client arrives.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "echo.h"
#include "harness.h"
#include "process.h"
#include "raw_socket.h"
#include "transfer.h"
#include "vantrel/tcpthreadedserver.h"

namespace {

constexpr int CLIENT_THREADS = 4;
constexpr std::size_t TEXT_LENGTH = 64;
constexpr std::size_t TEXT_BYTES = TEXT_LENGTH + 1;  // with its zero byte
const std::string TEXT(TEXT_LENGTH, 't');

void sendText(int socket) {
    if (send(socket, TEXT.c_str(), TEXT_BYTES, MSG_NOSIGNAL) < 0) raw::fail("send");
}

// Waits for all of the text's echo.
void receiveEcho(int socket) {
    char echo[TEXT_BYTES];
    bench::receiveTotal(TEXT_BYTES, [&] { return recv(socket, echo, sizeof echo, 0); });
}

void exchangeText(int socket) {
    sendText(socket);
    receiveEcho(socket);
}

// Runs work(slot) on CLIENT_THREADS threads at once and waits for them.
void onClientThreads(const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    for (int slot = 0; slot < CLIENT_THREADS; ++slot) threads.emplace_back(work, slot);
    for (std::thread& thread : threads) thread.join();
}

// `clients` short clients (connect, one text, its echo, close), spread over
// the client threads; returns the mean time per client. Each thread has one
// connection pending at most, so the backlog of 5 never overflows.
double shortClients(unsigned short port, int clients) {
    const bench::Stopwatch watch;
    onClientThreads([port, clients](int) {
        for (int client = 0; client < clients / CLIENT_THREADS; ++client) {
            const int socket = raw::connectTcp(port);
            exchangeText(socket);
            close(socket);
        }
    });
    return watch.seconds() / clients;
}

// `clients` clients held open at once, `echoes` texts each; returns the time
// of the whole run. Each client has its first echo before the next connects;
// once all are open, every round sends one text on each client of a thread
// before collecting the echoes, so the server has many clients to serve at
// once.
double heldClients(unsigned short port, int clients, int echoes) {
    std::vector<std::vector<int>> sockets(CLIENT_THREADS);
    const int perThread = clients / CLIENT_THREADS;
    const bench::Stopwatch watch;
    onClientThreads([&](int slot) {
        for (int client = 0; client < perThread; ++client) {
            sockets[slot].push_back(raw::connectTcp(port));
            exchangeText(sockets[slot].back());
        }
    });
    onClientThreads([&](int slot) {
        for (int round = 1; round < echoes; ++round) {
            for (const int socket : sockets[slot]) sendText(socket);
            for (const int socket : sockets[slot]) receiveEcho(socket);
        }
        for (const int socket : sockets[slot]) close(socket);
    });
    return watch.seconds();
}

// Runs the clients against a fresh server of the given kind; the sample is the
// clients' figure and what the server used.
bench::Trial against(const char* kind, std::function<double(unsigned short)> clients) {
    return [kind, clients] {
        bench::ServerProcess server({ECHO_SERVER_PROGRAM, kind});
        const double figure = clients(server.port());
        const bench::ExitUsage usage = server.finish();
        return bench::Sample(figure, usage.peakBytes, usage.cpuSeconds);
    };
}

enum Server { LIBRARY, RAW, ASIO };
using Samples = std::vector<std::vector<bench::Sample>>;

// Samples of every server, indexed by Server, under the given clients.
Samples everyServer(const std::function<double(unsigned short)>& clients, int rounds) {
    return bench::alternate(
        {against("library", clients), against("raw", clients), against("asio", clients)}, rounds);
}

// One measure of the library's server against that of another.
void printAgainst(const std::string& name, Server other, const bench::Unit& unit,
                  const Samples& samples, double bench::Sample::*measure,
                  const bench::Target& target) {
    bench::printFigure(name, unit, bench::each(samples[LIBRARY], measure),
                       bench::each(samples[other], measure), target);
}

// How long stop() takes while the listener waits for a client that never
// comes.
double stopLatency() {
    bench::EchoFactory factory;
    Vantrel::TCPThreadedServer server;
    server.start(factory, 0);
    bench::listeningPort(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it settle into its wait
    const bench::Stopwatch watch;
    server.stop();
    return watch.seconds();
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options = bench::parseOptions(argc, argv);
    // A server trial is short, and the machine's noise hits it hard.
    const int rounds = options.pick(21, 7);
    using bench::MEBIBYTES;
    using bench::MILLISECONDS;
    using bench::Sample;
    using bench::Target;

    const int shortCount = options.pick(2000, 500);
    bench::announce("server_conn_rate");
    Samples samples = everyServer(
        [shortCount](unsigned short port) { return shortClients(port, shortCount); }, rounds);
    printAgainst("server_conn_rate", RAW, bench::MICROSECONDS, samples, &Sample::value,
                 Target::atMost(1.10));
    printAgainst("server_conn_rate_asio", ASIO, bench::MICROSECONDS, samples, &Sample::value,
                 Target::goalAtMost(1.5));
    printAgainst("server_conn_rate_cpu", RAW, MILLISECONDS, samples, &Sample::cpuSeconds,
                 Target::report());

    const int echoes = options.pick(100, 20);
    bench::announce("server_concurrent");
    samples = everyServer([echoes](unsigned short port) { return heldClients(port, 256, echoes); },
                          rounds);
    printAgainst("server_concurrent", RAW, MILLISECONDS, samples, &Sample::value,
                 Target::atMost(1.10));
    printAgainst("server_concurrent_asio", ASIO, MILLISECONDS, samples, &Sample::value,
                 Target::goalAtMost(1.5));
    printAgainst("server_concurrent_cpu", RAW, MILLISECONDS, samples, &Sample::cpuSeconds,
                 Target::report());
    printAgainst("server_concurrent_memory", RAW, MEBIBYTES, samples, &Sample::peakBytes,
                 Target::report());
    printAgainst("server_concurrent_memory_asio", ASIO, MEBIBYTES, samples, &Sample::peakBytes,
                 Target::report());

    bench::announce("stop_latency");
    const Samples stops = bench::alternate({stopLatency}, 20);
    bench::printAbsolute("stop_latency", MILLISECONDS, bench::each(stops[0], &Sample::value),
                         Target::atMost(0.05));
}
