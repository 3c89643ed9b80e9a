// What plixdump makes of one dump, for the report, the JSON and the signature alike.
#pragma once

#include <string>
#include <vector>

#include "tools/plixdump/frames.h"
#include "tools/plixdump/minidump.h"

// What a symbol search found for one module of the frames.
struct ModuleSymbols {
    const MinidumpModule *module;  // points into the dump
    std::string binary;            // the matching binary, "" when none was found
    std::string problem;           // why the frames of the module have no names, "" when they do
};

struct DumpAnalysis {
    const Minidump *dump;
    std::vector<Frame> frames;
    bool symbolsLookedUp = false;        // --symbols was given
    std::vector<ModuleSymbols> symbols;  // one per module of the frames, when looked up
    std::string signature;
};
