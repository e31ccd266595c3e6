#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "vantrel/export.h"

namespace Vantrel {

/// An IPv4 endpoint: the host's official name, its aliases, its IPv4 addresses
/// and a port. Ports are given and reported in host byte order; inside, the
/// port is kept in network byte order. Operations that can fail throw
/// Vantrel::Exception (resolver failures as Vantrel::HLibCException).
/// Resolution uses the reentrant resolver, so threads may resolve at once.
class VANTREL_EXPORT Address {
public:
    /// The wildcard address "0.0.0.0"; Address(ANY_IP, port, false) is the
    /// local endpoint on all interfaces that servers bind to.
    static const std::string ANY_IP;

    /// From host text: a dotted address is used as is when doLookup is false;
    /// otherwise (or when the text is not a dotted address) it is resolved.
    /// Throws HLibCException "Address::lookup()" when the resolver finds no entry.
    Address(const std::string& host, unsigned short port, bool doLookup);
    /// From a socket address: one IP, the port as is, no name, no aliases.
    explicit Address(const sockaddr_in& address) noexcept;
    /// Replaces everything held by the socket address's IP and port.
    void operator=(const sockaddr_in& address) noexcept;

    /// Family AF_INET, the port and the first IP; sin_zero is zeroed.
    /// Throws Exception "Address::sockaddr_in()" / "No IP-Address" (257) without an IP.
    operator sockaddr_in() const;

    /// Forward resolution of host text; on failure nothing changes.
    void lookup(const std::string& host);
    /// Reverse resolution of the first IP; replaces name, aliases and IPs.
    /// Throws "No IP-Address" (257) without an IP, HLibCException when not found.
    void lookup();

    /// The host name (the dotted text itself when no resolution was made).
    const std::string& getName() const noexcept { return name; }
    /// The port, in host byte order.
    unsigned short getPort() const noexcept { return ntohs(port); }
    /// How many IPs the address holds.
    unsigned int getNumIPs() const noexcept { return static_cast<unsigned int>(ips.size()); }
    /// How many aliases the address holds.
    unsigned int getNumAliases() const noexcept {
        return static_cast<unsigned int>(aliases.size());
    }
    /// Dotted-decimal text of IP number index. Throws "Index out of Range" (258).
    std::string getIPString(unsigned int index) const;
    /// Alias number index. Throws "Index out of Range" (258).
    const std::string& getAliasName(unsigned int index) const;

private:
    struct HostEntry;
    void assign(const HostEntry& entry);

    std::string name;
    std::vector<std::string> aliases;
    std::vector<in_addr> ips;
    unsigned short port;  // network byte order
};

}  // namespace Vantrel
