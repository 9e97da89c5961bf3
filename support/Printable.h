#pragma once

// Texts from outside the program (file names above all) as they may be printed on one line of a
// terminal.

#include <cstddef>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence at the start of bytes (1 to 4) with its code point,
// or 0 when it is none (a stray or missing continuation byte, an overlong form, a surrogate, or a
// code point above U+10FFFF).
int Utf8Sequence(const unsigned char *bytes, size_t available, char32_t *codePoint);

// The text with backslashes doubled, line feeds and tabs as \n and \t, other control characters
// (C1 ones too) and bytes that are no UTF-8 as \xHH; all other UTF-8 as it is. A name can then
// neither split a line, pass for another line, nor send a terminal escape sequence.
std::string Printable(std::string_view text);
