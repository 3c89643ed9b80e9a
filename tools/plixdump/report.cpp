/*
 * Turns a parsed dump into one string of text. Report_Format runs one helper per section over a
 * shared string, each appending whole lines, so their call order is the order on screen. Text
 * taken from the dump passes through appendShown, while numbers and labels are appended directly.
 * An absent optional gets its own line, distinct from a stream that is present but empty.
 */
#include "tools/plixdump/report.h"

#include <algorithm>
#include <string_view>

#include "tools/plixdump/text.h"

namespace {

constexpr size_t kVersionColumn = 16;

// The dump's text goes to a terminal: control characters other than tab and line ends are shown
// as \xNN instead of being sent to it.
void appendShown(std::string_view text, std::string *report) {
    for (char c : text) {
        // Unsigned, so UTF-8 bytes from 0x80 up pass through unchanged; as a negative char they
        // would compare below 0x20 and be escaped.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            std::string hex = Text_Hex(byte, 2);
            // Text_Hex(0x1B, 2) gives "0x1b"; appending from position 2 drops the "0x", leaving
            // \x1b.
            report->append("\\x").append(hex, 2);
        } else {
            report->push_back(c);
        }
    }
}

// A text block ends with a line feed, so the next section starts on a line of its own.
void appendBlock(std::string_view text, std::string *report) {
    appendShown(text, report);
    if (!text.empty() && text.back() != '\n') {
        report->push_back('\n');
    }
}

void appendComment(const Minidump &dump, std::string *report) {
    if (!dump.comment) {
        report->append("no comment\n");
        return;
    }
    report->append("comment:\n");
    appendBlock(*dump.comment, report);
}

std::string_view fileName(std::string_view path) {
    // Both separators count on every platform, as the path comes from the dump and not from this
    // system: C:\bin\a.dll gives a.dll, and a bare name is returned whole.
    size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void appendException(const Minidump &dump, std::string *report) {
    if (!dump.exception) {
        report->append("no exception\n");
        return;
    }
    const MinidumpException &exception = *dump.exception;
    report->append("exception: code " + Text_Hex(exception.code, 8) + ", thread " +
                   Text_Decimal(exception.threadId) + ", address " + Text_Hex(exception.address));
    const MinidumpModule *module = Minidump_ModuleAt(dump, exception.address);
    if (module == nullptr) {
        report->append(", in no listed module\n");
        return;
    }
    report->append(" = ");
    appendShown(fileName(module->name), report);
    // With base 0x140000000, address 0x140001234 prints as +0x1234; the module holds the address,
    // so the subtraction cannot wrap.
    report->append("+" + Text_Hex(exception.address - module->base) + "\n");
}

size_t countLines(std::string_view text) {
    size_t lineFeeds = 0;
    for (char c : text) {
        lineFeeds += c == '\n';
    }
    // An unterminated last line counts too: "a\nb" has one line feed but two lines, "a\nb\n" also
    // has two, and empty text has none.
    return lineFeeds + (!text.empty() && text.back() != '\n');
}

std::string counted(size_t count, const char *thing) {
    return Text_Decimal(count) + " " + thing + (count == 1 ? "" : "s");
}

void appendLogTail(const Minidump &dump, std::string *report) {
    if (!dump.logTail) {
        report->append("no log tail\n");
        return;
    }
    // The counts describe the stored bytes; escaping in appendBlock can make the printed text
    // longer.
    report->append("log tail: " + counted(countLines(*dump.logTail), "line") + ", " +
                   counted(dump.logTail->size(), "byte") + "\n");
    appendBlock(*dump.logTail, report);
}

std::string versionText(const MinidumpModule &module) {
    if (!module.fileVersion) {
        return "-";
    }
    const std::array<uint16_t, 4> &parts = *module.fileVersion;
    return Text_Decimal(parts[0]) + "." + Text_Decimal(parts[1]) + "." + Text_Decimal(parts[2]) +
           "." + Text_Decimal(parts[3]);
}

void appendModule(const MinidumpModule &module, std::string *report) {
    std::string version = versionText(module);
    // Pads short versions so that names line up; the max keeps resize from cutting a long one,
    // which can reach 23 characters (four 5-digit parts and three dots).
    version.resize(std::max(version.size(), kVersionColumn), ' ');
    report->append("  " + Text_Hex(module.base, 16) + "  " + Text_Hex(module.size, 8) + "  " +
                   version + "  ");
    appendShown(module.name, report);
    report->push_back('\n');
}

void appendModules(const Minidump &dump, std::string *report) {
    if (!dump.modules) {
        report->append("no module list\n");
        return;
    }
    report->append("modules: " + Text_Decimal(dump.modules->size()) +
                   " (base, size, file version, name)\n");
    for (const MinidumpModule &module : *dump.modules) {
        appendModule(module, report);
    }
}

void appendThreads(const Minidump &dump, std::string *report) {
    if (!dump.threadCount) {
        report->append("no thread list\n");
        return;
    }
    report->append("threads: " + Text_Decimal(*dump.threadCount) + "\n");
}

}  // namespace

std::string Report_Format(const Minidump &dump) {
    std::string report;
    appendComment(dump, &report);
    appendException(dump, &report);
    appendLogTail(dump, &report);
    appendModules(dump, &report);
    appendThreads(dump, &report);
    return report;
}
