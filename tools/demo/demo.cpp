// The main job as a display driver runs it: load the helper by name, resolve its exports by
// ordinal, start it, send a settings record, log from several threads, stop, then show the file.
// The host simulator stands in for the hypervisor in this process, so the second sink, the host's
// log, is shown too.
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "glhelper/glhelper_log.h"
#include "glhelper/plixglhelper.h"
#include "tests/hostsim/hostsim.h"
#include "tests/hostsim/hostsim_port.h"
#include "tests/support/product.h"

namespace {

constexpr const char *kLogDirectory = "C:\\plixum_log";
constexpr int kThreads = 4;
constexpr int kMessagesPerThread = 5;
constexpr size_t kShownLines = 6;

std::set<std::string> logFiles(void) {
    std::set<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA("C:\\plixum_log\\plixum*.log", &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            names.insert(entry.cFileName);
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    return names;
}

// Each thread logs at levels 0 to 4; the record lets 0 to 2 through, so 3 and 4 are filtered out.
void drawFrames(const ProductExports &helper, int threadNumber) {
    for (int frame = 0; frame < kMessagesPerThread; ++frame) {
        uint32_t level = static_cast<uint32_t>(frame);
        helper.rLog(level, "render thread %d: frame %d at level %u\n", threadNumber, frame, level);
    }
}

void showLogFile(const std::string &name) {
    std::string path = std::string(kLogDirectory) + "\\" + name;
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    printf("log file: %s\n", path.c_str());
    printf("lines:    %zu (first %zu and the last)\n", lines.size(), kShownLines);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i < kShownLines || i + 1 == lines.size()) {
            printf("  %s\n", lines[i].c_str());
        }
    }
}

void showHostLog(void) {
    std::vector<std::string> commands = HostSim_Commands();
    HostSimCounters counters = HostSim_Counters();
    printf("host received %zu log commands in %u port calls (first %zu):\n", commands.size(),
           counters.calls[0] + counters.calls[1] + counters.calls[2], kShownLines);
    for (size_t i = 0; i < commands.size() && i < kShownLines; ++i) {
        printf("  %s", commands[i].c_str());
    }
}

}  // namespace

int main() {
    HostSimPort_Install();
    HostSim_Reset();
    HostSim_OfferBlockTransfers(true, true);
    ProductExports helper = loadProduct();
    std::set<std::string> before = logFiles();

    helper.init();
    LogSettings settings = {};
    settings.componentThreshold[kGlHelperComponent] = 2;
    settings.levelFilterOn = 1;
    settings.openLogFile = 1;
    helper.setLogLevels(&settings);

    helper.log("demo: device capabilities at most %d\n", helper.getDevCapMaxCount());
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(drawFrames, std::cref(helper), t);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    helper.log("demo: %I64u bytes of %S uploaded\n", 1048576ull, L"texture");
    helper.cleanup();

    std::set<std::string> after = logFiles();
    std::vector<std::string> created;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(created));
    if (created.empty()) {
        fprintf(stderr, "demo: no log file was written (does %s exist?)\n", kLogDirectory);
        return 1;
    }
    showLogFile(created.back());
    showHostLog();
    return 0;
}
