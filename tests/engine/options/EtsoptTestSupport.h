#pragma once

#include "engine/options/etsopt.h"

#include <memory>
#include <string>

namespace etsopt_test {

struct SetDeleter {
    void operator()(ETSopt_set *set) const { etsopt_free(set); }
};
using Set = std::unique_ptr<ETSopt_set, SetDeleter>;

// Takes a text the library hands to its caller and releases it.
inline std::string Take(char *text)
{
    if (!text)
        return "<null>";
    std::string copy = text;
    etsopt_freestr(text);
    return copy;
}

inline std::string Str(ETSopt_handle set, const char *tag)
{
    const char *value = etsopt_getstr(set, tag);
    return value ? value : "<null>";
}

} // namespace etsopt_test
