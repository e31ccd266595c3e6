// Loopback transfers through the library against the same transfers written
// with plain POSIX calls: TCP and UDP round trips, and a one-way TCP stream.
// Run it under `taskset -c 0` for the judged figures (both ends on one CPU);
// unpinned, the figures get the suffix "_unpinned" and are reported only.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "echo.h"
#include "harness.h"
#include "raw_socket.h"
#include "transfer.h"
#include "vantrel/address.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpclient.h"
#include "vantrel/tcpserver.h"
#include "vantrel/textreader.h"
#include "vantrel/udpnode.h"

namespace {

using bench::receiveTotal;
using Vantrel::Address;
using Vantrel::ByteBuffer;
using Vantrel::TCPConnection;

constexpr std::size_t MESSAGE_BYTES = 64;
constexpr std::size_t BULK_CHUNK_BYTES = 64 * 1024;
constexpr std::size_t TEXT_AREA_BYTES = 4096;  // what the library's text receive takes in

const std::string REQUEST(MESSAGE_BYTES, 'q');
const std::string SECOND_REQUEST(MESSAGE_BYTES, 's');
const std::string REPLY(MESSAGE_BYTES, 'r');
// One byte that tells the other end a transfer is over.
const ByteBuffer END_MARK(std::string_view("!", 1));

Address loopback(unsigned short port) { return Address("127.0.0.1", port, false); }

// Runs `exchange` (one request and its whole reply) the given number of times
// and returns the mean time of one.
template <typename Exchange>
double timeRoundTrips(int roundTrips, Exchange&& exchange) {
    const bench::Stopwatch watch;
    for (int trip = 0; trip < roundTrips; ++trip) exchange();
    return watch.seconds() / roundTrips;
}

// A library client connected to a peer thread that runs `serve` on the
// accepted connection; the peer ends when the client disconnects.
class LibraryLink {
public:
    template <typename Serve>
    explicit LibraryLink(Serve serve) {
        server.start(0, raw::BACKLOG);
        peer = std::thread([this, serve] {
            Address from(Address::ANY_IP, 0, false);
            const std::unique_ptr<TCPConnection> accepted(server.getConnection(from));
            serve(*accepted);
        });
        client.connect(loopback(server.getAddress().getPort()));
    }
    ~LibraryLink() {
        client.disconnect();
        peer.join();
    }
    LibraryLink(const LibraryLink&) = delete;
    LibraryLink& operator=(const LibraryLink&) = delete;

    Vantrel::TCPClient client;

private:
    Vantrel::TCPServer server;
    std::thread peer;
};

// The same with plain sockets.
class RawLink {
public:
    template <typename Serve>
    explicit RawLink(Serve serve) : listener(raw::listenTcp()) {
        peer = std::thread([this, serve] {
            const int accepted = raw::acceptTcp(listener);
            if (accepted < 0) raw::fail("accept");
            serve(accepted);
            close(accepted);
        });
        client = raw::connectTcp(raw::localPort(listener));
    }
    ~RawLink() {
        close(client);
        peer.join();
        close(listener);
    }
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    int client = -1;

private:
    int listener;
    std::thread peer;
};

void rawSend(int socket, const char* bytes, std::size_t count) {
    if (send(socket, bytes, count, MSG_NOSIGNAL) < 0) raw::fail("send");
}

// A text goes out as its bytes and one zero byte, as the library sends it.
void rawSendText(int socket, const std::string& text) {
    rawSend(socket, text.c_str(), text.size() + 1);
}

// One receive, taken as a text up to its first zero byte; false once the
// peer has closed.
bool rawReceiveText(int socket, std::string& text) {
    char area[TEXT_AREA_BYTES];
    const ssize_t received = recv(socket, area, sizeof area, 0);
    if (received < 0) raw::fail("recv");
    text.assign(area, strnlen(area, static_cast<std::size_t>(received)));
    return received > 0;
}

// The same, doing the work that the library's text operators do by design:
// sending goes through a copy of the text; receiving fills a text of 4095
// zero characters and a fresh zero-filled receive area of 4096 bytes, and
// copies the text out twice.
void copyingSendText(int socket, const std::string& text) {
    rawSendText(socket, std::string(text));
}

bool allocatingReceiveText(int socket, std::string& text) {
    std::string content(TEXT_AREA_BYTES - 1, '\0');
    const std::unique_ptr<char[]> area(new char[TEXT_AREA_BYTES]());
    const ssize_t received = recv(socket, area.get(), TEXT_AREA_BYTES, 0);
    if (received < 0) raw::fail("recv");
    content.assign(area.get(), strnlen(area.get(), TEXT_AREA_BYTES));
    text = content;
    return received > 0;
}

// How plain code sends and receives texts.
struct TextIo {
    void (*send)(int socket, const std::string& text);
    bool (*receive)(int socket, std::string& text);
};
const TextIo PLAIN_TEXTS{rawSendText, rawReceiveText};
const TextIo TEXTS_AS_DESIGNED{copyingSendText, allocatingReceiveText};

void expectReply(const std::string& reply, const std::string& expected) {
    if (reply != expected) throw std::runtime_error("a reply came back garbled");
}

std::size_t zeroBytes(const char* bytes, std::size_t count) {
    return static_cast<std::size_t>(std::count(bytes, bytes + count, '\0'));
}

// --- tcp_rtt_buffer: 64-byte messages through send/receive and a ByteBuffer

double libraryBufferRoundTrip(int roundTrips) {
    LibraryLink link(bench::echoWithLibrary);
    const ByteBuffer message(std::string(MESSAGE_BYTES, '\0'));
    ByteBuffer reply(MESSAGE_BYTES);
    return timeRoundTrips(roundTrips, [&] {
        link.client.send(message);
        receiveTotal(MESSAGE_BYTES, [&] { return link.client.receive(reply); });
    });
}

double rawBufferRoundTrip(int roundTrips) {
    RawLink link(bench::echoRaw);
    const char message[MESSAGE_BYTES] = {};
    char reply[MESSAGE_BYTES];
    return timeRoundTrips(roundTrips, [&] {
        rawSend(link.client, message, sizeof message);
        receiveTotal(MESSAGE_BYTES, [&] { return recv(link.client, reply, sizeof reply, 0); });
    });
}

// --- tcp_rtt_string: 64-character texts through << and >>

double libraryTextRoundTrip(int roundTrips) {
    LibraryLink link([](TCPConnection& peer) {
        std::string text;
        for (peer >> text; !text.empty(); peer >> text) peer << text;
    });
    std::string reply;
    const double seconds = timeRoundTrips(roundTrips, [&] {
        link.client << REQUEST;
        link.client >> reply;
    });
    expectReply(reply, REQUEST);
    return seconds;
}

double rawTextRoundTrip(int roundTrips, const TextIo& texts) {
    RawLink link([texts](int peer) {
        std::string text;
        while (texts.receive(peer, text)) texts.send(peer, text);
    });
    std::string reply;
    const double seconds = timeRoundTrips(roundTrips, [&] {
        texts.send(link.client, REQUEST);
        texts.receive(link.client, reply);
    });
    expectReply(reply, REQUEST);
    return seconds;
}

// --- tcp_rtt_two_texts: a request of two texts, a reply of one. The peer
// answers once both texts are in, however they were split or joined.

double libraryTwoTextRoundTrip(int roundTrips) {
    LibraryLink link([](TCPConnection& peer) {
        ByteBuffer data(bench::ECHO_AREA_BYTES);
        std::size_t textsIn = 0;
        while (peer.receive(data) > 0) {
            textsIn += zeroBytes(data.pointer(), data.size());
            if (textsIn >= 2) {
                textsIn -= 2;
                peer << REPLY;
            }
        }
    });
    std::string reply;
    const double seconds = timeRoundTrips(roundTrips, [&] {
        link.client << REQUEST << SECOND_REQUEST;
        link.client >> reply;
    });
    expectReply(reply, REPLY);
    return seconds;
}

double rawTwoTextRoundTrip(int roundTrips, const TextIo& texts) {
    RawLink link([texts](int peer) {
        char data[bench::ECHO_AREA_BYTES];
        std::size_t textsIn = 0;
        ssize_t received = 0;
        while ((received = recv(peer, data, sizeof data, 0)) > 0) {
            textsIn += zeroBytes(data, static_cast<std::size_t>(received));
            if (textsIn >= 2) {
                textsIn -= 2;
                texts.send(peer, REPLY);
            }
        }
    });
    std::string reply;
    const double seconds = timeRoundTrips(roundTrips, [&] {
        texts.send(link.client, REQUEST);
        texts.send(link.client, SECOND_REQUEST);
        texts.receive(link.client, reply);
    });
    expectReply(reply, REPLY);
    return seconds;
}

// --- tcp_bulk: one way in 64 KiB sends; the receiver acknowledges the end
// with one byte, so the time covers the whole transfer. Returns bytes/s.

double libraryBulk(std::size_t total) {
    LibraryLink link([total](TCPConnection& peer) {
        ByteBuffer chunk(BULK_CHUNK_BYTES);
        receiveTotal(total, [&] { return peer.receive(chunk); });
        peer.send(END_MARK);
    });
    const ByteBuffer chunk(std::string(BULK_CHUNK_BYTES, '\0'));
    ByteBuffer acknowledgement(1u);
    const bench::Stopwatch watch;
    for (std::size_t sent = 0; sent < total;)
        sent += static_cast<std::size_t>(link.client.send(chunk));
    receiveTotal(1, [&] { return link.client.receive(acknowledgement); });
    return static_cast<double>(total) / watch.seconds();
}

double rawBulk(std::size_t total) {
    RawLink link([total](int peer) {
        char chunk[BULK_CHUNK_BYTES];
        receiveTotal(total, [&] { return recv(peer, chunk, sizeof chunk, 0); });
        rawSend(peer, chunk, 1);
    });
    const char chunk[BULK_CHUNK_BYTES] = {};
    char acknowledgement = 0;
    const bench::Stopwatch watch;
    for (std::size_t sent = 0; sent < total;) {
        const ssize_t count = send(link.client, chunk, sizeof chunk, MSG_NOSIGNAL);
        if (count < 0) raw::fail("send");
        sent += static_cast<std::size_t>(count);
    }
    receiveTotal(1, [&] { return recv(link.client, &acknowledgement, 1, 0); });
    return static_cast<double>(total) / watch.seconds();
}

// --- tcp_rtt_text_reader: 64-character texts through << and a TextReader,
// which yields every whole text however the stream cuts them, against plain
// code that frames them as carefully: it keeps the bytes after a text for the
// next one.

// Zero-terminated texts from a plain socket, none lost.
class RawTextReader {
public:
    explicit RawTextReader(int socket) : socket(socket) {}
    bool read(std::string& text) {
        for (;;) {
            if (const void* zero = memchr(area + begin, '\0', end - begin)) {
                const std::size_t length = static_cast<const char*>(zero) - (area + begin);
                text.assign(area + begin, length);
                begin += length + 1;
                return true;
            }
            if (begin > 0) {
                memmove(area, area + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            if (end == sizeof area) throw std::runtime_error("a text too long for the bench");
            const ssize_t received = recv(socket, area + end, sizeof area - end, 0);
            if (received < 0) raw::fail("recv");
            if (received == 0) return false;
            end += static_cast<std::size_t>(received);
        }
    }

private:
    int socket;
    char area[64 * 1024];
    std::size_t begin = 0, end = 0;
};

double libraryTextReaderRoundTrip(int roundTrips) {
    LibraryLink link([](TCPConnection& peer) {
        Vantrel::TextReader texts(peer);
        for (std::string text; texts.read(text);) peer << text;
    });
    Vantrel::TextReader replies(link.client);
    std::string reply;
    const double seconds = timeRoundTrips(roundTrips, [&] {
        link.client << REQUEST;
        replies.read(reply);
    });
    expectReply(reply, REQUEST);
    return seconds;
}

double rawTextReaderRoundTrip(int roundTrips) {
    RawLink link([](int peer) {
        RawTextReader texts(peer);
        for (std::string text; texts.read(text);) rawSendText(peer, text);
    });
    RawTextReader replies(link.client);
    std::string reply;
    const double seconds = timeRoundTrips(roundTrips, [&] {
        rawSendText(link.client, REQUEST);
        replies.read(reply);
    });
    expectReply(reply, REQUEST);
    return seconds;
}

// --- tcp_bulk_send_all: one buffer sent whole with sendAll() and received
// whole with receiveAll(), against plain loops of send() and recv(). Both
// receive areas exist (and are touched) before the clock starts.

double libraryBulkWhole(const std::string& bytes) {
    ByteBuffer whole(static_cast<unsigned int>(bytes.size()));
    whole.prepare();
    LibraryLink link([&whole, &bytes](TCPConnection& peer) {
        if (peer.receiveAll(whole) != bytes.size()) throw std::runtime_error("a short transfer");
        peer.send(END_MARK);
    });
    const ByteBuffer data(bytes);
    ByteBuffer acknowledgement(1u);
    const bench::Stopwatch watch;
    link.client.sendAll(data);
    receiveTotal(1, [&] { return link.client.receive(acknowledgement); });
    return static_cast<double>(bytes.size()) / watch.seconds();
}

double rawBulkWhole(const std::string& bytes) {
    std::string whole(bytes.size(), '\0');
    RawLink link([&whole](int peer) {
        for (std::size_t received = 0; received < whole.size();) {
            const ssize_t count = recv(peer, &whole[received], whole.size() - received, 0);
            if (count <= 0) raw::fail("recv");
            received += static_cast<std::size_t>(count);
        }
        rawSend(peer, whole.data(), 1);
    });
    char acknowledgement = 0;
    const bench::Stopwatch watch;
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t count =
            send(link.client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0) raw::fail("send");
        sent += static_cast<std::size_t>(count);
    }
    receiveTotal(1, [&] { return recv(link.client, &acknowledgement, 1, 0); });
    return static_cast<double>(bytes.size()) / watch.seconds();
}

// --- udp_rtt: 64-byte datagrams to an echoing peer; an empty datagram ends
// the peer.

double libraryUdpRoundTrip(int roundTrips) {
    Vantrel::UDPNode server;
    Vantrel::UDPNode client;
    server.open(0);
    client.open(0);
    std::thread peer([&server] {
        ByteBuffer data(bench::ECHO_AREA_BYTES);
        Address from(Address::ANY_IP, 0, false);
        for (server.receivefrom(from, data); data.size() > 0; server.receivefrom(from, data))
            server.sendto(from, data);
    });
    const Address serverAddress = loopback(server.getAddress().getPort());
    const ByteBuffer message(std::string(MESSAGE_BYTES, '\0'));
    ByteBuffer reply(bench::ECHO_AREA_BYTES);
    Address from(Address::ANY_IP, 0, false);
    const double seconds = timeRoundTrips(roundTrips, [&] {
        client.sendto(serverAddress, message);
        client.receivefrom(from, reply);
    });
    client.sendto(serverAddress, ByteBuffer(std::string_view()));
    peer.join();
    return seconds;
}

void rawSendTo(int socket, const char* bytes, std::size_t count, const sockaddr_in& to) {
    if (sendto(socket, bytes, count, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0)
        raw::fail("sendto");
}

// One datagram into the area and its sender into `from`; returns its size.
std::size_t rawReceiveFrom(int socket, char* area, std::size_t capacity, sockaddr_in& from) {
    socklen_t length = sizeof from;
    const ssize_t received =
        recvfrom(socket, area, capacity, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (received < 0) raw::fail("recvfrom");
    return static_cast<std::size_t>(received);
}

double rawUdpRoundTrip(int roundTrips) {
    const int server = raw::openUdp();
    const int client = raw::openUdp();
    std::thread peer([server] {
        char data[bench::ECHO_AREA_BYTES];
        sockaddr_in from{};
        for (std::size_t received = rawReceiveFrom(server, data, sizeof data, from); received > 0;
             received = rawReceiveFrom(server, data, sizeof data, from))
            rawSendTo(server, data, received, from);
    });
    const sockaddr_in serverAddress = raw::loopback(raw::localPort(server));
    const char message[MESSAGE_BYTES] = {};
    char reply[bench::ECHO_AREA_BYTES];
    sockaddr_in from{};
    const double seconds = timeRoundTrips(roundTrips, [&] {
        rawSendTo(client, message, sizeof message, serverAddress);
        rawReceiveFrom(client, reply, sizeof reply, from);
    });
    rawSendTo(client, message, 0, serverAddress);
    peer.join();
    close(client);
    close(server);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    using bench::MICROSECONDS;
    using bench::Target;
    const bench::Options options = bench::parseOptions(argc, argv);
    const bool pinned = bench::pinnedToOneCpu();
    const int roundTrips = options.pick(20000, 5000);
    const std::size_t bulkBytes = options.pick<std::size_t>(1u << 30, 256u << 20);

    // Judged on one CPU; across CPUs the wake-ups dominate and vary too much.
    // A round on one CPU is short, and other work on that CPU spreads its
    // times widely, so it gets more of them.
    const int rounds = pinned ? options.pick(41, 9) : options.rounds();
    auto named = [pinned](const std::string& name) { return pinned ? name : name + "_unpinned"; };
    auto judged = [pinned](const Target& target) { return pinned ? target : Target::report(); };
    auto figure = [&](const std::string& name, const bench::Unit& unit, const bench::Trial& library,
                      const bench::Trial& baseline, const Target& target) {
        bench::compare(named(name), unit, library, baseline, judged(target), rounds);
    };
    // The text figures also measure plain code doing the work the text
    // operators do by design ("_same_work"): what the library adds beyond it.
    auto textFigure = [&](const std::string& name, const std::function<double(const TextIo&)>& raw,
                          const bench::Trial& library, const Target& target) {
        bench::announce(named(name));
        const auto samples = bench::alternate(
            {library, [&] { return raw(PLAIN_TEXTS); }, [&] { return raw(TEXTS_AS_DESIGNED); }},
            rounds);
        const auto libraryTimes = bench::each(samples[0], &bench::Sample::value);
        bench::printFigure(named(name), MICROSECONDS, libraryTimes,
                           bench::each(samples[1], &bench::Sample::value), judged(target));
        bench::printFigure(named(name + "_same_work"), MICROSECONDS, libraryTimes,
                           bench::each(samples[2], &bench::Sample::value), Target::report());
    };

    figure(
        "tcp_rtt_buffer", MICROSECONDS, [&] { return libraryBufferRoundTrip(roundTrips); },
        [&] { return rawBufferRoundTrip(roundTrips); }, Target::atMost(1.05));
    textFigure(
        "tcp_rtt_string", [&](const TextIo& texts) { return rawTextRoundTrip(roundTrips, texts); },
        [&] { return libraryTextRoundTrip(roundTrips); }, Target::atMost(1.10));
    textFigure(
        "tcp_rtt_two_texts",
        [&](const TextIo& texts) { return rawTwoTextRoundTrip(roundTrips, texts); },
        [&] { return libraryTwoTextRoundTrip(roundTrips); }, Target::atMost(1.10));
    figure(
        "tcp_rtt_text_reader", MICROSECONDS, [&] { return libraryTextReaderRoundTrip(roundTrips); },
        [&] { return rawTextReaderRoundTrip(roundTrips); }, Target::atMost(1.05));
    figure(
        "udp_rtt", MICROSECONDS, [&] { return libraryUdpRoundTrip(roundTrips); },
        [&] { return rawUdpRoundTrip(roundTrips); }, Target::atMost(1.05));
    figure(
        "tcp_bulk", bench::GIB_PER_SECOND, [&] { return libraryBulk(bulkBytes); },
        [&] { return rawBulk(bulkBytes); }, Target::atLeast(0.97));
    const std::string wholeBytes(64u << 20, 'w');
    figure(
        "tcp_bulk_send_all", bench::GIB_PER_SECOND, [&] { return libraryBulkWhole(wholeBytes); },
        [&] { return rawBulkWhole(wholeBytes); }, Target::atLeast(0.97));
}
