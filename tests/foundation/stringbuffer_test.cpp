/*
 * Tests StringBuffer, a byte buffer that holds a zero-terminated text to send and, when given a
 * capacity, is also an area to receive into. A receive has a fixed order: prepare() gives a zeroed
 * area through pointer(), the caller copies bytes in, and update() keeps the text up to the first
 * zero byte and ends the receive. Between receives pointer() is null and size() counts the text
 * plus its zero byte. Copies and assignments carry text and capacity but never an unfinished
 * receive.
 */
#include "vantrel/stringbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Vantrel::StringBuffer;

namespace {

// Plays the transport's part of a receive: prepare, copy the bytes in, update.
std::string receive(StringBuffer& buffer, const std::string& bytes) {
    // Without this prepare, update() would change nothing and the bytes would land in no area.
    buffer.prepare();
    EXPECT_LE(bytes.size(), buffer.size());
    std::memcpy(buffer.pointer(), bytes.data(), bytes.size());
    // update() ends the receive, which is why pointer() reads null afterwards in the tests below.
    buffer.update(static_cast<unsigned int>(bytes.size()));
    return buffer;
}

}  // namespace

TEST(StringBuffer, SizedForReceiving) {
    StringBuffer buffer(4096u);
    EXPECT_EQ(buffer.size(), 4096u);
    // No area exists until prepare(), so a fresh buffer hands out no pointer.
    EXPECT_EQ(buffer.pointer(), nullptr);
}

TEST(StringBuffer, SendsTextAndOneZeroByte) {
    const StringBuffer abc(std::string("abc"));
    // size() counts the terminating zero, so "abc" gives 4.
    ASSERT_EQ(abc.size(), 4u);
    EXPECT_EQ(std::memcmp(abc.pointer(), "abc\0", 4), 0);

    const StringBuffer empty(std::string(""));
    EXPECT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty.pointer()[0], '\0');
}

TEST(StringBuffer, PrepareGivesZeroedAreaAndPadsText) {
    StringBuffer buffer(std::string("abc"));
    buffer.prepare();
    // A buffer built from text still prepares a 4096-byte area.
    ASSERT_EQ(buffer.size(), 4096u);
    ASSERT_NE(buffer.pointer(), nullptr);
    EXPECT_EQ(std::string(buffer.pointer(), 4096), std::string(4096, '\0'));
    const std::string& text = buffer;
    // While the receive is under way, the text is one byte shorter than the area: 3 + 4092 = 4095
    // for 4096.
    EXPECT_EQ(text, std::string("abc") + std::string(4092, '\0'));
}

TEST(StringBuffer, ReceiveKeepsBytesUpToFirstZero) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"nothing", "", ""},
        {"plain", "hello", "hello"},
        {"zero inside", std::string("ab\0cd", 5), "ab"},
        {"two texts", std::string("one\0two\0", 8), "one"},
        {"leading zero", std::string("\0x", 2), ""},
        {"fills the area", std::string(16, 'z'), std::string(16, 'z')},
    };
    for (const Case& c : cases) {
        StringBuffer buffer(16u);
        EXPECT_EQ(receive(buffer, c.bytes), c.text) << c.name;
        EXPECT_EQ(buffer.pointer(), nullptr) << c.name;
        EXPECT_EQ(buffer.size(), c.text.size() + 1) << c.name;
    }
}

TEST(StringBuffer, RepeatedReceivesAreIndependent) {
    StringBuffer buffer(8u);
    EXPECT_EQ(receive(buffer, "longer"), "longer");
    EXPECT_EQ(receive(buffer, "ab"), "ab");  // nothing left over from the first
    buffer.prepare();
    buffer.pointer()[0] = 'q';
    buffer.prepare();  // a second prepare replaces the area with a zeroed one
    EXPECT_EQ(buffer.pointer()[0], '\0');
    buffer.update(0);
    EXPECT_EQ(static_cast<std::string&>(buffer), "");
}

TEST(StringBuffer, UpdateWithoutPrepareChangesNothing) {
    StringBuffer buffer(std::string("kept"));
    buffer.update(3);
    EXPECT_EQ(static_cast<std::string&>(buffer), "kept");
    EXPECT_EQ(buffer.pointer(), nullptr);
}

TEST(StringBuffer, ZeroCapacityActsAsOneByte) {
    StringBuffer buffer(0u);
    // A capacity of 0 is reported as 1, so a one-byte receive such as "x" still fits.
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_EQ(receive(buffer, "x"), "x");
    EXPECT_EQ(receive(buffer, ""), "");
}

TEST(StringBuffer, CopiesNeverShareTheReceiveArea) {
    StringBuffer source(8u);
    source.prepare();
    source.pointer()[0] = 'a';

    // The copy is taken mid-receive but gets no area of its own.
    StringBuffer copy(source);
    EXPECT_EQ(copy.pointer(), nullptr);
    copy.update(1);  // the copy has no receive in progress
    EXPECT_EQ(copy.pointer(), nullptr);

    StringBuffer assigned(std::string("old"));
    assigned.prepare();
    assigned = source;
    EXPECT_EQ(assigned.pointer(), nullptr);

    source.update(1);
    EXPECT_EQ(static_cast<std::string&>(source), "a");
    // The copy kept the source's capacity of 8, so it can receive.
    EXPECT_EQ(receive(copy, "b"), "b");  // same capacity as its source
}

TEST(StringBuffer, DestroyedMidReceiveFreesArea) {
    StringBuffer buffer(64u);
    buffer.prepare();  // the leak checker of the asan build catches a leak here
}
