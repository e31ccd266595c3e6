#include <gtest/gtest.h>

#include "adhoc_test.h"

// This program stands in for Crypto++'s test driver, which owns the pointer.
// A null initialiser is constant initialisation, so the pointer is null
// before any dynamic initialiser, the hook's included, runs.
int (*AdhocTest)(int argc, char* argv[]) = nullptr;

namespace {

TEST(AdhocTestHook, InstallsItselfDuringStaticInitialisation) {
    ASSERT_EQ(AdhocTest, &MyAdhocTest);
    char program[] = "cryptest";
    char command[] = "ad";
    char* argv[] = {program, command, nullptr};
    EXPECT_EQ(AdhocTest(2, argv), 0);
}

}  // namespace
