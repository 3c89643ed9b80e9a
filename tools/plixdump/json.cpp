#include "tools/plixdump/json.h"

#include <nlohmann/json.hpp>

#include "tools/plixdump/text.h"

namespace {

using nlohmann::json;

constexpr const char *kFrameTrust = "prewalked";  // the frames come walked, from the dump's stream

json hex(uint64_t value) { return Text_Hex(value); }

template <typename Value>
json orNull(const std::optional<Value> &value) {
    return value ? json(*value) : json(nullptr);
}

json crashInfo(const Minidump &dump) {
    if (!dump.exception) {
        return json{{"type", nullptr}, {"address", nullptr}, {"crashing_thread", nullptr}};
    }
    json thread = nullptr;
    for (size_t i = 0; dump.threads && i < dump.threads->size(); i++) {
        if ((*dump.threads)[i].id == dump.exception->threadId) {
            thread = i;
        }
    }
    return json{{"type", Text_Hex(dump.exception->code, 8)},
                {"address", hex(dump.exception->address)},
                {"crashing_thread", thread}};
}

json frameOf(const Frame &frame, size_t index) {
    json object = {{"frame", index},           {"offset", hex(frame.address)}, {"module", nullptr},
                   {"module_offset", nullptr}, {"function", nullptr},          {"file", nullptr},
                   {"line", nullptr},          {"trust", kFrameTrust}};
    if (frame.module != nullptr) {
        object["module"] = Frames_ModuleName(*frame.module);
        object["module_offset"] = hex(frame.address - frame.module->base);
    }
    if (frame.symbol) {
        object["function"] = Frames_FunctionName(frame.symbol->function);
        if (!frame.symbol->file.empty()) {
            object["file"] = frame.symbol->file;
            object["line"] = frame.symbol->line;
        }
    }
    return object;
}

json crashingThread(const DumpAnalysis &analysis) {
    const Minidump &dump = *analysis.dump;
    json frames = json::array();
    for (size_t i = 0; i < analysis.frames.size(); i++) {
        frames.push_back(frameOf(analysis.frames[i], i));
    }
    json registers = nullptr;
    if (dump.exception && dump.exception->registers) {
        registers = json::object();
        for (const auto &[name, value] : *dump.exception->registers) {
            registers[name] = hex(value);
        }
    }
    json threadId = dump.backtrace   ? json(dump.backtrace->threadId)
                    : dump.exception ? json(dump.exception->threadId)
                                     : json(nullptr);
    return json{{"thread_id", threadId},
                {"frame_count", analysis.frames.size()},
                {"library_frames", dump.backtrace ? dump.backtrace->libraryFrames : 0},
                {"frames", frames},
                {"registers", registers}};
}

bool symbolsFound(const DumpAnalysis &analysis, const MinidumpModule &module) {
    for (const ModuleSymbols &found : analysis.symbols) {
        if (found.module == &module) {
            return found.problem.empty();
        }
    }
    return false;
}

json moduleOf(const DumpAnalysis &analysis, const MinidumpModule &module) {
    json version = module.fileVersion ? json(Minidump_FileVersionText(module)) : json(nullptr);
    const std::optional<MinidumpCodeView> &codeView = module.codeView;
    return json{{"base_addr", hex(module.base)},
                {"end_addr", hex(module.base + module.size)},
                {"filename", Frames_ModuleName(module)},
                {"path", module.name},
                {"code_id", Frames_CodeId(module)},
                {"debug_file", codeView ? json(codeView->pdbName) : json(nullptr)},
                {"debug_id", codeView ? json(Frames_DebugId(*codeView)) : json(nullptr)},
                {"version", version},
                {"missing_symbols", !symbolsFound(analysis, module)}};
}

json modules(const DumpAnalysis &analysis) {
    json list = json::array();
    for (size_t i = 0; analysis.dump->modules && i < analysis.dump->modules->size(); i++) {
        list.push_back(moduleOf(analysis, (*analysis.dump->modules)[i]));
    }
    return list;
}

json systemInfo(const Minidump &dump) {
    if (!dump.systemInfo) {
        return nullptr;
    }
    const MinidumpSystemInfo &info = *dump.systemInfo;
    std::string version = Text_Decimal(info.majorVersion) + "." + Text_Decimal(info.minorVersion) +
                          "." + Text_Decimal(info.buildNumber);
    return json{{"os", "Windows NT"},
                {"os_ver", info.servicePack.empty() ? version : version + " " + info.servicePack},
                {"cpu_arch", Minidump_ArchitectureName(info.processorArchitecture)},
                {"cpu_count", info.processorCount}};
}

json threads(const Minidump &dump) {
    json list = json::array();
    for (size_t i = 0; dump.threads && i < dump.threads->size(); i++) {
        const MinidumpThread &thread = (*dump.threads)[i];
        list.push_back(json{{"thread_id", thread.id},
                            {"stack_start", hex(thread.stackStart)},
                            {"stack_size", thread.stackSize}});
    }
    return list;
}

json panic(const Minidump &dump) {
    if (!dump.comment) {
        return nullptr;
    }
    const std::string &comment = *dump.comment;
    size_t lineEnd = comment.find('\n');
    std::string text = lineEnd == std::string::npos ? comment : comment.substr(0, lineEnd + 1);
    std::string banner = lineEnd == std::string::npos ? "" : comment.substr(lineEnd + 1);
    return json{{"text", text}, {"banner", banner}};
}

json logTail(const Minidump &dump) {
    if (!dump.logTail) {
        return nullptr;
    }
    const std::string &tail = *dump.logTail;
    size_t lines =
        std::count(tail.begin(), tail.end(), '\n') + (!tail.empty() && tail.back() != '\n');
    return json{{"lines", lines},
                {"bytes", dump.logStream.size},
                {"shown_bytes", tail.size()},
                {"text", tail}};
}

json miscInfo(const Minidump &dump) {
    json process = {{"pid", nullptr}, {"process_create_time", nullptr}};
    if (dump.miscInfo) {
        process["pid"] = orNull(dump.miscInfo->processId);
        if (dump.miscInfo->processCreateTime) {
            process["process_create_time"] = Text_Time(*dump.miscInfo->processCreateTime);
        }
    }
    return process;
}

}  // namespace

std::string Json_Format(const DumpAnalysis &analysis) {
    const Minidump &dump = *analysis.dump;
    json object = {{"schema_version", kJsonSchemaVersion},
                   {"status", "OK"},
                   {"dump_time", Text_Time(dump.timeDateStamp)},
                   {"crash_info", crashInfo(dump)},
                   {"crashing_thread", crashingThread(analysis)},
                   {"system_info", systemInfo(dump)},
                   {"misc_info", miscInfo(dump)},
                   {"modules", modules(analysis)},
                   {"threads", threads(dump)},
                   {"panic", panic(dump)},
                   {"log_tail", logTail(dump)},
                   {"signature", analysis.signature}};
    // Text from the dump may be any bytes: what is not UTF-8 becomes U+FFFD, and everything beyond
    // ASCII is escaped, so that the line is safe on any terminal.
    return object.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
}
