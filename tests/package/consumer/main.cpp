// A program outside the project, built against the library as a user builds it.
#include <vantrel/vantrel.h>

#include <atomic>
#include <iostream>
#include <string>

// The consumer asks for no language standard: the library brings C++17 with it.
static_assert(__cplusplus >= 201703L, "built as an older standard than the library needs");

namespace {

// A datagram to itself over the loopback interface.
bool datagramComesBack() {
    Vantrel::UDPNode node;
    node.open(0);
    const Vantrel::Address local = node.getAddress();
    node.sendto(Vantrel::Address("127.0.0.1", local.getPort(), false),
                Vantrel::StringBuffer(std::string("consumer")));
    Vantrel::StringBuffer received(64u);
    Vantrel::Address sender(Vantrel::Address::ANY_IP, 0, false);
    node.receivefrom(sender, received);
    return static_cast<std::string&>(received) == "consumer";
}

// Thrown inside the library, caught here by type and compared by code: the
// exception's type and the library's error category cross from the library
// (a shared object, in a shared build) into the program.
bool libraryErrorIsCaught() {
    try {
        Vantrel::Address("127.0.0.1", 0, false).getIPString(1);
    } catch (const Vantrel::Exception& e) {
        return e.errorCode() == Vantrel::LibraryError::OFF_RANGE;
    }
    return false;
}

// A thread class of the program's own, run by the library.
std::atomic<bool> threadRan{false};
class Worker : public Vantrel::Thread {
protected:
    void run() override { threadRan = true; }
};

bool ownThreadRuns() {
    (new Worker)->start();
    Vantrel::Thread::joinAll();
    return threadRan;
}

}  // namespace

int main() {
    const bool datagram = datagramComesBack();
    const bool error = libraryErrorIsCaught();
    const bool thread = ownThreadRuns();
    std::cout << "datagram " << datagram << ", error " << error << ", thread " << thread << '\n';
    return datagram && error && thread ? 0 : 1;
}
