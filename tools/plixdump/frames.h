// The panicking thread's frames from the dump's backtrace stream, placed in the module list and,
// once symbols are looked up, named.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/plixdump/minidump.h"

struct FrameSymbol {
    std::string function;  // as the symbolizer gives it, parameters included
    std::string file;      // "" when the symbols hold no line
    uint32_t line;
};

struct Frame {
    uint64_t address;
    const MinidumpModule *module;  // null outside every module; points into the dump
    bool library;                  // in the library's own fatal path
    std::optional<FrameSymbol> symbol;
};

// Empty when the dump has no backtrace stream of a known version.
std::vector<Frame> Frames_Of(const Minidump &dump);

// A module's file name, without its folder.
std::string Frames_ModuleName(const MinidumpModule &module);

// "module+0xoffset", or "@0xaddress" outside every module.
std::string Frames_Place(const Frame &frame);

// The function's name without its parameters: "ns::f" of "ns::f(int, char const*) const".
std::string Frames_FunctionName(const std::string &function);

// The code id that names a binary in a symbol store: TimeDateStamp (8 upper-case hexadecimal
// digits), then SizeOfImage (lower-case, no leading zeros).
std::string Frames_CodeId(const MinidumpModule &module);

// The debug id that names a PDB in a symbol store: the GUID (32 digits) and the age, upper-case
// hexadecimal.
std::string Frames_DebugId(const MinidumpCodeView &codeView);
