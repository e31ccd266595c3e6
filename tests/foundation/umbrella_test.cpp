// The umbrella header must compile on its own: nothing is included before it.
#include "vantrel/vantrel.h"

#include <gtest/gtest.h>

TEST(Umbrella, DeclaresTheLibrary) {
    Vantrel::StringBuffer buffer(std::string("x"));
    EXPECT_EQ(buffer.size(), 2u);
}
