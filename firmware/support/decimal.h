// Text to number for command arguments, as the C library's atof reads it (C locale: leading
// blanks, sign, decimal or 0x hex digits with a fraction, an exponent, inf and nan), without the
// C library's big-number arithmetic, which allocates from a heap this firmware does not have.
#pragma once

// The value of the longest prefix of `s` that is a number; 0 when there is none. Correctly
// rounded for up to 19 significant digits with a decimal exponent within 22 of them, which
// covers every argument a user types; longer inputs may differ from atof in the last bit.
double parseDecimal(const char* s);
// The same, and where the number ends, as strtod gives it: *end is set past the last character
// that belongs to the number (the exponent only when it has digits), or to `s` when there is no
// number at all, so that a caller can tell whether the whole text was a number.
double parseDecimal(const char* s, const char** end);
