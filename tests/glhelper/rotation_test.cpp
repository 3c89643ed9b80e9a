// Rotation in the stress build of the DLL, whose files rotate every 2^16 characters.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "glhelper/plixglhelper.h"
#include "tests/support/logsettings.h"
#include "tests/support/product.h"
#include "tests/support/testsupport.h"

using testsupport::LogDir_Files;
using testsupport::readWholeFile;

namespace {

constexpr uint64_t kRotationStep = 1 << 16;

std::string pathOf(const std::string &name) {
    return std::string(testsupport::kLogDirectory) + "\\" + name;
}

// Characters handed to the stream: the file's bytes without the CR of each CR LF.
uint64_t charactersIn(const std::string &contents) {
    return contents.size() -
           static_cast<uint64_t>(std::count(contents.begin(), contents.end(), '\r'));
}

}  // namespace

// Three names after the first file are taken before the first rotation: it skips them, and every
// later file still gets one step of characters.
TEST(RotationStep, NamesTakenBeforehandDoNotStretchTheNextFile) {
    testsupport::LogDir_Reset();
    ProductExports product = loadProduct(kStressProductDll);
    ASSERT_EQ(product.init(), 0);
    product.setLogLevels(LogSettingsBuilder().file().rotate().record());
    std::vector<std::string> opened = LogDir_Files();
    ASSERT_EQ(opened.size(), 1u);
    const std::string stem = opened[0].substr(0, opened[0].size() - std::string("0.log").size());
    const std::vector<std::string> taken = {stem + "1.log", stem + "2.log", stem + "3.log"};
    for (const std::string &name : taken) {
        testsupport::writeWholeFile(pathOf(name), "placed\n");
    }
    // About 150 characters a line: the total passes four and a half steps.
    const std::string payload(100, 'r');
    for (int line = 0; line < 2200; ++line) {
        product.log("line %04d %s\n", line, payload.c_str());
    }
    product.cleanup();

    std::vector<std::string> written;
    for (const std::string &name : LogDir_Files()) {
        if (std::find(taken.begin(), taken.end(), name) == taken.end()) {
            written.push_back(name);
        } else {
            EXPECT_EQ(readWholeFile(pathOf(name)), "placed\n") << name;
        }
    }
    ASSERT_GE(written.size(), 5u);
    std::sort(written.begin(), written.end(), [&stem](const std::string &a, const std::string &b) {
        return std::stoi(a.substr(stem.size())) < std::stoi(b.substr(stem.size()));
    });
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i], stem + std::to_string(i == 0 ? 0 : i + 3) + ".log");
        if (i + 1 < written.size()) {
            uint64_t characters = charactersIn(readWholeFile(pathOf(written[i])));
            EXPECT_GT(characters, kRotationStep - 200) << written[i];
            EXPECT_LT(characters, kRotationStep + 200) << written[i];
        }
    }
    testsupport::LogDir_Reset();
}
