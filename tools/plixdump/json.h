// `plixdump --json`: one JSON object per dump on one line. Field names follow the public stack
// walkers' schema where it has one; `panic`, `log_tail`, `backtrace` and `signature` are this
// system's own. Numbers that are addresses are strings "0x...", as in that schema.
#pragma once

#include <string>

#include "tools/plixdump/analysis.h"

constexpr int kJsonSchemaVersion = 1;

// The object, with its line feed.
std::string Json_Format(const DumpAnalysis &analysis);
