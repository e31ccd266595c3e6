#pragma once

#include <netdb.h>

#include <exception>
#include <string>
#include <system_error>

#include "vantrel/export.h"

namespace Vantrel {

/// The library's own error codes, in libraryCategory().
enum class LibraryError { NO_IP = 0x101, OFF_RANGE = 0x102 };

}  // namespace Vantrel

/// Lets a LibraryError stand for a std::error_code: e.errorCode() == LibraryError::NO_IP.
namespace std {
template <>
struct is_error_code_enum<Vantrel::LibraryError> : true_type {};
}  // namespace std

namespace Vantrel {

/// The resolver's error numbers (h_errno: HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY,
/// NO_DATA), with the resolver's texts (hstrerror) as messages.
VANTREL_EXPORT const std::error_category& resolverCategory() noexcept;
/// The library's own codes (LibraryError), with their fixed texts as messages.
VANTREL_EXPORT const std::error_category& libraryCategory() noexcept;

inline std::error_code make_error_code(LibraryError error) noexcept {
    return {static_cast<int>(error), libraryCategory()};
}

/// The library's one exception type. Every failure of the library is thrown as
/// an Exception (or its subclass HLibCException) and carries the name of the
/// failing operation ("Class::operation()"), a message and a code in its
/// category. Operations documented as "throws Vantrel::Exception" raise no other
/// type of their own; memory exhaustion still surfaces as std::bad_alloc.
class VANTREL_EXPORT Exception : public std::exception {
public:
    /// A system error number (errno, or the result of a failed POSIX thread
    /// call, which is an errno value too): its category is std::system_category().
    Exception(const std::string& method, const std::string& message, int code) noexcept
        : Exception(method, message, std::error_code(code, std::system_category())) {}
    /// A code of any category, such as LibraryError::NO_IP.
    Exception(const std::string& method, const std::string& message, std::error_code code) noexcept
        : method(method), message(message), code(code) {}
    ~Exception() noexcept override = default;

    /// The message alone: neither the method name nor the code is part of it.
    const char* what() const noexcept override { return message.c_str(); }

    /// The message, as what() gives it.
    const std::string& getMessage() const noexcept { return message; }
    /// The failing operation, e.g. "Socket::connect()".
    const std::string& getMethod() const noexcept { return method; }
    /// The number alone: errno, h_errno, a thread call's result, 257 or 258.
    int getCode() const noexcept { return code.value(); }
    /// The number with its category: std::system_category() for system errors
    /// (so e.errorCode() == std::errc::connection_refused holds for a refused
    /// connection), resolverCategory() for an HLibCException, libraryCategory()
    /// for the library's own codes.
    std::error_code errorCode() const noexcept { return code; }

private:
    std::string method;
    std::string message;
    std::error_code code;
};

/// A failure of the host-name resolver. The code is the calling thread's
/// h_errno at construction, in resolverCategory(), and the message the
/// resolver's text for it, so it must be built on the failing thread right
/// after the failed call.
class VANTREL_EXPORT HLibCException : public Exception {
public:
    /// Takes h_errno and its text for the failed operation method.
    explicit HLibCException(const std::string& method) noexcept : HLibCException(method, h_errno) {}
    ~HLibCException() noexcept override = default;

private:
    /// h_errno is read in the delegating call above, before anything else runs.
    HLibCException(const std::string& method, int resolverError) noexcept
        : Exception(method, hstrerror(resolverError),
                    std::error_code(resolverError, resolverCategory())) {}
};

}  // namespace Vantrel
