#pragma once
// Plain POSIX socket code for the baselines, set up as the library sets up its
// own sockets (close-on-exec, SO_REUSEADDR on listeners, TCP_NODELAY on
// connected TCP sockets, MSG_NOSIGNAL on sends), so that the two differ in
// nothing but the library's own layer. Failures throw std::system_error.

#include <netinet/in.h>

namespace raw {

// The library's listen backlog, used by every server here.
constexpr int BACKLOG = 5;

// 127.0.0.1:port
sockaddr_in loopback(unsigned short port);
// A TCP socket listening on an ephemeral port of 127.0.0.1.
int listenTcp();
// A UDP socket bound to an ephemeral port of 127.0.0.1.
int openUdp();
// The port a socket is bound to.
unsigned short localPort(int socket);
// A TCP connection to 127.0.0.1:port.
int connectTcp(unsigned short port);
// Accepts one client; -1 with errno set when accept fails.
int acceptTcp(int listener);

// Throws std::system_error for errno and the operation.
[[noreturn]] void fail(const char* operation);

}  // namespace raw
