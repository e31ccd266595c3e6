// Prints a host's official name, aliases and IPv4 addresses.
#include <iostream>

#include "common.h"
#include "vantrel/address.h"

int main(int argc, char* argv[]) {
    if (argc != 2) return example::usage(argv[0], "HOST   (a name or a dotted address)");
    try {
        // With doLookup true even a dotted address goes through the resolver, so a host with no
        // entry throws HLibCException "Address::lookup()". The port is unused here, hence 0.
        Vantrel::Address address(argv[1], 0, true);
        std::cout << "name: " << address.getName() << '\n';
        for (unsigned int i = 0; i < address.getNumAliases(); ++i)
            std::cout << "alias: " << address.getAliasName(i) << '\n';
        for (unsigned int i = 0; i < address.getNumIPs(); ++i)
            std::cout << "address: " << address.getIPString(i) << '\n';
    } catch (const Vantrel::Exception& e) {
        // Prints the failing operation and its message, then exits with status 1. A usage error
        // gives 2, and success 0.
        return example::fail(e);
    }
}
