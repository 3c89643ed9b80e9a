/*
 * Builds the text report of one analysed dump in a single string. Report_Format calls one appender
 * per section, and each takes what it needs from the dump or the analysis, adds to the end of the
 * string and finishes its last line. The appenders share no other state, so a section's place
 * depends only on the order of the calls. Optional streams are tested before use, and a missing
 * one gives a short line instead of a section. Names and texts from the dump pass through
 * Text_Shown, while numbers go through the Text_ formatters.
 */
#include "tools/plixdump/report.h"

#include <algorithm>
#include <string_view>

#include "glhelper/plixglhelper.h"
#include "tools/plixdump/text.h"

namespace {

// Least widths, not limits: a longer version or code id pushes the rest of its line to the right.
constexpr size_t kVersionColumn = 16;
constexpr size_t kCodeIdColumn = 16;
constexpr size_t kRegistersPerLine = 4;

// A text block ends with a line feed, so the next section starts on a line of its own.
void appendBlock(std::string_view text, std::string *report) {
    report->append(Text_Shown(text));
    // An empty text adds nothing at all, not even a blank line.
    if (!text.empty() && text.back() != '\n') {
        report->push_back('\n');
    }
}

std::string padded(std::string text, size_t column) {
    // Taking the larger of the two sizes means that text is never cut: "rax" at column 7 gains
    // four blanks, while a longer name stays whole.
    text.resize(std::max(text.size(), column), ' ');
    return text;
}

std::string counted(uint64_t count, const char *thing) {
    // Only exactly one is singular: "1 frame", but "0 frames" and "2 frames".
    return Text_Decimal(count) + " " + thing + (count == 1 ? "" : "s");
}

void appendComment(const Minidump &dump, std::string *report) {
    if (!dump.comment) {
        report->append("no comment\n");
        return;
    }
    report->append("comment:\n");
    appendBlock(*dump.comment, report);
}

void appendRegisters(const MinidumpRegisters &registers, std::string *report) {
    for (size_t i = 0; i < registers.size(); i++) {
        const auto &[name, value] = registers[i];
        // Ends the line after every fourth register and after the last one. With 17 registers the
        // breaks come after indices 3, 7, 11, 15 and 16, so the section ends with a line feed
        // whatever the count.
        bool last = i % kRegistersPerLine == kRegistersPerLine - 1 || i + 1 == registers.size();
        report->append("  " + padded(name, 7) + Text_Hex(value, 16) + (last ? "\n" : ""));
    }
}

void appendException(const Minidump &dump, std::string *report) {
    if (!dump.exception) {
        report->append("no exception\n");
        return;
    }
    const MinidumpException &exception = *dump.exception;
    report->append("exception: code " + Text_Hex(exception.code, 8) + ", thread " +
                   Text_Decimal(exception.threadId) + ", address " + Text_Hex(exception.address));
    // The address is printed in full first, then again relative to its module, since a load
    // address can differ between runs. For a module at 0x7FF612340000, address 0x7FF612341234
    // gives offset 0x1234. An address in no module, as after a jump through a bad pointer, is said
    // to be so.
    const MinidumpModule *module = Minidump_ModuleAt(dump, exception.address);
    if (module == nullptr) {
        report->append(", in no listed module\n");
    } else {
        report->append(" = " + Text_Shown(Frames_ModuleName(*module)) + "+" +
                       Text_Hex(exception.address - module->base) + "\n");
    }
    // The registers are optional apart from the exception itself, so the line above can stand
    // alone.
    if (exception.registers) {
        report->append("registers of thread " + Text_Decimal(exception.threadId) + ":\n");
        appendRegisters(*exception.registers, report);
    }
}

std::string symbolText(const FrameSymbol &symbol) {
    std::string text = "  " + Text_Shown(symbol.function);
    // The line number means something only with a file, so both are left out together.
    if (!symbol.file.empty()) {
        text += "  " + Text_Shown(symbol.file) + ":" + Text_Decimal(symbol.line);
    }
    return text;
}

void appendSymbolSearch(const DumpAnalysis &analysis, std::string *report) {
    // Keeps "not asked for" apart from "searched without success": without a symbol search there
    // are no such lines, while a failed search prints its problem for the module.
    if (!analysis.symbolsLookedUp) {
        return;
    }
    for (const ModuleSymbols &found : analysis.symbols) {
        std::string name = Text_Shown(Frames_ModuleName(*found.module));
        report->append("  symbols of " + name + ": " +
                       (found.problem.empty() ? Text_Shown(found.binary) : found.problem) + "\n");
    }
}

void appendFrames(const DumpAnalysis &analysis, std::string *report) {
    const Minidump &dump = *analysis.dump;
    if (!dump.backtrace) {
        report->append("no backtrace\n");
        return;
    }
    const MinidumpBacktrace &backtrace = *dump.backtrace;
    // Both conditions are needed. No frames in a backtrace of the known version is a real answer
    // and is printed as "0 frames"; no frames in another version means that the layout was not
    // understood.
    if (analysis.frames.empty() && backtrace.version != PLIXGLHELPER_DUMP_BACKTRACE_VERSION) {
        report->append("backtrace: version " + Text_Decimal(backtrace.version) +
                       ", which this plixdump does not read\n");
        return;
    }
    report->append("backtrace: thread " + Text_Decimal(backtrace.threadId) + ", " +
                   counted(analysis.frames.size(), "frame") + ", the first " +
                   Text_Decimal(backtrace.libraryFrames) + " in the library's fatal path\n");
    for (size_t i = 0; i < analysis.frames.size(); i++) {
        const Frame &frame = analysis.frames[i];
        // The index is padded so that places line up for one and two digits: "  #9" gains two
        // blanks, "  #10" gains one.
        std::string line = padded("  #" + Text_Decimal(i), 6) + Text_Shown(Frames_Place(frame));
        report->append(line + (frame.symbol ? symbolText(*frame.symbol) : "") + "\n");
    }
    // Comes after the frames, so that a reader who finds them unnamed sees the reason just below.
    appendSymbolSearch(analysis, report);
}

size_t countLines(std::string_view text) {
    size_t lineFeeds = std::count(text.begin(), text.end(), '\n');
    // A last line without a line feed still counts: "a\nb" gives 1 + 1 = 2, "a\n" gives 1 and an
    // empty text 0.
    return lineFeeds + (!text.empty() && text.back() != '\n');
}

void appendLogTail(const Minidump &dump, std::string *report) {
    if (!dump.logTail) {
        report->append("no log tail\n");
        return;
    }
    report->append("log tail: " + counted(countLines(*dump.logTail), "line") + ", " +
                   counted(dump.logTail->size(), "byte"));
    // The subtraction is unsigned and relies on the tail being part of the stream, never longer
    // than it. A tail of 60000 bytes from a stream of 100000 leaves 40000 to mention.
    uint64_t more = dump.logStream.size - dump.logTail->size();
    if (more != 0) {
        report->append(", the last of " + Text_Decimal(dump.logStream.size) + " (" +
                       Text_Decimal(more) + " more not shown; --log gives them all)");
    }
    // Ends the heading in both cases, with or without the note on the rest of the stream; the log
    // text must start on a new line.
    report->append("\n");
    appendBlock(*dump.logTail, report);
}

void appendSystem(const Minidump &dump, std::string *report) {
    if (!dump.systemInfo) {
        report->append("no system info\n");
        return;
    }
    const MinidumpSystemInfo &info = *dump.systemInfo;
    // The blank belongs to the service pack's text, so that without one the comma follows the
    // build number directly.
    std::string servicePack = info.servicePack.empty() ? "" : " " + Text_Shown(info.servicePack);
    report->append("system: Windows " + Text_Decimal(info.majorVersion) + "." +
                   Text_Decimal(info.minorVersion) + "." + Text_Decimal(info.buildNumber) +
                   servicePack + ", " + Minidump_ArchitectureName(info.processorArchitecture) +
                   ", " + counted(info.processorCount, "processor") + "\n");
}

void appendProcess(const Minidump &dump, std::string *report) {
    // The dump's own time is there in any case, so the line is built around it: the process id
    // goes in front and the start time behind, each only when the dump has it.
    std::string line = "dump written " + Text_Time(dump.timeDateStamp);
    if (dump.miscInfo && dump.miscInfo->processId) {
        line = "process " + Text_Decimal(*dump.miscInfo->processId) + ", " + line;
    }
    if (dump.miscInfo && dump.miscInfo->processCreateTime) {
        line += ", process started " + Text_Time(*dump.miscInfo->processCreateTime);
    }
    report->append(line + "\n");
}

void appendModules(const Minidump &dump, std::string *report) {
    // A list that is present but empty is not the same as none: it prints its heading with the
    // count 0.
    if (!dump.modules) {
        report->append("no module list\n");
        return;
    }
    report->append("modules: " + Text_Decimal(dump.modules->size()) +
                   " (base, size, file version, code id, name)\n");
    for (const MinidumpModule &module : *dump.modules) {
        report->append("  " + Text_Hex(module.base, 16) + "  " + Text_Hex(module.size, 8) + "  " +
                       padded(Minidump_FileVersionText(module), kVersionColumn) + "  " +
                       padded(Frames_CodeId(module), kCodeIdColumn) + "  " +
                       Text_Shown(module.name) + "\n");
    }
}

void appendThreads(const Minidump &dump, std::string *report) {
    if (!dump.threads) {
        report->append("no thread list\n");
        return;
    }
    report->append("threads: " + Text_Decimal(dump.threads->size()) +
                   " (id, stack start, stack bytes in the dump)\n");
    for (const MinidumpThread &thread : *dump.threads) {
        // The widths here match the order of the columns in the heading above; a column added to
        // one has to be added to the other.
        report->append("  " + padded(Text_Decimal(thread.id), 8) + "  " +
                       Text_Hex(thread.stackStart, 16) + "  " + Text_Decimal(thread.stackSize) +
                       "\n");
    }
}

}  // namespace

std::string Report_Format(const DumpAnalysis &analysis) {
    // The analysis does not own the dump, which must be set and stay alive during the call.
    const Minidump &dump = *analysis.dump;
    std::string report;
    appendComment(dump, &report);
    appendException(dump, &report);
    appendFrames(analysis, &report);
    appendLogTail(dump, &report);
    appendSystem(dump, &report);
    appendProcess(dump, &report);
    appendModules(dump, &report);
    appendThreads(dump, &report);
    return report;
}
