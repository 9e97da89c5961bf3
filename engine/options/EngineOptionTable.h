#pragma once

#include "engine/options/etsopt.h"

// The engine's option vocabulary: every option ProcessDocument reads, the command-line only
// options and the presets "screen", "minsize" and "noimage". Constant data, ended by a row
// whose tag is null; callers never change or free it.
const ETSopt_entry *EngineOptionTable();
