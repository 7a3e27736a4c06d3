#pragma once

namespace kv {

// Writes v as printf's "%g" does (six significant digits, fixed or exponent form, no trailing zeros)
// and returns the end of the text, without a terminator. out must hold 32 characters. Mesh files
// write millions of numbers, so the common magnitudes take a fast path; values it could round
// differently (near ties, extreme exponents, non-finite numbers) go through std::to_chars.
char* writeGeneralNumber(char* out, double v);

}  // namespace kv
