#pragma once

// A threaded echo server in a child process, so that a resource limit lowered
// there binds the server alone while this process plays its clients.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace reliability {

class ServerChild {
public:
    // Forks (flush stdout first) a child that starts an echo server, applies
    // `limit` once the server listens, runs `relief` when told to by
    // relieve(), and serves until finish(). Fork only while this process runs
    // no other thread.
    explicit ServerChild(
        const std::function<void()>& limit, const std::function<void()>& relief = [] {});
    // Kills a child that was not finished.
    ~ServerChild();
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    // The server's port; 0 if the child never reported one.
    unsigned short port() const { return serverPort; }
    // Has the child run its relief; returns once it has.
    void relieve();
    // CPU time the child has used so far.
    std::chrono::milliseconds cpuTime() const;
    // Stops the server, waits for its services and ends the child. Returns
    // what the child found amiss: threads or descriptors it did not get back,
    // a crash, a hang. Empty when all is well.
    std::string finish();

private:
    pid_t pid = -1;
    int control = -1;  // closing it tells the child to finish
    int report = -1;   // the child's port, then its findings
    unsigned short serverPort = 0;
};

// Lowers the calling process's descriptor limit so that exactly `room` more
// descriptors can be opened.
void limitDescriptors(int room);

// Lowers the calling process's address-space limit to its current size plus
// `room` bytes.
void limitAddressSpace(std::size_t room);

}  // namespace reliability
