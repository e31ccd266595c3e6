/*
 * Holds a host's name, aliases, IPv4 addresses and a port kept in network byte order. The
 * constructor either takes numeric text as it stands or resolves the host, and lookup() resolves
 * the first address back into names. Both resolutions fill a HostEntry, and assign() copies
 * everything out of it before its work area is freed. Conversion to sockaddr_in uses only the
 * first address.
 */
#include "vantrel/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vantrel/exception.h"

namespace Vantrel {

// Texts and codes of the address class. Constructed in this order during
// static initialisation, before Address::ANY_IP.
namespace ErrorMessages {
const std::string NO_IP("No IP-Address");
const std::string OFF_RANGE("Index out of Range");
}  // namespace ErrorMessages

namespace MethodNames {
const std::string SOCKADDR_IN("Address::sockaddr_in()");
const std::string LOOKUP("Address::lookup()");
const std::string GETALIASNAME("Address::getAliasName()");
const std::string GETIPSTRING("Address::getIPString()");
}  // namespace MethodNames

const std::string Address::ANY_IP("0.0.0.0");

// One resolver answer together with the work area its strings point into.
struct Address::HostEntry {
    hostent entry{};
    std::vector<char> workArea = std::vector<char>(1024);

    // Calls a reentrant resolver function, growing the work area while it
    // reports ERANGE. On "not found" it leaves the resolver's error in this
    // thread's h_errno and throws HLibCException.
    template <typename Resolve>
    void resolve(Resolve&& call) {
        hostent* result = nullptr;
        int resolverError = 0;
        // Only ERANGE grows the area, doubling it (1024, 2048, 4096 bytes, …). Any other result
        // ends the loop, and a null result then throws.
        while (call(&entry, workArea.data(), workArea.size(), &result, &resolverError) == ERANGE)
            workArea.resize(workArea.size() * 2);
        if (result == nullptr) {
            h_errno = resolverError;
            throw HLibCException(MethodNames::LOOKUP);
        }
    }
};

Address::Address(const std::string& host, unsigned short portNumber, bool doLookup)
    : port(htons(portNumber)) {
    in_addr numeric{};
    if (!doLookup && inet_aton(host.c_str(), &numeric) != 0)
        ips.push_back(numeric);
    else
        lookup(host);
}

Address::Address(const sockaddr_in& address) noexcept
    : ips{address.sin_addr}, port(address.sin_port) {}

void Address::operator=(const sockaddr_in& address) noexcept {
    // Cleared so that names from an earlier lookup do not describe the new address.
    name.clear();
    aliases.clear();
    ips.assign(1, address.sin_addr);
    port = address.sin_port;
}

Address::operator sockaddr_in() const {
    if (ips.empty())
        throw Exception(MethodNames::SOCKADDR_IN, ErrorMessages::NO_IP, LibraryError::NO_IP);
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = port;
    // Addresses after the first are ignored here.
    result.sin_addr = ips.front();
    return result;
}

void Address::lookup(const std::string& host) {
    HostEntry found;
    found.resolve([&host](hostent* entry, char* area, size_t length, hostent** result, int* error) {
        return gethostbyname_r(host.c_str(), entry, area, length, result, error);
    });
    // The hostent's strings point into found's work area, which ends with this scope, so they are
    // copied before that.
    assign(found);
}

void Address::lookup() {
    if (ips.empty())
        throw Exception(MethodNames::LOOKUP, ErrorMessages::NO_IP, LibraryError::NO_IP);
    const in_addr first = ips.front();
    HostEntry found;
    found.resolve([&first](hostent* entry, char* area, size_t length, hostent** result,
                           int* error) {
        return gethostbyaddr_r(&first, sizeof first, AF_INET, entry, area, length, result, error);
    });
    assign(found);
}

void Address::assign(const HostEntry& found) {
    const hostent& entry = found.entry;
    name = entry.h_name;
    aliases.clear();
    // The null checks let a missing alias or address list count as empty.
    for (char** alias = entry.h_aliases; alias != nullptr && *alias != nullptr; ++alias)
        aliases.emplace_back(*alias);
    ips.clear();
    for (char** ip = entry.h_addr_list; ip != nullptr && *ip != nullptr; ++ip) {
        in_addr address{};
        // Each list entry is copied byte by byte, sizeof(in_addr) bytes, rather than read through
        // its char pointer.
        std::memcpy(&address, *ip, sizeof address);
        ips.push_back(address);
    }
}

std::string Address::getIPString(unsigned int index) const {
    // With two addresses, indices 0 and 1 are valid and index 2 throws OFF_RANGE.
    if (index >= ips.size())
        throw Exception(MethodNames::GETIPSTRING, ErrorMessages::OFF_RANGE,
                        LibraryError::OFF_RANGE);
    // INET_ADDRSTRLEN fits the longest dotted IPv4 text and its zero byte.
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ips[index], text, sizeof text);
    return text;
}

const std::string& Address::getAliasName(unsigned int index) const {
    if (index >= aliases.size())
        throw Exception(MethodNames::GETALIASNAME, ErrorMessages::OFF_RANGE,
                        LibraryError::OFF_RANGE);
    // The reference stays valid only until lookup() or operator= replaces the aliases.
    return aliases[index];
}

}  // namespace Vantrel
