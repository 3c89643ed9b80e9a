/*
 * Shows that GoogleTest runs and snprintf accepts the %I64u format.
 */
#include <gtest/gtest.h>
#include <stdio.h>
TEST(Smoke, Runs) { char b[32]; snprintf(b, sizeof b, "%I64u", 5ull); EXPECT_STREQ(b, "5"); }
