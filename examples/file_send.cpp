// Moves a file over TCP byte for byte, zeros and all:
//   file_send send HOST PORT FILE   connects and sends the whole file;
//   file_send receive PORT FILE     accepts one client (port 0: any free port,
//                                   printed first) and writes all it sends.
// Both print the count and a checksum, so the two ends can be compared.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "common.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpclient.h"
#include "vantrel/tcpserver.h"

namespace {

constexpr unsigned int CHUNK_BYTES = 64 * 1024;

// 64-bit FNV-1a, carried across the chunks of one transfer.
class Checksum {
public:
    void add(std::string_view bytes) {
        for (const unsigned char byte : bytes) value = (value ^ byte) * 0x100000001b3u;
    }
    void print(const char* what, std::uint64_t count) const {
        std::printf("%s %llu bytes, fnv1a %016llx\n", what, static_cast<unsigned long long>(count),
                    static_cast<unsigned long long>(value));
    }

private:
    std::uint64_t value = 0xcbf29ce484222325u;
};

int sendFile(const char* host, unsigned short port, const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return example::usage("file_send", "send HOST PORT FILE (a readable file)");
    const std::string contents{std::istreambuf_iterator<char>(file), {}};
    Vantrel::TCPClient client;
    client.connect(Vantrel::Address(host, port, false));
    const std::size_t sent = client.sendAll(Vantrel::ByteBuffer(contents));
    client.disconnect();  // the end of the stream is the end of the file
    Checksum checksum;
    checksum.add(contents);
    checksum.print("sent", sent);
    return 0;
}

int receiveFile(unsigned short port, const char* path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return example::usage("file_send", "receive PORT FILE (a writable file)");
    Vantrel::TCPServer server;
    server.start(port, 1);
    std::printf("listening on port %u\n", server.getAddress().getPort());
    std::fflush(stdout);
    Vantrel::Address peer(Vantrel::Address::ANY_IP, 0, false);
    const std::unique_ptr<Vantrel::TCPConnection> connection(server.getConnection(peer));
    server.stop();

    Checksum checksum;
    std::uint64_t total = 0;
    Vantrel::ByteBuffer chunk(CHUNK_BYTES);
    // Each receiveAll fills the chunk; a short one means the sender has closed.
    for (std::size_t count = CHUNK_BYTES; count == CHUNK_BYTES;) {
        count = connection->receiveAll(chunk);
        file.write(chunk.bytes().data(), static_cast<std::streamsize>(count));
        checksum.add(chunk.bytes());
        total += count;
    }
    connection->disconnect();
    if (!file.flush()) return example::usage("file_send", "receive PORT FILE (a writable file)");
    checksum.print("received", total);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    unsigned short port = 0;
    try {
        if (mode == "send" && argc == 5 && example::parsePort(argv[3], port))
            return sendFile(argv[2], port, argv[4]);
        if (mode == "receive" && argc == 4 && example::parsePort(argv[2], port))
            return receiveFile(port, argv[3]);
    } catch (const Vantrel::Exception& e) {
        return example::fail(e);
    }
    return example::usage(argv[0], "send HOST PORT FILE | receive PORT FILE");
}
