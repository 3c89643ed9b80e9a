#include <stdio.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "tools/plixdump/plixdump.h"

int main(int argc, char **argv) {
#ifdef _WIN32
    // The log tail is given byte for byte, and the report is the same bytes as on the host: no
    // line feed becomes CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return PlixDump_Run(argc, argv, stdout, stderr);
}
