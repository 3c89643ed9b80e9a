// The Windows build reads dumps without naming frames: the desks that name them run the Linux
// build, where LLVM's symbolizer is a Debian package.
#include "tools/plixdump/symbols.h"

bool Symbols_RunSymbolizer(const std::string &, const std::vector<uint64_t> &, std::string *,
                           std::string *problem) {
    *problem = "this build of plixdump runs no llvm-symbolizer; the Linux build does";
    return false;
}
