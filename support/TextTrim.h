#pragma once

// Trimming of blanks around unit words and quantity texts, for narrow and wide text alike.

#include <locale>
#include <string>

namespace Mirrat {

// The text without the white space (as the locale classifies it) at either end.
template <class Char>
std::basic_string<Char> TrimSpace(const std::basic_string<Char>& s, const std::locale& loc)
{
    const auto& ctype = std::use_facet<std::ctype<Char>>(loc);
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && ctype.is(std::ctype_base::space, s[begin]))
        ++begin;
    while (end > begin && ctype.is(std::ctype_base::space, s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

} // namespace Mirrat
