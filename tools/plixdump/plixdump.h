// The command: `plixdump [--log | --json | --signature] [--symbols DIR]... FILE...` reads each file
// in turn and prints its report (the default), its log tail byte for byte (--log), one JSON object
// (--json) or one line "SIGNATURE<TAB>FILE" (--signature). A file that cannot be read as a minidump
// gives one line on the error stream and the others are still read. Exit code 0, or 2 for a usage
// error or when any file was refused.
#pragma once

#include <stdio.h>

int PlixDump_Run(int argc, const char *const *argv, FILE *out, FILE *err);
