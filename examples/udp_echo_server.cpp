// Answers every datagram with the same text, until interrupted.
#include <iostream>

#include "common.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/udpnode.h"

int main(int argc, char* argv[]) {
    unsigned short port = 0;
    if (argc != 2 || !example::parsePort(argv[1], port)) return example::usage(argv[0], "PORT");
    try {
        Vantrel::UDPNode node;
        node.open(port);
        std::cout << "udp echo on port " << node.getAddress().getPort() << std::endl;
        Vantrel::Address sender(Vantrel::Address::ANY_IP, 0, false);
        for (;;) {
            Vantrel::StringBuffer datagram(Vantrel::StringBuffer::DEFAULT_CAPACITY);
            node.receivefrom(sender, datagram);
            node.sendto(sender, datagram);  // the text, again ended by one zero byte
        }
    } catch (const Vantrel::Exception& e) {
        return example::fail(e);
    }
}
