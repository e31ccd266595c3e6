/*
 * Runs an echo server in a forked child and talks to it over two pipes. The child writes its port
 * on `report`, applies the limit, then echoes each byte that arrives on `control` once `relief`
 * has run. When `control` closes, it stops the server and writes a text of findings. The parent
 * reads the port in the constructor, pairs each relieve() with one echoed byte, and in finish()
 * closes `control`, reads the findings and reaps the child. Two helpers lower the calling
 * process's own descriptor and address-space limits.
 */
#include "server_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "echo_server.h"

namespace reliability {
namespace {

// Reads what is there within the limit: up to `length` bytes, or less if the
// writer closes first.
std::string readWithin(int descriptor, std::size_t length, std::chrono::milliseconds limit) {
    std::string data;
    // The deadline is fixed once, so several polls together never wait longer than `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (data.size() < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd request{descriptor, POLLIN, 0};
        // poll gives 0 on timeout and -1 on error, EINTR included; either ends the read with what
        // has arrived so far.
        if (left.count() <= 0 || poll(&request, 1, static_cast<int>(left.count())) != 1) break;
        char piece[256];
        // Reading no more than is still wanted leaves later bytes in the pipe; the port read takes
        // exactly its two bytes and leaves any relief echo unread.
        const ssize_t count = read(descriptor, piece, std::min(sizeof piece, length - data.size()));
        if (count <= 0) break;
        data.append(piece, static_cast<std::size_t>(count));
    }
    return data;
}

// Allocates nothing: the child may call it while allocations fail.
void writeAll(int descriptor, const void* data, std::size_t length) {
    for (std::size_t done = 0; done < length;) {
        const ssize_t count =
            write(descriptor, static_cast<const char*>(data) + done, length - done);
        // Gives up silently on 0 or -1, EINTR included, so a short write goes unreported.
        if (count <= 0) return;
        done += static_cast<std::size_t>(count);
    }
}

// The child: serves until `control` closes, running `relief` for each byte
// that arrives on it meanwhile, then reports on `report` what it did not get
// back. Runs no test assertion: nobody would see it.
void serve(int control, int report, const std::function<void()>& limit,
           const std::function<void()>& relief) {
    // Counted before the server opens anything, and compared only after server and factory are
    // gone.
    const int descriptorsBefore = loopback::openDescriptors();
    std::string findings;
    {
        EchoFactory factory;
        {
            Vantrel::TCPThreadedServer server;
            server.start(factory, 0);
            const unsigned short port = listeningPort(server);
            // Called before limit(), so it runs under the process's unlowered limits.
            loopback::introduceExceptionTypeToSanitizer();
            limit();
            // Raw bytes in host order; the parent copies the same bytes back into a variable of
            // the same type.
            writeAll(report, &port, sizeof port);
            char request;
            // Read returns 0 once every write end of `control` is closed, which ends serving;
            // EINTR retries, and any other error also ends it.
            for (ssize_t got;
                 (got = read(control, &request, 1)) > 0 || (got < 0 && errno == EINTR);) {
                if (got == 1) {
                    relief();
                    // This echo is what relieve() waits for, so the relief has finished before the
                    // parent goes on.
                    writeAll(report, &request, 1);
                }
            }
        }
        // The server's destructor has run at the brace above, so this waits only for service
        // threads still ending.
        Vantrel::Thread::joinAll();
        if (Vantrel::Thread::activeCount() != 0) findings += "threads left running; ";
        if (factory.ledger.failedTransfers != 0) findings += "a transfer failed; ";
    }
    if (loopback::openDescriptors() != descriptorsBefore) findings += "descriptors leaked; ";
    writeAll(report, findings.data(), findings.size());
}

}  // namespace

ServerChild::ServerChild(const std::function<void()>& limit, const std::function<void()>& relief) {
    int toChild[2], fromChild[2];
    // If either pipe fails, pid stays -1: port() is 0 and finish() reports no child.
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    std::cout.flush();
    std::fflush(stdout);  // else the child would write the buffered output again
    // If fork fails, pid is -1 and the code below runs with the child's write end already closed,
    // so readWithin sees end-of-file at once and the port stays 0.
    pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        serve(toChild[0], fromChild[1], limit, relief);
        // _exit runs no atexit handlers or static destructors copied from the test process and
        // flushes no stdio buffer.
        _exit(0);
    }
    close(toChild[0]);
    // Without closing this write end, reads on `report` would never see end-of-file after the
    // child dies and would wait out PATIENCE.
    close(fromChild[1]);
    control = toChild[1];
    report = fromChild[0];
    const std::string port = readWithin(report, sizeof serverPort, PATIENCE);
    if (port.size() == sizeof serverPort)
        port.copy(reinterpret_cast<char*>(&serverPort), sizeof serverPort);
}

ServerChild::~ServerChild() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (control >= 0) close(control);
    if (report >= 0) close(report);
}

void ServerChild::relieve() {
    writeAll(control, "r", 1);
    // The result is ignored: if the child does not answer within PATIENCE, this still returns.
    readWithin(report, 1, PATIENCE);
}

std::chrono::milliseconds ServerChild::cpuTime() const {
    // The name field is in parentheses and may hold spaces or ')', so parsing starts after the
    // last ')'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line(std::istreambuf_iterator<char>(stat), {});
    // After the name, which may hold anything: state and 10 fields, then
    // user and system time in clock ticks.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    long user = 0, system = 0;
    fields >> user >> system;
    // Ticks to milliseconds: 250 ticks at 100 ticks per second give 250 * 1000 / 100 = 2500 ms.
    return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

std::string ServerChild::finish() {
    if (pid <= 0) return "no child process";
    // Closing `control` ends the child's read loop.
    close(control);
    control = -1;
    std::string findings = readWithin(report, 1024, PATIENCE);
    int status = 0;
    // If the child does not end, pid is kept so the destructor still kills and reaps it.
    const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) return findings + "the child did not end";
    pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        findings += "the child ended with status " + std::to_string(status);
    }
    return findings;
}

void limitDescriptors(int room) {
    int limit = 0;
    // F_GETFD fails on a free number. Limit ends one past the room-th free number: with 0–2 and 4
    // open and room 2, numbers 3 and 5 are free and the limit is 6.
    for (int free = 0; free < room; ++limit) {
        if (fcntl(limit, F_GETFD) == -1) ++free;
    }
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    // Only the soft limit is lowered; the hard limit stays.
    descriptors.rlim_cur = static_cast<rlim_t>(limit);
    setrlimit(RLIMIT_NOFILE, &descriptors);
}

void limitAddressSpace(std::size_t room) {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    // The first field of statm is the total program size in pages.
    statm >> pages;
    rlimit space{};
    getrlimit(RLIMIT_AS, &space);
    // For example, 50000 pages of 4096 bytes give 204800000 bytes, plus `room`.
    space.rlim_cur =
        static_cast<rlim_t>(pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + room);
    setrlimit(RLIMIT_AS, &space);
}

}  // namespace reliability
