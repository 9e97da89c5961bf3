#pragma once

#include "engine/options/etsopt.h"

#include <string>

// The engine's option vocabulary: every option ProcessDocument reads, the command-line only
// options and the presets "screen", "minsize" and "noimage". Constant data, ended by a row
// whose tag is null; callers never change or free it.
const ETSopt_entry *EngineOptionTable();

// The values a numeric option of the table may take. ProcessDocument fails with result 1 and
// names the option and its range for a value outside it; whoever offers these options (the
// application's settings pages) limits its controls to the same ranges.
struct EngineOptionRange {
    const char *tag;
    double minimum;
    bool minimumIncluded; // false: the value must lie above the minimum
    double maximum;       // infinity: no upper end
};

// The range of the option, or null for an option without one (switches, texts, choices).
const EngineOptionRange *EngineOptionRangeOf(const char *tag);
// Whether the value is a finite number within the range.
bool EngineOptionRangeContains(const EngineOptionRange &range, double value);
// The range in words, as the engine's messages say it: "from 5 to 100", "a number of at least
// 5", "a number above 0".
std::string EngineOptionRangeText(const EngineOptionRange &range);
