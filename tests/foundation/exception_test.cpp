#include "vantrel/exception.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>

using Vantrel::Exception;
using Vantrel::HLibCException;

TEST(Exception, WhatIsTheMessageAlone) {
    const Exception e("Address::getIPString()", "Index out of Range", 258);
    EXPECT_STREQ(e.what(), "Index out of Range");
    EXPECT_EQ(e.getMessage(), "Index out of Range");
    EXPECT_EQ(e.getMethod(), "Address::getIPString()");
    EXPECT_EQ(e.getCode(), 258);
}

TEST(Exception, EmptyMessageGivesEmptyText) {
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
    EXPECT_NE(copy.what(), original.what());  // own storage, not shared
}

TEST(HLibCException, TakesCodeAndTextFromHErrno) {
    for (int code : {HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA}) {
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

static_assert(noexcept(std::declval<const Exception&>().what()));
static_assert(std::is_nothrow_constructible_v<HLibCException, const std::string&>);
