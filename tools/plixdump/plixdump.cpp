/*
 * Runs the command line: parse fills Options, then each file goes through showWithin and show, one
 * after the other. show parses the dump and either copies its log stream directly or builds a
 * DumpAnalysis, which formatted turns into text and emit writes. Failures travel back as false,
 * after refuse has put the line on the error stream, and PlixDump_Run folds them into the exit
 * code. Nothing is kept from one file to the next except that result and the options.
 */
#include "tools/plixdump/plixdump.h"

#include <errno.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tools/plixdump/file.h"
#include "tools/plixdump/json.h"
#include "tools/plixdump/minidump.h"
#include "tools/plixdump/report.h"
#include "tools/plixdump/signature.h"
#include "tools/plixdump/symbols.h"
#include "tools/plixdump/text.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitRefused = 2;
constexpr const char *kUsage =
    "usage: plixdump [--log | --json | --signature] [--symbols DIR]... FILE...\n";
constexpr size_t kCopyChunk = 1 << 16;

enum class Output { kReport, kLog, kJson, kSignature };

struct Options {
    Output output = Output::kReport;
    std::vector<std::string> symbolFolders;
    std::vector<const char *> files;
};

// Returns false in every case, so that a caller can report and fail in one return statement.
bool refuse(FILE *err, const char *path, const std::string &problem) {
    fprintf(err, "plixdump: %s: %s\n", Text_Shown(path).c_str(), problem.c_str());
    return false;
}

bool emit(std::string_view bytes, const char *path, FILE *out, FILE *err) {
    // The flush makes a buffered write error, such as a full disk, show up here, while the path it
    // belongs to is still known.
    if (fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fflush(out) != 0) {
        return refuse(err, path, std::string("cannot write the output: ") + strerror(errno));
    }
    return true;
}

// The whole log stream, however long, through a buffer of its own size.
bool copyLog(MinidumpSource &source, const Minidump &dump, const char *path, FILE *out, FILE *err) {
    // A dump without a log is not a refusal: the note goes to the error stream and the exit code
    // stays as it was.
    if (!dump.logTail) {
        fprintf(err, "plixdump: %s: no log tail\n", Text_Shown(path).c_str());
        return true;
    }
    std::vector<uint8_t> chunk(kCopyChunk);
    // A stream of 150000 bytes goes out as 65536, 65536 and 18928. Since length never exceeds what
    // is left, done cannot pass the size or overflow.
    for (uint32_t done = 0; done < dump.logStream.size;) {
        size_t length = std::min<size_t>(kCopyChunk, dump.logStream.size - done);
        // The sum is made in 64 bits, as offset and done together can exceed 32.
        if (!source.read(uint64_t{dump.logStream.offset} + done, length, chunk.data())) {
            return refuse(err, path, "cannot read the log stream");
        }
        if (!emit(std::string_view(reinterpret_cast<const char *>(chunk.data()), length), path, out,
                  err)) {
            return false;
        }
        done += static_cast<uint32_t>(length);
    }
    return true;
}

std::string formatted(const Options &options, const DumpAnalysis &analysis, const char *path) {
    switch (options.output) {
        case Output::kJson:
            return Json_Format(analysis);
        case Output::kSignature:
            return analysis.signature + "\t" + Text_Shown(path) + "\n";
        // Stands for kReport; show has handled kLog before it gets here.
        default:
            return Report_Format(analysis);
    }
}

bool show(const Options &options, const char *path, FILE *out, FILE *err) {
    MinidumpFile file;
    std::string problem;
    Minidump dump;
    if (!file.open(path, &problem) || !Minidump_Parse(file, &dump, &problem)) {
        return refuse(err, path, problem);
    }
    if (options.output == Output::kLog) {
        return copyLog(file, dump, path, out, err);
    }
    // The analysis points at the local dump, so it must not outlive this call.
    DumpAnalysis analysis{&dump, Frames_Of(dump), false, {}, ""};
    if (!options.symbolFolders.empty()) {
        analysis.symbolsLookedUp = true;
        analysis.symbols = Symbols_NameFrames(options.symbolFolders, &analysis.frames);
    }
    // Has to follow the symbol search: a named frame enters the signature by its function, an
    // unnamed one by module and offset, and start-up functions are recognised by name alone.
    analysis.signature = Signature_Of(dump, analysis.frames);
    return emit(formatted(options, analysis, path), path, out, err);
}

// A file whose reading runs out of memory is refused like any other; the next one is still read.
bool showWithin(const Options &options, const char *path, FILE *out, FILE *err) {
    try {
        return show(options, path, out, err);
    } catch (const std::bad_alloc &) {
        return refuse(err, path, "out of memory");
    }
}

constexpr struct {
    std::string_view flag;
    Output output;
} kOutputFlags[] = {
    {"--log", Output::kLog}, {"--json", Output::kJson}, {"--signature", Output::kSignature}};

bool parseOutputFlag(std::string_view argument, bool *outputChosen, Options *options) {
    for (const auto &flag : kOutputFlags) {
        if (argument == flag.flag) {
            // A second output flag fails even when it repeats the first, so "--log --log" is a
            // usage error.
            bool again = *outputChosen;
            *outputChosen = true;
            options->output = flag.output;
            return !again;
        }
    }
    return false;
}

bool parse(int argc, const char *const *argv, Options *options) {
    bool outputChosen = false;
    bool onlyFiles = false;
    for (int i = 1; i < argc; i++) {
        std::string_view argument = argv[i];
        // A lone "-" is taken as a file name, and after "--" so is everything else.
        if (onlyFiles || !argument.starts_with("-") || argument == "-") {
            options->files.push_back(argv[i]);
        } else if (argument == "--") {
            onlyFiles = true;
        } else if (argument == "--symbols" && i + 1 < argc) {
            // Takes the next argument whatever it looks like, even one that starts with "-". When
            // none follows, "--symbols" falls through to parseOutputFlag, which does not know it,
            // and parsing fails.
            options->symbolFolders.emplace_back(argv[++i]);
        } else if (!parseOutputFlag(argument, &outputChosen, options)) {
            return false;
        }
    }
    return !options->files.empty();
}

}  // namespace

int PlixDump_Run(int argc, const char *const *argv, FILE *out, FILE *err) {
    std::string_view first = argc > 1 ? argv[1] : "";
    // Help is given only when it is the sole argument; next to others, parse rejects the flag.
    if (argc == 2 && (first == "-h" || first == "--help")) {
        fputs(kUsage, out);
        return kExitDone;
    }
    Options options;
    try {
        if (!parse(argc, argv, &options)) {
            fputs(kUsage, err);
            return kExitRefused;
        }
    } catch (const std::bad_alloc &) {
        fputs("plixdump: out of memory\n", err);
        return kExitRefused;
    }
    bool allRead = true;
    for (const char *path : options.files) {
        // showWithin stands on the left of &&, so that it runs even after an earlier file has
        // failed.
        allRead = showWithin(options, path, out, err) && allRead;
    }
    return allRead ? kExitDone : kExitRefused;
}
