// The wizard's pseudo-random generator: the C library's generator as the
// wizard uses it, seeded once, each draw 0 to 32767, the same sequence for
// the same seed in both builds.
#pragma once

void seed_random(unsigned int seed);
int draw_random(void);
