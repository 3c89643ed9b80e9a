// What names a Windows binary in the symbol search: its code id (TimeDateStamp, SizeOfImage) and
// the CodeView record that names its PDB. Read from the headers alone, every offset checked.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include "tools/plixdump/minidump.h"

struct PeIdentity {
    uint32_t timeDateStamp;
    uint32_t sizeOfImage;
    std::optional<MinidumpCodeView> codeView;
};

// False with the problem in one line when `path` is not a regular file holding a PE image.
bool Pe_Read(const std::string &path, PeIdentity *identity, std::string *problem);
