// Tests of the wizard's random generator (base/random.cpp): the draws the
// C runtime's rand gives for known seeds.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "app/platform/host/host_control.h"
#include "app/platform/platform.h"
#include "base/random.h"
#include "tests/host/support/network_namespace.h"
#include "tests/host/support/test_support.h"

namespace {

// ---- the random generator ---------------------------------------------------

TEST(Random, FirstDrawsForKnownSeeds) {
  // state = state * 214013 + 2531011 (mod 2^32); draw = (state >> 16) & 0x7fff,
  // worked out independently of this code.
  struct Case {
    unsigned int seed;
    int draws[5];
  };
  const Case cases[] = {
      {1, {41, 18467, 6334, 26500, 19169}},
      {12345, {7584, 19164, 25795, 22125, 5828}},
      {0xFFFFFFFFu, {35, 29739, 3374, 11141, 31308}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    seed_random(c.seed);
    for (int expected : c.draws) EXPECT_EQ(expected, draw_random());
  }
}

}  // namespace
