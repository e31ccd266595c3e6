/*
 * Tests the library's exception types and their error codes. An Exception keeps method, message
 * and code, and what() is the message alone. An HLibCException takes its code and text from
 * h_errno when built. errorCode() puts each number in one of three categories: system, resolver or
 * library. These keep equal numbers from different sources apart. Compile-time checks at the end
 * hold what(), errorCode() and HLibCException's construction to not throwing.
 */
#include "vantrel/exception.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "loopback.h"
#include "vantrel/address.h"
#include "vantrel/tcpclient.h"

using Vantrel::Exception;
using Vantrel::HLibCException;
using Vantrel::LibraryError;

TEST(Exception, WhatIsTheMessageAlone) {
    const Exception e("Address::getIPString()", "Index out of Range", 258);
    EXPECT_STREQ(e.what(), "Index out of Range");
    EXPECT_EQ(e.getMessage(), "Index out of Range");
    EXPECT_EQ(e.getMethod(), "Address::getIPString()");
    EXPECT_EQ(e.getCode(), 258);
}

TEST(Exception, EmptyMessageGivesEmptyText) {
    // An empty message makes what() empty, with no method or code filled in.
    const Exception e("Semaphore::condWait()", "", 22);
    EXPECT_STREQ(e.what(), "");
    EXPECT_TRUE(e.getMessage().empty());
}

TEST(Exception, CopyKeepsAllFields) {
    const Exception original("M::m()", "text", -7);
    const Exception copy = original;
    EXPECT_EQ(copy.getMethod(), "M::m()");
    EXPECT_EQ(copy.getMessage(), "text");
    EXPECT_EQ(copy.getCode(), -7);
    // Pointers, not contents, are compared: the copy holds its own text buffer.
    EXPECT_NE(copy.what(), original.what());  // own storage, not shared
}

TEST(HLibCException, TakesCodeAndTextFromHErrno) {
    for (int code : {HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA}) {
        // Set just before construction, which reads h_errno at that point.
        h_errno = code;
        const HLibCException e("Address::lookup()");
        EXPECT_EQ(e.getCode(), code);
        EXPECT_STREQ(e.what(), hstrerror(code));
        EXPECT_EQ(e.getMethod(), "Address::lookup()");
    }
}

TEST(HLibCException, CaughtAsExceptionAndStdException) {
    h_errno = HOST_NOT_FOUND;
    try {
        // Thrown twice and caught once as Exception and once as std::exception, to check both
        // bases.
        throw HLibCException("Address::lookup()");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), hstrerror(HOST_NOT_FOUND));
    }
    h_errno = TRY_AGAIN;
    try {
        throw HLibCException("Address::lookup()");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), hstrerror(TRY_AGAIN));
    }
}

// A system error number compares with the portable std::errc conditions.
TEST(ErrorCode, SystemErrorsAreInTheSystemCategory) {
    const struct {
        int number;
        std::errc condition;
    } cases[] = {{ECONNREFUSED, std::errc::connection_refused},
                 {EPIPE, std::errc::broken_pipe},
                 {EAGAIN, std::errc::resource_unavailable_try_again},
                 {EINVAL, std::errc::invalid_argument}};
    for (const auto& c : cases) {
        const Exception e("Socket::send()", "text", c.number);
        // Comparing with a std::errc goes through the category's equivalence, not the raw number.
        EXPECT_EQ(e.errorCode(), c.condition) << c.number;
        // Categories are singletons, so their addresses identify them.
        EXPECT_EQ(&e.errorCode().category(), &std::system_category());
        EXPECT_EQ(e.getCode(), c.number);
    }
}

TEST(ErrorCode, RefusedConnectionIsConnectionRefused) {
    Vantrel::TCPClient client;
    try {
        client.connect(loopback::at(loopback::closedPort()));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const Exception& e) {
        EXPECT_EQ(e.errorCode(), std::errc::connection_refused);
        // The message comes from the system category, not from the library.
        EXPECT_EQ(e.errorCode().message(), std::system_category().message(ECONNREFUSED));
        EXPECT_EQ(e.getCode(), ECONNREFUSED);
    }
}

// The resolver's numbers overlap errno values (HOST_NOT_FOUND is 1, as is
// EPERM): their own category keeps them apart.
TEST(ErrorCode, ResolverErrorsAreInTheResolverCategory) {
    try {
        Vantrel::Address address("nonexistent..invalid", 80, true);
        ADD_FAILURE() << "resolved an invalid name";
    } catch (const Exception& e) {
        const std::error_code code = e.errorCode();
        EXPECT_EQ(&code.category(), &Vantrel::resolverCategory());
        EXPECT_EQ(code.value(), HOST_NOT_FOUND);
        EXPECT_EQ(code.message(), hstrerror(HOST_NOT_FOUND));
        // Number 1 in the system category must not compare equal to the same number here.
        EXPECT_NE(code, std::error_code(HOST_NOT_FOUND, std::system_category()));
        EXPECT_NE(code, std::errc::operation_not_permitted);
        EXPECT_EQ(e.getCode(), HOST_NOT_FOUND);
    }
    for (int number : {HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA}) {
        h_errno = number;
        EXPECT_EQ(HLibCException("Address::lookup()").errorCode(),
                  std::error_code(number, Vantrel::resolverCategory()));
    }
}

TEST(ErrorCode, LibraryCodesAreInTheLibraryCategory) {
    const Vantrel::Address address("127.0.0.1", 0, false);
    try {
        address.getIPString(1);
        ADD_FAILURE() << "no exception for index 1 of 1";
    } catch (const Exception& e) {
        // Compares equal through the library's error enum; the raw code is 258.
        EXPECT_EQ(e.errorCode(), LibraryError::OFF_RANGE);
        EXPECT_EQ(&e.errorCode().category(), &Vantrel::libraryCategory());
        // The category's message for the code matches the exception's own message, "Index out of
        // Range".
        EXPECT_EQ(e.errorCode().message(), e.getMessage());
        EXPECT_EQ(e.getCode(), 258);
    }
    const std::error_code noIP = LibraryError::NO_IP;
    EXPECT_EQ(noIP.value(), 257);
    EXPECT_EQ(noIP.message(), "No IP-Address");
    // The same value 257 in the system category compares unequal.
    EXPECT_NE(noIP, std::error_code(257, std::system_category()));
    EXPECT_STREQ(Vantrel::libraryCategory().name(), "vantrel");
    // The two library-defined categories need different names.
    EXPECT_STRNE(Vantrel::resolverCategory().name(), Vantrel::libraryCategory().name());
}

// A dropped noexcept fails the build instead of a test.
static_assert(noexcept(std::declval<const Exception&>().what()));
static_assert(noexcept(std::declval<const Exception&>().errorCode()));
static_assert(std::is_nothrow_constructible_v<HLibCException, const std::string&>);
