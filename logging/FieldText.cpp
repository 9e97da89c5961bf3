// Number-to-text routines: shortest round-trip digits and significant-digit texts.

#include "logging/FieldText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

// Takes its digits from std::to_chars in scientific form, which gives the shortest round-trip
// digits, and moves the point one place: 0.25 prints as "2.5e-01", giving digits "25" and exponent
// -1 + 1 = 0.
DoubleDigits DoubleToDigits(double x)
{
    DoubleDigits out;
    // Set before the NaN and infinity exit, so those keep their sign bit with an empty digit
    // string; -0.0 is marked negative as well.
    out.negative = std::signbit(x);
    if (std::isnan(x) || std::isinf(x))
        return out;
    if (x == 0) {
        out.digits.push_back('0');
        out.exponent = 1;
        return out;
    }
    // Shortest round-trip form in scientific notation: "d.ddde[+-]xx".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
    const char* p = buffer;
    const char* end = result.ptr;
    while (p < end && *p != 'e') {
        if (*p != '.')
            out.digits.push_back(*p);
        ++p;
    }
    int exp10 = 0;
    if (p < end) {
        ++p; // 'e'
        // std::from_chars accepts a leading minus for integers but not a plus, so the plus is
        // stepped over here.
        if (p < end && *p == '+')
            ++p;
        std::from_chars(p, end, exp10);
    }
    while (out.digits.size() > 1 && out.digits.back() == '0')
        out.digits.pop_back();
    out.exponent = exp10 + 1;
    return out;
}

std::string DoubleToSignificantText(int n, double x)
{
    if (std::isnan(x))
        return "NaN";
    if (std::isinf(x))
        return "Infinity";
    double magnitude = std::fabs(x);
    if (magnitude < 1e-16)
        return "0";
    if (n < 1)
        n = 1;
    if (n > 9)
        n = 9;

    // The added amount is half of 10^(1 + floor(log10 m) - n), the unit of the nth significant
    // digit, so the truncation below rounds: 12.5 with n 2 gets 0.5 and gives "13"; 1.5 with n 2
    // gets 0.05, becomes 1.55 and gives "1.5". Outside [1e-7, 1e9), or when that unit is above 1,
    // nothing is added.
    const int c = (magnitude >= 1e-7 && magnitude < 1e9) ? 9 - static_cast<int>(std::floor(std::log10(magnitude))) : 0;
    if (n + c >= 10 && n + c <= 25)
        magnitude += 0.5 * std::pow(10.0, 10 - n - c);

    const DoubleDigits d = DoubleToDigits(magnitude);
    const int k = static_cast<int>(d.digits.size());
    std::string out;
    if (x < 0)
        out.push_back('-');
    if (d.exponent <= 0) {
        out.push_back('.');
        out.append(static_cast<std::size_t>(-d.exponent), '0');
        out.append(d.digits, 0, static_cast<std::size_t>(std::min(n, k)));
    } else {
        // Every digit before the point is written, padded with zeros past the digit string, even
        // beyond n digits; n then limits only the digits after the point.
        int written = 0;
        for (int i = 0; i < d.exponent; ++i, ++written)
            out.push_back(i < k ? d.digits[static_cast<std::size_t>(i)] : '0');
        if (written < n && d.exponent < k) {
            out.push_back('.');
            for (int i = d.exponent; i < k && written < n; ++i, ++written)
                out.push_back(d.digits[static_cast<std::size_t>(i)]);
        }
    }
    // Only digits after a point are trimmed, so 100 keeps its zeros while 1.0000001 with n 3, cut
    // to "1.00", ends as "1".
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0')
            out.pop_back();
        if (out.back() == '.')
            out.pop_back();
    }
    if (out.empty() || out == "-")
        return "0";
    return out;
}

std::string DoubleToShortestText(double x)
{
    if (std::isnan(x))
        return "NaN";
    if (std::isinf(x))
        return "Infinity";
    if (x == 0)
        return "0";
    const DoubleDigits d = DoubleToDigits(x);
    const int k = static_cast<int>(d.digits.size());
    const int e = d.exponent;
    std::string out;
    if (d.negative)
        out.push_back('-');
    // Scientific form is chosen when more than three zeros would follow the point before the first
    // digit, or more than five zeros would follow the last digit: 1e-5 has exponent -4, and 1e21
    // has 22 against 1 digit, while 100000 stays plain.
    if (e < -3 || e > k + 5) {
        out.push_back(d.digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(d.digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(e - 1 < 0 ? '-' : '+');
        // The printed exponent is e - 1 because e counts the digit before the point; it gets no
        // zero padding.
        out += std::to_string(std::abs(e - 1));
    } else if (e <= 0) {
        out.push_back('.');
        out.append(static_cast<std::size_t>(-e), '0');
        out += d.digits;
    } else if (e >= k) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e - k), '0');
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(e));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(e), std::string::npos);
    }
    return out;
}
