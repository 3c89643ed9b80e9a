/*
 * Reads the named file whole into memory, has it parsed, and writes either the formatted report or
 * the raw log bytes. Failures to read, parse or write end in refuse(), which supplies both the
 * error line and the exit code. The caller owns the two streams; neither is closed here.
 */
#include "tools/plixdump/plixdump.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/plixdump/minidump.h"
#include "tools/plixdump/report.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitRefused = 2;
constexpr const char *kUsage = "usage: plixdump [--log] FILE\n";

using FileHandle = std::unique_ptr<FILE, decltype(&fclose)>;

bool readWholeFile(const char *path, std::vector<uint8_t> *bytes, std::string *problem) {
    FileHandle file(fopen(path, "rb"), &fclose);
    if (file == nullptr) {
        *problem = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    uint8_t chunk[1 << 16];
    size_t count = 0;
    while ((count = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + count);
    }
    // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
    // read from a broken one.
    if (ferror(file.get())) {
        *problem = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    return true;
}

int refuse(FILE *err, const char *path, const std::string &problem) {
    fprintf(err, "plixdump: %s: %s\n", path, problem.c_str());
    return kExitRefused;
}

int emit(std::string_view bytes, const char *path, FILE *out, FILE *err) {
    // Output may be buffered, so a full disk can show only at the flush; without it a lost report
    // could still exit with 0.
    if (fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fflush(out) != 0) {
        return refuse(err, path, std::string("cannot write the output: ") + strerror(errno));
    }
    return kExitDone;
}

int show(const char *path, bool logOnly, FILE *out, FILE *err) {
    // The dump's views point into these bytes, so the vector must stay alive and unchanged until
    // emit() has returned.
    std::vector<uint8_t> file;
    std::string problem;
    Minidump dump;
    if (!readWholeFile(path, &file, &problem) || !Minidump_Parse(file, &dump, &problem)) {
        return refuse(err, path, problem);
    }
    if (!logOnly) {
        return emit(Report_Format(dump), path, out, err);
    }
    if (!dump.logTail) {
        fprintf(err, "plixdump: %s: no log tail\n", path);
        return kExitDone;
    }
    return emit(*dump.logTail, path, out, err);
}

}  // namespace

int PlixDump_Run(int argc, const char *const *argv, FILE *out, FILE *err) {
    std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "-h" || first == "--help")) {
        fputs(kUsage, out);
        return kExitDone;
    }
    if (argc == 3 && first == "--log") {
        return show(argv[2], true, out, err);
    }
    // A lone argument starting with a dash falls through to the usage text: `plixdump --log` is
    // refused, not opened as a file.
    if (argc == 2 && !first.starts_with("-")) {
        return show(argv[1], false, out, err);
    }
    fputs(kUsage, err);
    return kExitRefused;
}
