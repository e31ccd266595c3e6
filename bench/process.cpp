/*
 * Starts child programs with posix_spawnp and measures them. timeProgram runs one to completion
 * with its output discarded, returning wall time plus the peak resident memory and CPU time that
 * wait4 reports. ServerProcess keeps a server child running behind two pipes, reads the port it
 * prints, and ends it by closing its standard input. Spawn failures, non-zero exits and missing
 * ports become exceptions; a running server's memory is read from /proc/<pid>/status.
 */
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace bench {

namespace {

// Pairs init with destroy; copying is deleted so destroy runs once per init.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* get() { return &actions; }

private:
    posix_spawn_file_actions_t actions;
};

// The argv pointers point into arguments, which must outlive the call; posix_spawnp searches PATH,
// so a bare name like "wc" works. It returns its error rather than setting errno.
pid_t spawn(const std::vector<std::string>& arguments, SpawnActions& actions) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), arguments[0]);
    return pid;
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6;
}

// Waits for the process to exit.
ExitUsage awaitExit(pid_t pid, const std::string& program) {
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait4");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program + " failed (wait status " + std::to_string(status) + ")");
    return {static_cast<double>(usage.ru_maxrss) * 1024,  // reported in KiB
            seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// Reads the port line a server prints once it listens.
unsigned short readPort(int output, const std::string& program) {
    std::string line;
    char next = 0;
    while (read(output, &next, 1) == 1 && next != '\n') line += next;
    const unsigned long port = std::strtoul(line.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) throw std::runtime_error(program + " reported no port");
    return static_cast<unsigned short>(port);
}

// A memory line of /proc/<pid>/status, e.g. "VmRSS:", in bytes.
double memoryBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    double kibibytes = 0;
    // Status lines look like "VmRSS:   1234 kB"; a non-matching line is skipped up to its newline,
    // and the kB figure is multiplied by 1024.
    while (status >> name) {
        if (name == field && status >> kibibytes) return kibibytes * 1024;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

}  // namespace

Sample timeProgram(const std::vector<std::string>& arguments, const std::string& directory) {
    SpawnActions actions;
    // Sends the child's output to /dev/null so it never mixes with the results on this process's
    // standard output.
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Relative names such as "sig10.dfa" resolve inside directory.
    posix_spawn_file_actions_addchdir_np(actions.get(), directory.c_str());
    // Started before the spawn, so the time includes process creation and exec.
    const Stopwatch watch;
    const pid_t pid = spawn(arguments, actions);
    const ExitUsage usage = awaitExit(pid, arguments[0]);
    return {watch.seconds(), usage.peakBytes, usage.cpuSeconds};
}

ServerProcess::ServerProcess(const std::vector<std::string>& arguments) {
    int toServer[2];
    int fromServer[2];
    // O_CLOEXEC keeps this process's pipe ends out of the child; the dup2 copies onto standard
    // input and output are opened without that flag and so survive the exec.
    if (pipe2(toServer, O_CLOEXEC) != 0 || pipe2(fromServer, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), toServer[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), fromServer[1], STDOUT_FILENO);
    pid = spawn(arguments, actions);
    close(toServer[0]);
    // Closing this copy of the write end lets readPort see end of file if the server exits before
    // printing its port.
    close(fromServer[1]);
    input = toServer[1];
    listening = readPort(fromServer[0], arguments[0]);
    close(fromServer[0]);
}

ServerProcess::~ServerProcess() {
    // pid is -1 after finish(), so the pipe is not closed twice and the child is not reaped twice.
    if (pid < 0) return;
    close(input);
    waitpid(pid, nullptr, 0);
}

double ServerProcess::residentBytes() const { return memoryBytes(pid, "VmRSS:"); }

ExitUsage ServerProcess::finish() {
    // The peak that wait4 reports is at least this process's resident memory
    // when it started the server: the server shared this process's memory
    // until its exec. Only the server's own peak counts.
    const double peakBytes = memoryBytes(pid, "VmHWM:");
    // The peak is read first, while the server is still alive and its /proc entry exists; closing
    // input then ends its standard input.
    close(input);
    const pid_t ended = pid;
    // Cleared before awaiting, so the destructor does nothing more even if awaitExit throws.
    pid = -1;
    ExitUsage usage = awaitExit(ended, "the echo server");
    usage.peakBytes = peakBytes;
    return usage;
}

}  // namespace bench
