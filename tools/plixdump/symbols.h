// --symbols DIR: names the frames from the binaries and PDBs in the folders, through LLVM's
// symbolizer (the llvm-symbolizer program). A folder is flat (name.dll, name.pdb) or a symbol
// store (name.dll/<code id>/name.dll, name.pdb/<debug id>/name.pdb). A binary matches a module by
// its code id, and by its PDB's GUID and age where the dump has a CodeView record.
#pragma once

#include <string>
#include <vector>

#include "tools/plixdump/analysis.h"

// Looks up each module that holds a frame and names its frames; one entry per such module.
std::vector<ModuleSymbols> Symbols_NameFrames(const std::vector<std::string> &folders,
                                              std::vector<Frame> *frames);

// Runs the symbolizer on `binary` for the image offsets; its JSON output, or false with the
// problem. Platform code (symbolizer_posix.cpp, symbolizer_windows.cpp).
bool Symbols_RunSymbolizer(const std::string &binary, const std::vector<uint64_t> &offsets,
                           std::string *output, std::string *problem);
