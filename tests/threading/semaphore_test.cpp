#include "vantrel/semaphore.h"

#include "threading_support.h"

#include "vantrel/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace threading_test {
namespace {

using Vantrel::Semaphore;

static_assert(!std::is_copy_constructible_v<Semaphore> && !std::is_copy_assignable_v<Semaphore>);
static_assert(std::is_nothrow_destructible_v<Semaphore>);

// operator--() on a thread of its own, so that a wait can be observed.
class Taker {
public:
    // Notes `took`, if given, once operator--() has returned.
    explicit Taker(Semaphore& semaphore, Tally* took = nullptr)
        : call([this, &semaphore, took] {
              result = --semaphore;
              if (took != nullptr) {
                  took->note();
              }
          }) {}

    bool tookWithin(Duration limit = PATIENCE) { return call.returnedWithin(limit); }
    bool isWaiting() { return !call.returnedWithin(GRACE); }
    // What operator--() returned; valid once tookWithin() said true.
    int value() const { return result; }

private:
    int result = 0;
    Pending call;
};

class SemaphoreTest : public ::testing::Test {
protected:
    // Runs one operator--() that must pass without waiting; returns its value.
    int takePassing() {
        Taker taker(semaphore);
        EXPECT_TRUE(taker.tookWithin())
            << "operator--() waited at count " << static_cast<int>(semaphore);
        return taker.value();
    }

    Semaphore semaphore;
};

TEST_F(SemaphoreTest, NewSemaphoreReadsZero) { EXPECT_EQ(static_cast<int>(semaphore), 0); }

// From a count c >= 0, c + 1 takers pass before the next one waits; one
// operator++() then lets that one through.
TEST_F(SemaphoreTest, CountPlusOneTakersPassThenOneWaits) {
    for (const int initial : {0, 1, 3}) {
        SCOPED_TRACE(initial);
        for (int raised = 1; raised <= initial; ++raised) {
            EXPECT_EQ(++semaphore, raised);
        }
        for (int expected = initial - 1; expected >= -1; --expected) {
            EXPECT_EQ(takePassing(), expected);
        }
        Taker waiter(semaphore);
        EXPECT_TRUE(waiter.isWaiting());
        EXPECT_EQ(++semaphore, 0);
        ASSERT_TRUE(waiter.tookWithin());
        EXPECT_EQ(waiter.value(), -1);
        EXPECT_EQ(++semaphore, 0);  // free again for the next case
    }
}

TEST_F(SemaphoreTest, LoweredCountWaitsUntilGivenBackToZero) {
    EXPECT_EQ(semaphore -= 3, -3);
    Taker waiter(semaphore);
    for (const int expected : {-2, -1}) {
        EXPECT_TRUE(waiter.isWaiting());
        EXPECT_EQ(++semaphore, expected);
    }
    EXPECT_TRUE(waiter.isWaiting());
    EXPECT_EQ(++semaphore, 0);
    ASSERT_TRUE(waiter.tookWithin());
    EXPECT_EQ(waiter.value(), -1);
}

// operator-=() never signals: a waiter sleeps on although the count allows it
// to pass, until the next operator++().
TEST_F(SemaphoreTest, RaisingWithMinusEqualsWakesNoWaiter) {
    EXPECT_EQ(takePassing(), -1);
    Taker waiter(semaphore);
    EXPECT_TRUE(waiter.isWaiting());
    EXPECT_EQ(semaphore -= -2, 1);
    EXPECT_TRUE(waiter.isWaiting());
    EXPECT_EQ(++semaphore, 2);
    ASSERT_TRUE(waiter.tookWithin());
    EXPECT_EQ(waiter.value(), 1);
}

TEST_F(SemaphoreTest, OneGiveBackReleasesOneOfTwoWaiters) {
    EXPECT_EQ(takePassing(), -1);
    Tally took;
    Taker first(semaphore, &took);
    Taker second(semaphore, &took);
    EXPECT_FALSE(took.await(1, GRACE));

    EXPECT_EQ(++semaphore, 0);
    ASSERT_TRUE(took.await(1));
    EXPECT_FALSE(took.await(2, GRACE));

    EXPECT_EQ(++semaphore, 0);
    ASSERT_TRUE(first.tookWithin());
    ASSERT_TRUE(second.tookWithin());
    EXPECT_EQ(first.value(), -1);
    EXPECT_EQ(second.value(), -1);
}

// Sets a new semaphore's count with -=; INT_MIN in two steps, as 0 - INT_MIN
// does not fit.
void bringTo(Semaphore& semaphore, int count) {
    if (count == INT_MIN) {
        semaphore -= INT_MAX;
        semaphore -= 1;
    } else {
        semaphore -= -count;
    }
}

// A count that wrapped around would make every taker wait forever: a change
// that leaves int's range is refused, and the count stays as it was.
TEST(SemaphoreOverflow, ChangeBeyondIntRangeThrowsAndKeepsTheCount) {
    struct Case {
        const char* name;
        int start;
        std::function<int(Semaphore&)> change;
        const char* method;
    };
    const Case cases[] = {
        {"++ at INT_MAX", INT_MAX, [](Semaphore& s) { return ++s; }, "Semaphore::operator++()"},
        {"-= INT_MIN at 0", 0, [](Semaphore& s) { return s -= INT_MIN; },
         "Semaphore::operator-=()"},
        {"-= 1 at INT_MIN", INT_MIN, [](Semaphore& s) { return s -= 1; },
         "Semaphore::operator-=()"},
        {"-= -1 at INT_MAX", INT_MAX, [](Semaphore& s) { return s -= -1; },
         "Semaphore::operator-=()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Semaphore semaphore;
        bringTo(semaphore, c.start);
        ASSERT_EQ(static_cast<int>(semaphore), c.start);
        try {
            c.change(semaphore);
            ADD_FAILURE() << "no exception";
        } catch (const Vantrel::Exception& e) {
            EXPECT_EQ(e.getMethod(), c.method);
            EXPECT_EQ(e.getMessage(), "Count would overflow");
            EXPECT_EQ(e.getCode(), EOVERFLOW);
        }
        EXPECT_EQ(static_cast<int>(semaphore), c.start);  // unchanged, and the mutex free
    }
    // The edges themselves are in range.
    Semaphore semaphore;
    EXPECT_EQ(semaphore -= -INT_MAX, INT_MAX);
    EXPECT_EQ(semaphore -= INT_MAX, 0);
    EXPECT_EQ(semaphore -= INT_MAX, -INT_MAX);
    EXPECT_EQ(semaphore -= 1, INT_MIN);
    EXPECT_EQ(semaphore -= INT_MIN, 0);
}

// Used as a lock, the semaphore lets one holder at a time touch unguarded data
// (ThreadSanitizer reports any overlap).
TEST_F(SemaphoreTest, AsALockExcludesConcurrentHolders) {
    constexpr int WORKERS = 4;
    constexpr int ROUNDS = 5000;
    int guarded = 0;
    std::vector<std::unique_ptr<Pending>> workers;
    for (int worker = 0; worker < WORKERS; ++worker) {
        workers.push_back(std::make_unique<Pending>([&] {
            for (int round = 0; round < ROUNDS; ++round) {
                --semaphore;
                ++guarded;
                ++semaphore;
            }
        }));
    }
    for (auto& worker : workers) {
        ASSERT_TRUE(worker->returnedWithin(PATIENCE));
    }
    EXPECT_EQ(guarded, WORKERS * ROUNDS);
    EXPECT_EQ(static_cast<int>(semaphore), 0);
}

}  // namespace
}  // namespace threading_test
