#pragma once
// Small helpers shared by the example programs.

#include <cstdlib>
#include <iostream>
#include <string>

#include "vantrel/exception.h"

namespace example {

// A port number from the command line, or 0 (any free port) for "0".
// Returns false for anything that is not a number from 0 to 65535.
inline bool parsePort(const char* text, unsigned short& port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

inline int usage(const char* program, const char* arguments) {
    std::cerr << "usage: " << program << ' ' << arguments << '\n';
    return 2;
}

// Every library failure carries the failing operation and a message.
inline int fail(const Vantrel::Exception& e) {
    std::cerr << "error: " << e.getMethod() << ": " << e.getMessage() << '\n';
    return 1;
}

}  // namespace example
