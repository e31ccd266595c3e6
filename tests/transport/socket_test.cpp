// The socket layer's own promises: high descriptors, signals, close-on-exec.
#include "vantrel/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "loopback.h"
#include "vantrel/exception.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/thread.h"

using Vantrel::Address;
using Vantrel::Exception;
using Vantrel::Socket;
using Vantrel::StringBuffer;

namespace {

using SocketLayer = loopback::Test;

bool isSocket(int descriptor) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

}  // namespace

// Destroying a socket throws nothing, so a cancellation pending on the thread
// must not act in its close() (unwinding out of a destructor ends the
// process); it acts at the thread's next cancellation point instead.
TEST_F(SocketLayer, PendingCancellationWaitsUntilTheSocketIsClosed) {
    struct Progress {
        std::atomic<bool> open{false};  // and the cancellation held off
        std::atomic<bool> cancelled{false};
        bool closed = false;
        bool passedCancellationPoint = false;
    };
    class ClosingThread : public Vantrel::Thread {
    public:
        explicit ClosingThread(Progress& progress) : progress(progress) {}

    protected:
        void run() override {
            closeOnceCancelled();
            progress.closed = true;
            pthread_testcancel();
            progress.passedCancellationPoint = true;
        }

    private:
        // A function of its own, which returns before the cancellation acts:
        // AddressSanitizer leaves the marks of a scope ended inside a frame
        // that a cancellation unwinds, and then trips over them itself.
        __attribute__((noinline)) void closeOnceCancelled() {
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            Socket socket;
            socket.open(Socket::TCP);
            progress.open = true;
            while (!progress.cancelled) std::this_thread::yield();
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        }  // the destructor closes the socket, with the cancellation pending

        Progress& progress;
    };
    Progress progress;
    auto* const thread = new ClosingThread(progress);
    thread->start();  // from here it is its thread's, alive until `cancelled`
    Vantrel::Thread::JoinClaim end = thread->claimJoin();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!progress.open && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(progress.open);  // else the cancel may end it before that
    thread->cancel();
    progress.cancelled = true;
    end.wait();
    EXPECT_TRUE(progress.closed);
    EXPECT_FALSE(progress.passedCancellationPoint);
}

TEST_F(SocketLayer, WaitWorksOnDescriptorsAbove1023) {
    Socket listening;
    listening.open(Socket::TCP);
    listening.bind(Address(Address::ANY_IP, 0, false));
    listening.listen(5);
    const unsigned short port = listening.getsockname().getPort();

    const int high = dup2(listening.fd(), 1500);
    ASSERT_EQ(high, 1500);
    Socket highSocket(high);
    bool readable = true, writable = false, exceptional = false;
    EXPECT_FALSE(highSocket.wait(readable, writable, exceptional, 0, 10000));

    Socket client;
    client.open(Socket::TCP);
    client.connect(loopback::at(port));
    readable = true;
    EXPECT_TRUE(highSocket.wait(readable, writable, exceptional, 5, 0));
    EXPECT_TRUE(readable);
}

TEST_F(SocketLayer, SignalsDoNotBreakWaitsOrTransfers) {
    Socket listening;
    listening.open(Socket::TCP);
    listening.bind(Address(Address::ANY_IP, 0, false));
    listening.listen(5);
    const Address server = loopback::at(listening.getsockname().getPort());

    loopback::Interrupter interrupter(pthread_self(), std::chrono::milliseconds(10));
    const auto before = std::chrono::steady_clock::now();
    bool readable = true, writable = false, exceptional = false;
    EXPECT_FALSE(listening.wait(readable, writable, exceptional, 1, 0));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(950));

    Socket client;
    client.open(Socket::TCP);
    client.connect(server);
    Address peer(Address::ANY_IP, 0, false);
    Socket accepted(listening.accept(peer));

    // The receiver blocks before the text is sent, so signals hit the receive.
    std::thread sender([&client] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.send(StringBuffer(std::string("through signals")), 0);
    });
    StringBuffer received(64u);
    EXPECT_EQ(accepted.recv(received, 0), 16);
    sender.join();
    EXPECT_EQ(static_cast<std::string&>(received), "through signals");
}

TEST_F(SocketLayer, EverySocketIsCloseOnExec) {
    loopback::Connection c;
    Socket datagram;
    datagram.open(Socket::UDP);

    int sockets = 0;
    DIR* directory = opendir("/proc/self/fd");
    ASSERT_NE(directory, nullptr);
    while (const dirent* entry = readdir(directory)) {
        const int descriptor = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || descriptor == dirfd(directory) || !isSocket(descriptor))
            continue;
        ++sockets;
        EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC) << "descriptor " << descriptor;
    }
    closedir(directory);
    EXPECT_GE(sockets, 4);  // listening, client, accepted, datagram
}

TEST_F(SocketLayer, ReopeningClosesTheOldDescriptor) {
    Socket socket;
    socket.open(Socket::TCP);
    const int descriptors = loopback::openDescriptors();
    socket.open(Socket::UDP);
    EXPECT_EQ(loopback::openDescriptors(), descriptors);
    socket.close();
    socket.close();  // a second close does nothing
    EXPECT_EQ(socket.fd(), -1);
}

TEST_F(SocketLayer, FailedReceiveCompletesTheBufferProtocol) {
    Socket unopened;
    StringBuffer buffer(std::string("text"));
    try {
        unopened.recv(buffer, 0);
        ADD_FAILURE() << "received on an unopened socket";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMethod(), "Socket::recv()");
        EXPECT_EQ(e.getCode(), EBADF);
        EXPECT_FALSE(e.getMessage().empty());
    }
    EXPECT_EQ(buffer.pointer(), nullptr);  // no receive area left behind
}

TEST_F(SocketLayer, OwnershipMovesAndCanBeReleased) {
    Socket first;
    first.open(Socket::UDP);
    const int descriptor = first.fd();
    Socket second(std::move(first));
    EXPECT_EQ(first.fd(), -1);
    EXPECT_EQ(second.fd(), descriptor);

    Socket third;
    third.open(Socket::TCP);
    third = std::move(second);  // closes third's own descriptor
    EXPECT_EQ(third.fd(), descriptor);

    EXPECT_EQ(third.release(), descriptor);
    EXPECT_FALSE(third.isOpen());
    EXPECT_EQ(third.release(), -1);
    EXPECT_TRUE(isSocket(descriptor)) << "release() must not close";
    close(descriptor);
}
