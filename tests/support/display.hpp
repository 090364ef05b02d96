#pragma once
// Tests that need the test desktop skip without it (scripts/test.sh starts one).
#include <gtest/gtest.h>

#include <cstdlib>

#define VOXTRELL_REQUIRE_DISPLAY() \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run under scripts/test.sh"
