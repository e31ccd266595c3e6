#pragma once

#include <netdb.h>

#include <exception>
#include <string>

namespace Vantrel {

// The library's one exception type. Every failure of the library is thrown as
// an Exception (or its subclass HLibCException) and carries the name of the
// failing operation ("Class::operation()"), a message and a numeric code.
// Operations documented as "throws Vantrel::Exception" raise no other type of
// their own; memory exhaustion still surfaces as std::bad_alloc.
class Exception : public std::exception {
public:
    Exception(const std::string& method, const std::string& message, int code) noexcept
        : method(method), message(message), code(code) {}
    ~Exception() noexcept override = default;

    // The message alone: neither the method name nor the code is part of it.
    const char* what() const noexcept override { return message.c_str(); }

    const std::string& getMessage() const noexcept { return message; }
    const std::string& getMethod() const noexcept { return method; }
    int getCode() const noexcept { return code; }

private:
    std::string method;
    std::string message;
    int code;
};

// A failure of the host-name resolver. The code is the calling thread's
// h_errno at construction and the message the resolver's text for it, so it
// must be built on the failing thread right after the failed call.
class HLibCException : public Exception {
public:
    explicit HLibCException(const std::string& method) noexcept : HLibCException(method, h_errno) {}
    ~HLibCException() noexcept override = default;

private:
    // h_errno is read in the delegating call above, before anything else runs.
    HLibCException(const std::string& method, int resolverError) noexcept
        : Exception(method, hstrerror(resolverError), resolverError) {}
};

}  // namespace Vantrel
