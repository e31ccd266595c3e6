// Sends one text as a datagram and prints the answer.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

#include "common.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/udpnode.h"

// UDP may lose the datagram or its answer: give up rather than wait forever.
constexpr unsigned int ANSWER_TIMEOUT_SECONDS = 5;

extern "C" void giveUp(int) {
    const char message[] = "error: no answer within 5 s\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    _exit(1);
}

int main(int argc, char* argv[]) {
    unsigned short port = 0;
    if (argc != 4 || !example::parsePort(argv[2], port))
        return example::usage(argv[0], "HOST PORT TEXT");
    try {
        Vantrel::UDPNode node;
        node.open(0);
        node.sendto(Vantrel::Address(argv[1], port, false),
                    Vantrel::StringBuffer(std::string(argv[3])));
        std::signal(SIGALRM, giveUp);
        alarm(ANSWER_TIMEOUT_SECONDS);
        Vantrel::StringBuffer reply(Vantrel::StringBuffer::DEFAULT_CAPACITY);
        Vantrel::Address sender(Vantrel::Address::ANY_IP, 0, false);
        node.receivefrom(sender, reply);
        std::cout << static_cast<std::string&>(reply) << '\n';
    } catch (const Vantrel::Exception& e) {
        return example::fail(e);
    }
}
