// Number-to-text routines used by the text forms of field values.
#pragma once

#include <string>

// The sign, the shortest decimal digit string that reads back as the same
// double (no leading or trailing zeros) and the decimal exponent: the position
// of the decimal point relative to the first digit (0.25 -> "25", 0; 123 -> "123", 3).
// Zero gives "0" with exponent 1; NaN and infinities give an empty digit string.
struct DoubleDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};
DoubleDigits DoubleToDigits(double x);

// x rounded half away from zero to n (1 to 9) significant digits, without a
// leading zero before the point and without trailing zeros: 1.5 -> "1.5",
// 12.5 (n 2) -> "13", 0.25 -> ".25"; "0" below 1e-16, "NaN", "Infinity".
std::string DoubleToSignificantText(int n, double x);

// The shortest text that reads back as x: 123 -> "123", 0.0001 -> ".0001",
// 1e-5 -> "1e-5", 1e21 -> "1e+21"; "0", "NaN", "Infinity".
std::string DoubleToShortestText(double x);
