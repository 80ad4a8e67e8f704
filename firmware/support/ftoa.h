// Float to decimal text in a caller's buffer, fixed ('f', 'g') or exponent style.
#pragma once

// Writes x with prec digits after the point (at most 22) into str; returns the bytes written
// including the terminating NUL. Any format other than f/F/g/G gives exponent style with the
// format character itself introducing the exponent. Infinities print as "inf"/"-inf", NaN as "nan".
int ftoa(float x, char* str, char prec, char format);
