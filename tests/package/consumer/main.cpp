// A program outside the project, built against the installed library.
#include <vantrel/vantrel.h>

#include <iostream>

int main() {
    Vantrel::UDPNode node;
    node.open(0);
    const Vantrel::Address local = node.getAddress();
    node.sendto(Vantrel::Address("127.0.0.1", local.getPort(), false),
                Vantrel::StringBuffer(std::string("installed")));
    Vantrel::StringBuffer received(64u);
    Vantrel::Address sender(Vantrel::Address::ANY_IP, 0, false);
    node.receivefrom(sender, received);
    std::cout << static_cast<std::string&>(received) << '\n';
    return static_cast<std::string&>(received) == "installed" ? 0 : 1;
}
