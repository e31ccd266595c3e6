#include "raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace raw {

namespace {

int bound(int type) {
    const int created = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (created < 0) fail("socket");
    const int on = 1;
    if (type == SOCK_STREAM) setsockopt(created, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel pick a free port, so parallel runs never collide.
    const sockaddr_in address = loopback(0);
    if (bind(created, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    return created;
}

void disableNagle(int socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void fail(const char* operation) {
    // errno is read here, so callers must call fail straight after the failing call, before
    // anything else can change errno.
    throw std::system_error(errno, std::generic_category(), operation);
}

int listenTcp() {
    const int listener = bound(SOCK_STREAM);
    if (listen(listener, BACKLOG) != 0) fail("listen");
    return listener;
}

int openUdp() { return bound(SOCK_DGRAM); }

unsigned short localPort(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("getsockname");
    // sin_port is in network byte order.
    return ntohs(address.sin_port);
}

int connectTcp(unsigned short port) {
    const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) fail("socket");
    const sockaddr_in address = loopback(port);
    if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("connect");
    disableNagle(connection);
    return connection;
}

int acceptTcp(int listener) {
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // On failure it returns -1 without touching the socket, leaving errno for the caller.
    if (accepted >= 0) disableNagle(accepted);
    return accepted;
}

}  // namespace raw
