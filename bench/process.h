#pragma once
// Child processes whose time and peak memory are measured on their own.

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"

namespace bench {

// What a process used, as reported when it exited.
struct ExitUsage {
    double peakBytes;   // peak resident memory
    double cpuSeconds;  // user and system time
};

// Runs a program (found on PATH) in `directory` with its output discarded.
// Returns its wall time in seconds and what it used; throws unless it exits
// with status 0.
Sample timeProgram(const std::vector<std::string>& arguments, const std::string& directory);

// A server program that prints its port on a line of its own, then serves
// until its standard input closes.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& arguments);
    // Ends the server if finish() was not called.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned short port() const { return listening; }
    // The server's resident memory now.
    double residentBytes() const;
    // Closes the server's input, waits for it to exit and returns what it
    // used; its peak memory is taken just before its input closes.
    ExitUsage finish();

private:
    pid_t pid = -1;
    int input = -1;
    unsigned short listening = 0;
};

}  // namespace bench
