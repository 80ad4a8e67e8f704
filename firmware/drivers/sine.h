// The coil drive's sine lookup: one and a quarter periods of a sine wave in 1280 signed 16-bit
// entries, 1024 entries per electrical period, so that a cosine is a lookup a quarter period on.
#pragma once

#include <stdint.h>

inline constexpr uint16_t SINE_STEPS = 1024;       // entries per electrical period
inline constexpr uint16_t SINE_TABLE_SIZE = 1280;  // a period and a quarter
inline constexpr int16_t SINE_MAX = 32767;         // amplitude of the stored wave

extern const int16_t sineTable[SINE_TABLE_SIZE];

// angle < SINE_TABLE_SIZE
inline int16_t sine(uint16_t angle) { return sineTable[angle]; }
// angle < SINE_STEPS: the sine a quarter period later
inline int16_t cosine(uint16_t angle) { return sineTable[angle + SINE_STEPS / 4]; }
