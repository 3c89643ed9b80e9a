// Arbitrary bytes through the parser and, when they parse, the report. Beyond the sanitizers'
// watch over every read: a refusal is one line, the views lie inside the input, and the report
// reaches its last section.
#include <stdint.h>
#include <stdlib.h>

#include "tools/plixdump/minidump.h"
#include "tools/plixdump/report.h"

namespace {

void require(bool condition) {
    if (!condition) {
        abort();
    }
}

bool inside(const std::optional<std::string_view> &view, const uint8_t *data, size_t size) {
    if (!view || view->empty()) {
        return true;
    }
    auto begin = reinterpret_cast<const char *>(data);
    return view->data() >= begin && view->data() + view->size() <= begin + size;
}

bool endsWithThreadLine(const std::string &report) {
    size_t lastLine = report.rfind('\n', report.size() - 2) + 1;
    return report.back() == '\n' && (report.compare(lastLine, 9, "threads: ") == 0 ||
                                     report.compare(lastLine, 15, "no thread list\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Minidump dump;
    std::string problem;
    if (!Minidump_Parse(std::span<const uint8_t>(data, size), &dump, &problem)) {
        require(!problem.empty() && problem.find('\n') == std::string::npos);
        return 0;
    }
    require(inside(dump.comment, data, size) && inside(dump.logTail, data, size));
    require(endsWithThreadLine(Report_Format(dump)));
    return 0;
}
