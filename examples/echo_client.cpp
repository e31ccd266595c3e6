// Sends each text to an echo server and prints what comes back.
#include <iostream>
#include <string>

#include "common.h"
#include "vantrel/tcpclient.h"

int main(int argc, char* argv[]) {
    unsigned short port = 0;
    if (argc < 4 || !example::parsePort(argv[2], port))
        return example::usage(argv[0], "HOST PORT TEXT...");
    try {
        Vantrel::TCPClient client;
        client.connect(Vantrel::Address(argv[1], port, false));
        for (int i = 3; i < argc; ++i) {
            client << argv[i];
            std::string reply;
            client >> reply;  // one text per receive: the server answers each at once
            std::cout << reply << '\n';
        }
        client.disconnect();
    } catch (const Vantrel::Exception& e) {
        return example::fail(e);
    }
}
