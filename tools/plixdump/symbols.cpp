/*
 * Names the frames of a backtrace from the symbol files in the given folders. Symbols_NameFrames
 * groups the frames by module, and lookUp handles each group: findBinary picks the file whose
 * identity matches the module, findPdb the PDB that goes with it, LinkFolder puts both side by
 * side, and Symbols_RunSymbolizer is run once for the whole group. nameFrames then writes the
 * answers into the caller's frames through pointers. A failure is kept as text in that module's
 * result and does not stop the other modules.
 */
#include "tools/plixdump/symbols.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tools/plixdump/pe.h"
#include "tools/plixdump/text.h"

namespace {

namespace fs = std::filesystem;

// The files found for one module; `folder` holds the binary and its PDB under the names that the
// symbolizer looks for.
struct Found {
    std::string binary;
    std::string pdb;
    // Set when findBinary or findPdb returns false; lookUp hands it on as the module's result.
    std::string problem;
};

std::string baseName(const std::string &path) {
    // Splits at both separators, because names recorded by Windows tools use backslashes on any
    // host: "C:\build\app.pdb" gives "app.pdb".
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFile(const fs::path &path) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Flat first, then the symbol store's layout.
std::vector<fs::path> candidates(const std::vector<std::string> &folders, const std::string &name,
                                 const std::string &key) {
    std::vector<fs::path> paths;
    for (const std::string &folder : folders) {
        // For folder "S", name "a.dll" and key "K" this tries S/a.dll, then S/a.dll/K/a.dll. All
        // layouts of one folder come before the next folder.
        paths.push_back(fs::path(folder) / name);
        paths.push_back(fs::path(folder) / name / key / name);
    }
    return paths;
}

bool sameCodeView(const MinidumpCodeView &a, const MinidumpCodeView &b) {
    return a.guid == b.guid && a.age == b.age;
}

// Why a binary of the module's name is not the module's, or "" when it is.
std::string mismatch(const MinidumpModule &module, const PeIdentity &identity) {
    if (identity.timeDateStamp != module.timeDateStamp || identity.sizeOfImage != module.size) {
        // A copy of the module with the file's values, so that Frames_CodeId writes the file's
        // code id in the same form as the module's.
        MinidumpModule other = module;
        other.timeDateStamp = identity.timeDateStamp;
        other.size = identity.sizeOfImage;
        return "code id " + Frames_CodeId(other);
    }
    // When the dump has no CodeView record for the module, the code id alone decides.
    if (module.codeView &&
        (!identity.codeView || !sameCodeView(*module.codeView, *identity.codeView))) {
        return "another PDB's GUID and age";
    }
    return "";
}

bool findBinary(const std::vector<std::string> &folders, const MinidumpModule &module,
                PeIdentity *identity, Found *found) {
    std::string name = Frames_ModuleName(module);
    std::string others;
    for (const fs::path &path : candidates(folders, name, Frames_CodeId(module))) {
        std::string problem;
        // A missing file or one that is not a PE image is passed over silently; only a real image
        // with another identity is worth telling the user about.
        if (!isFile(path) || !Pe_Read(path.string(), identity, &problem)) {
            continue;
        }
        std::string why = mismatch(module, *identity);
        if (why.empty()) {
            found->binary = path.string();
            return true;
        }
        // Collects the near misses, so that the final message shows which files were found and why
        // they were turned down.
        others += "; " + path.string() + " has " + why;
    }
    found->problem = "no " + name + " with code id " + Frames_CodeId(module) + others;
    return false;
}

bool findPdb(const std::vector<std::string> &folders, const MinidumpModule &module,
             const PeIdentity &identity, Found *found) {
    // The dump's record describes the module that was loaded, so it goes before the one read from
    // the file.
    const std::optional<MinidumpCodeView> &record =
        module.codeView ? module.codeView : identity.codeView;
    if (!record) {
        found->problem = found->binary + " names no PDB";
        return false;
    }
    std::string name = baseName(record->pdbName);
    std::vector<fs::path> paths = candidates(folders, name, Frames_DebugId(*record));
    // The binary's own folder is tried first, since a build leaves the two files together.
    paths.insert(paths.begin(), fs::path(found->binary).parent_path() / name);
    for (const fs::path &path : paths) {
        if (isFile(path)) {
            found->pdb = path.string();
            return true;
        }
    }
    found->problem = "no " + name + " with debug id " + Frames_DebugId(*record);
    return false;
}

// Symbolizes the return addresses one byte back, inside the call that they follow.
std::vector<uint64_t> callOffsets(const std::vector<Frame *> &frames) {
    std::vector<uint64_t> offsets;
    for (const Frame *frame : frames) {
        // Needs a frame with a module; Symbols_NameFrames has already left out those without.
        uint64_t offset = frame->address - frame->module->base;
        // A call that ends a line or a function returns to code that belongs to the next one.
        // Offset 0x1235 is looked up as 0x1234; 0 stays 0, as it would wrap.
        offsets.push_back(offset == 0 ? 0 : offset - 1);
    }
    return offsets;
}

void nameFrame(const nlohmann::json &answer, Frame *frame) {
    const nlohmann::json &symbols = answer.at("Symbol");
    if (!symbols.is_array() || symbols.empty()) {
        return;
    }
    const nlohmann::json &symbol = symbols[0];
    std::string function = symbol.value("FunctionName", std::string());
    // Without a function name the frame keeps no symbol and is shown by its module and offset.
    if (!function.empty()) {
        frame->symbol = FrameSymbol{function, symbol.value("FileName", std::string()),
                                    symbol.value("Line", 0U)};
    }
}

// The symbolizer's JSON: one object per address, with its symbols or an error.
bool nameFrames(const std::string &output, const std::vector<Frame *> &frames,
                std::string *problem) {
    // Exceptions are turned off here: malformed text gives a discarded value, which is not an
    // array and fails the next test.
    nlohmann::json answers = nlohmann::json::parse(output, nullptr, false);
    // Answers are matched to frames by position alone, so a different count would put names on the
    // wrong frames.
    if (!answers.is_array() || answers.size() != frames.size()) {
        *problem = "the symbolizer's answer is not one entry per frame";
        return false;
    }
    try {
        for (size_t i = 0; i < frames.size(); i++) {
            // An error ends the naming at this frame; frames before it keep the symbols they were
            // given.
            if (answers[i].contains("Error")) {
                *problem = "the symbolizer: " + answers[i]["Error"].value("Message", std::string());
                return false;
            }
            nameFrame(answers[i], frames[i]);
        }
    } catch (const nlohmann::json::exception &) {
        *problem = "the symbolizer's answer is not of the form it documents";
        return false;
    }
    return true;
}

// A folder of its own in which the binary and its PDB go by the names the symbolizer expects:
// in a symbol store they lie in different folders.
class LinkFolder {
public:
    bool make(const Found &found, std::string *binary, std::string *problem) {
        std::error_code error;
        fs::path temporary = fs::temp_directory_path(error);
        for (int attempt = 0; attempt < 100 && path_.empty(); attempt++) {
            fs::path candidate = temporary / ("plixdump-" + Text_Decimal(randomNumber()));
            // Returns false for a name that already exists, so a folder made by someone else is
            // not taken over, or deleted later; the loop tries another number.
            if (fs::create_directory(candidate, error)) {
                path_ = candidate;
            }
        }
        if (path_.empty()) {
            *problem = "no temporary folder: " + error.message();
            return false;
        }
        fs::path linked = path_ / baseName(found.binary);
        // The targets are made absolute because a relative one would be resolved from the link's
        // folder, not from the current one.
        fs::create_symlink(fs::absolute(found.binary), linked, error);
        // Tested in between, because a successful second call would clear the first one's error.
        if (!error) {
            fs::create_symlink(fs::absolute(found.pdb), path_ / baseName(found.pdb), error);
        }
        *binary = linked.string();
        *problem = error ? "cannot link the symbol files: " + error.message() : "";
        return !error;
    }
    ~LinkFolder() {
        std::error_code error;
        if (!path_.empty()) {
            // Removes the links and the folder but not the files they point to: remove_all does
            // not follow symbolic links. Errors are dropped, as a destructor has nobody to tell.
            fs::remove_all(path_, error);
        }
    }

private:
    static uint64_t randomNumber() {
        // Seeded once from the clock and shared by all folders of the run, so that each call
        // continues the same series.
        static uint64_t state =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short periods, so they are dropped.
        return state >> 16;
    }
    fs::path path_;
};

void lookUp(const std::vector<std::string> &folders, const MinidumpModule &module,
            const std::vector<Frame *> &frames, ModuleSymbols *result) {
    PeIdentity identity{};
    Found found;
    if (!findBinary(folders, module, &identity, &found) ||
        !findPdb(folders, module, identity, &found)) {
        result->problem = found.problem;
        return;
    }
    result->binary = found.binary;
    // Must live until the symbolizer has finished, since its destructor deletes the links; it also
    // cleans up on the early return.
    LinkFolder links;
    std::string linked;
    std::string output;
    if (!links.make(found, &linked, &result->problem) ||
        !Symbols_RunSymbolizer(linked, callOffsets(frames), &output, &result->problem)) {
        return;
    }
    nameFrames(output, frames, &result->problem);
}

}  // namespace

std::vector<ModuleSymbols> Symbols_NameFrames(const std::vector<std::string> &folders,
                                              std::vector<Frame> *frames) {
    std::vector<ModuleSymbols> results;
    // Runs parallel to results: framesOf[i] holds the frames of results[i].module. The pointers go
    // into the caller's vector, which must not grow or shrink until the end.
    std::vector<std::vector<Frame *>> framesOf;
    for (Frame &frame : *frames) {
        if (frame.module == nullptr) {
            continue;
        }
        size_t i = 0;
        // A linear search keeps the modules in the order in which the backtrace first meets them.
        while (i < results.size() && results[i].module != frame.module) {
            i++;
        }
        if (i == results.size()) {
            results.push_back(ModuleSymbols{frame.module, "", ""});
            framesOf.emplace_back();
        }
        framesOf[i].push_back(&frame);
    }
    for (size_t i = 0; i < results.size(); i++) {
        lookUp(folders, *results[i].module, framesOf[i], &results[i]);
    }
    return results;
}
