// Arbitrary bytes through the whole command, as a file: the report, --json, --signature and
// --log. Beyond the sanitizers' watch over every read: each run ends in exit code 0 or 2, a
// refusal is one line, the JSON is JSON, and the signature is one line of at most 255 bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/plixdump/dump_builder.h"
#include "tools/plixdump/plixdump.h"
#include "tools/plixdump/signature.h"

namespace {

void require(bool condition) {
    if (!condition) {
        abort();
    }
}

struct Run {
    int exitCode;
    std::string out;
    std::string err;
};

Run run(const char *mode, const std::string &path) {
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    require(out != nullptr && err != nullptr);
    const char *argv[] = {"plixdump", mode, path.c_str()};
    int argc = mode == nullptr ? 2 : 3;
    if (mode == nullptr) {
        argv[1] = path.c_str();
    }
    int exitCode = PlixDump_Run(argc, argv, out, err);
    return Run{exitCode, DumpBuilder_ReadBack(out), DumpBuilder_ReadBack(err)};
}

void checkRefusal(const Run &run) {
    require(run.exitCode == 0 || run.exitCode == 2);
    if (run.exitCode == 2) {
        require(run.out.empty() && !run.err.empty() && run.err.find('\n') == run.err.size() - 1);
    }
}

std::string inputFile(const uint8_t *data, size_t size) {
    static const std::string kPath = "/tmp/fuzz_dump_" + std::to_string(getpid()) + ".dmp";
    FILE *file = fopen(kPath.c_str(), "wb");
    require(file != nullptr && fwrite(data, 1, size, file) == size && fclose(file) == 0);
    return kPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = inputFile(data, size);
    Run report = run(nullptr, path);
    checkRefusal(report);
    Run json = run("--json", path);
    checkRefusal(json);
    require(json.exitCode == report.exitCode);
    if (json.exitCode == 0) {
        require(json.out.back() == '\n' && nlohmann::json::accept(json.out));
    }
    Run signature = run("--signature", path);
    checkRefusal(signature);
    if (signature.exitCode == 0) {
        size_t tab = signature.out.find('\t');
        require(tab <= kSignatureLongest);  // npos is beyond it
        require(signature.out.find('\n') == signature.out.size() - 1);
    }
    checkRefusal(run("--log", path));
    return 0;
}
