// The threaded server against a plain thread-per-client server, an Asio
// server and (where built) a POCO Net server, each an echo server in a process
// of its own (bench_echo_server), driven by the same plain POSIX clients; and
// how long the threaded server takes to stop when no client arrives.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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

constexpr bool WITH_POCO = BENCH_WITH_POCO;

constexpr int CLIENT_THREADS = 4;
constexpr std::size_t TEXT_LENGTH = 64;
const std::string TEXT(TEXT_LENGTH, 't');
// What a client sends: the text with its zero byte, as the library's text
// operators send it, or a plain message of the text's 64 bytes.
constexpr std::size_t TEXT_BYTES = TEXT_LENGTH + 1;
constexpr std::size_t MESSAGE_BYTES = TEXT_LENGTH;

void sendBytes(int socket, std::size_t count) {
    if (send(socket, TEXT.c_str(), count, MSG_NOSIGNAL) < 0) raw::fail("send");
}

// Waits for all of the echo of `count` bytes, the only ones on their way.
void receiveEcho(int socket, std::size_t count) {
    char echo[TEXT_BYTES];
    bench::receiveTotal(count, [&] { return recv(socket, echo, count, 0); });
}

void exchange(int socket, std::size_t count) {
    sendBytes(socket, count);
    receiveEcho(socket, count);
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
            exchange(socket, TEXT_BYTES);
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
            exchange(sockets[slot].back(), TEXT_BYTES);
        }
    });
    onClientThreads([&](int slot) {
        for (int round = 1; round < echoes; ++round) {
            for (const int socket : sockets[slot]) sendBytes(socket, TEXT_BYTES);
            for (const int socket : sockets[slot]) receiveEcho(socket, TEXT_BYTES);
        }
        for (const int socket : sockets[slot]) close(socket);
    });
    return watch.seconds();
}

using Command = std::vector<std::string>;

// Runs the clients against a fresh server started by the command; the sample
// is the clients' figure and what the server used.
bench::Trial against(const Command& command, std::function<double(unsigned short)> clients) {
    return [command, clients] {
        bench::ServerProcess server(command);
        const double figure = clients(server.port());
        const bench::ExitUsage usage = server.finish();
        return bench::Sample(figure, usage.peakBytes, usage.cpuSeconds);
    };
}

enum Server { LIBRARY, RAW, ASIO, POCO };
using Samples = std::vector<std::vector<bench::Sample>>;

// The command of every server, indexed by Server: POCO's (of kind `poco`) only
// where it was built, in a program of its own.
std::vector<Command> serverCommands(const char* poco) {
    std::vector<Command> commands{{ECHO_SERVER_PROGRAM, "library"},
                                  {ECHO_SERVER_PROGRAM, "raw"},
                                  {ECHO_SERVER_PROGRAM, "asio"}};
    if (WITH_POCO) commands.push_back({POCO_ECHO_SERVER_PROGRAM, poco});
    return commands;
}

// Samples of every server, indexed by Server, under the given clients.
Samples everyServer(const std::function<double(unsigned short)>& clients, int rounds,
                    const char* poco = "poco") {
    std::vector<bench::Trial> trials;
    for (const Command& command : serverCommands(poco)) trials.push_back(against(command, clients));
    return bench::alternate(trials, rounds);
}

// One measure of the library's server against that of another; nothing
// against POCO where it was not built.
template <typename Result>
void printAgainst(const std::string& name, Server other, const bench::Unit& unit,
                  const std::vector<std::vector<Result>>& results, double Result::*measure,
                  const bench::Target& target) {
    if (other == POCO && !WITH_POCO) return;
    bench::printFigure(name, unit, bench::each(results[LIBRARY], measure),
                       bench::each(results[other], measure), target);
}

// --- server_admission: many clients arriving while earlier ones are busy

constexpr int ADMITTED_CLIENTS = 256;
constexpr int ADMITTING_AT_ONCE = 4;

// A counting semaphore: take() waits until one of the free slots is its own.
class Slots {
public:
    void add(int count) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            free += count;
        }
        // One waiter per slot: waking every waiting client would load the CPUs
        // the servers are measured on.
        for (int slot = 0; slot < count; ++slot) freed.notify_one();
    }

    void take() {
        std::unique_lock<std::mutex> lock(mutex);
        freed.wait(lock, [this] { return free > 0; });
        --free;
    }

private:
    std::mutex mutex;
    std::condition_variable freed;
    int free = 0;
};

struct Admission {
    double secondsPerEcho;       // the clients' whole time / all echoes
    double lastAdmittedSeconds;  // until the last client's first echo
    int mostOpen;                // clients connected at once, at most
};

// Counts a client in as open, keeping the most ever open.
void countOpen(std::atomic<int>& open, std::atomic<int>& mostOpen) {
    const int now = ++open;
    int most = mostOpen.load();
    while (now > most && !mostOpen.compare_exchange_weak(most, now)) {
    }
}

// ADMITTED_CLIENTS clients, each a thread that connects, echoes `echoes`
// messages of MESSAGE_BYTES one after the other and closes. At most
// ADMITTING_AT_ONCE clients are between their connect and their first echo at
// a time (so the backlog of 5 never overflows); the admitted ones echo
// meanwhile, so the server admits most clients while it serves many others.
Admission admitClients(unsigned short port, int echoes) {
    Slots admitting;  // none free until every client thread is waiting
    std::atomic<int> admitted{0};
    std::atomic<int> open{0};
    std::atomic<int> mostOpen{0};
    double lastAdmitted = 0;
    bench::Stopwatch watch;
    std::vector<std::thread> clients;
    for (int client = 0; client < ADMITTED_CLIENTS; ++client) {
        clients.emplace_back([&] {
            admitting.take();
            const int socket = raw::connectTcp(port);
            countOpen(open, mostOpen);
            exchange(socket, MESSAGE_BYTES);
            if (++admitted == ADMITTED_CLIENTS) lastAdmitted = watch.seconds();
            admitting.add(1);
            for (int echo = 1; echo < echoes; ++echo) exchange(socket, MESSAGE_BYTES);
            --open;
            close(socket);
        });
    }
    watch = bench::Stopwatch();  // the clients read it only after add() below
    admitting.add(ADMITTING_AT_ONCE);
    for (std::thread& client : clients) client.join();
    return {watch.seconds() / (ADMITTED_CLIENTS * echoes), lastAdmitted, mostOpen.load()};
}

struct AdmissionSample {
    double secondsPerEcho;
    double lastAdmittedSeconds;
    double peakBytes;
    double cpuSeconds;
    // The server's peak resident memory beyond what it had before the first
    // client, per client open at once.
    double bytesPerOpenClient;
};

std::function<AdmissionSample()> admissionAgainst(const Command& command, int echoes) {
    return [command, echoes] {
        bench::ServerProcess server(command);
        const double idleBytes = server.residentBytes();
        const Admission admission = admitClients(server.port(), echoes);
        const bench::ExitUsage usage = server.finish();
        return AdmissionSample{admission.secondsPerEcho, admission.lastAdmittedSeconds,
                               usage.peakBytes, usage.cpuSeconds,
                               (usage.peakBytes - idleBytes) / admission.mostOpen};
    };
}

void measureAdmission(const bench::Options& options) {
    using bench::Target;
    const int echoes = options.pick(200, 50);
    bench::announce("server_admission");
    std::vector<std::function<AdmissionSample()>> trials;
    for (const Command& command : serverCommands("poco"))
        trials.push_back(admissionAgainst(command, echoes));
    // Rounds fall into a slow and a fast mode; enough of them to tell how often.
    const auto results = bench::alternate(trials, options.pick(45, 7));

    const auto rate = &AdmissionSample::secondsPerEcho;
    printAgainst("server_admission", RAW, bench::THOUSANDS_PER_SECOND, results, rate,
                 Target::atMost(1.10));
    printAgainst("server_admission_asio", ASIO, bench::THOUSANDS_PER_SECOND, results, rate,
                 Target::report());
    printAgainst("server_admission_poco", POCO, bench::THOUSANDS_PER_SECOND, results, rate,
                 Target::report());
    // The fast mode is the upper of two clusters of the echo rates of this
    // run's library and plain rounds together: where the modes lie moves with
    // the machine's load, so a fixed rate would not do, and a threshold taken
    // from the baseline's median would move with the mode that median falls in.
    bench::printUpperShare("server_admission_fast_share", bench::THOUSANDS_PER_SECOND,
                           bench::each(results[LIBRARY], rate), bench::each(results[RAW], rate));
    const auto lastAdmitted = &AdmissionSample::lastAdmittedSeconds;
    printAgainst("server_admission_256th_first_echo", RAW, bench::MILLISECONDS, results,
                 lastAdmitted, Target::atMost(1.10));
    printAgainst("server_admission_256th_first_echo_poco", POCO, bench::MILLISECONDS, results,
                 lastAdmitted, Target::report());
    printAgainst("server_admission_cpu", RAW, bench::MILLISECONDS, results,
                 &AdmissionSample::cpuSeconds, Target::report());
    printAgainst("server_admission_memory", RAW, bench::MEBIBYTES, results,
                 &AdmissionSample::peakBytes, Target::report());
    printAgainst("server_admission_memory_per_client", RAW, bench::KIBIBYTES, results,
                 &AdmissionSample::bytesPerOpenClient, Target::report());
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
    printAgainst("server_conn_rate_poco", POCO, bench::MICROSECONDS, samples, &Sample::value,
                 Target::atMost(1.0));
    printAgainst("server_conn_rate_cpu", RAW, MILLISECONDS, samples, &Sample::cpuSeconds,
                 Target::report());

    const int echoes = options.pick(100, 20);
    bench::announce("server_concurrent");
    // 256 clients held open at once need as many threads of POCO's pool.
    samples = everyServer([echoes](unsigned short port) { return heldClients(port, 256, echoes); },
                          rounds, "poco-256");
    printAgainst("server_concurrent", RAW, MILLISECONDS, samples, &Sample::value,
                 Target::atMost(1.10));
    printAgainst("server_concurrent_asio", ASIO, MILLISECONDS, samples, &Sample::value,
                 Target::goalAtMost(1.5));
    printAgainst("server_concurrent_poco", POCO, MILLISECONDS, samples, &Sample::value,
                 Target::atMost(1.0));
    printAgainst("server_concurrent_cpu", RAW, MILLISECONDS, samples, &Sample::cpuSeconds,
                 Target::report());
    printAgainst("server_concurrent_memory", RAW, MEBIBYTES, samples, &Sample::peakBytes,
                 Target::report());
    printAgainst("server_concurrent_memory_asio", ASIO, MEBIBYTES, samples, &Sample::peakBytes,
                 Target::report());
    printAgainst("server_concurrent_memory_poco", POCO, MEBIBYTES, samples, &Sample::peakBytes,
                 Target::report());

    measureAdmission(options);

    bench::announce("stop_latency");
    const Samples stops = bench::alternate({stopLatency}, 20);
    bench::printAbsolute("stop_latency", MILLISECONDS, bench::each(stops[0], &Sample::value),
                         Target::atMost(0.05));
}
