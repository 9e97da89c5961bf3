#pragma once

// Texts from outside the program (file names above all) as they may be printed on one line of a
// terminal.

#include <string>
#include <string_view>

// The text with backslashes doubled, line feeds and tabs as \n and \t, other control characters
// (C1 ones too) and bytes that are no UTF-8 as \xHH; all other UTF-8 as it is. A name can then
// neither split a line, pass for another line, nor send a terminal escape sequence. The desktop
// application prints names by the same rule.
std::string Printable(std::string_view text);
