#pragma once
// The POCO Net echo server of bench_poco_echo_server, built where POCO is
// installed.

#include <memory>

namespace Poco::Net {
class TCPServer;
}

namespace bench {

// Poco::Net::TCPServer serving echoes on 127.0.0.1 from POCO's default thread
// pool, whose capacity is 16 threads: a client beyond the 16th waits in the
// server's queue (room for 256) until a thread is free. A pool grown to
// `threads` serves that many clients at once instead.
class PocoEchoServer {
public:
    static constexpr int DEFAULT_POOL = 0;

    explicit PocoEchoServer(int threads = DEFAULT_POOL);
    // Stops accepting; clients still being served finish on their own.
    ~PocoEchoServer();
    PocoEchoServer(const PocoEchoServer&) = delete;
    PocoEchoServer& operator=(const PocoEchoServer&) = delete;

    unsigned short port() const;

private:
    std::unique_ptr<Poco::Net::TCPServer> server;
};

}  // namespace bench
