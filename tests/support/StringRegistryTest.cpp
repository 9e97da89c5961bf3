#include "support/StringRegistry.h"

#include <gtest/gtest.h>

using Mirrat::StringRegistry;

TEST(StringRegistry, SmokeInterning)
{
    StringRegistry r(1);
    const char* a = r.Intern("abc");
    EXPECT_EQ(a, r.Intern("abc"));
    EXPECT_EQ(a, r.Find("abc"));
}
