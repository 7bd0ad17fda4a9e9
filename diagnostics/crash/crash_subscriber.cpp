#include "diagnostics/crash/crash_subscriber.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <errno.h>

#include <filesystem>

namespace velmora::diagnostics {

namespace {

std::string lastPathComponent(std::string_view path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

CrashDiagnosticSubscriber::CrashDiagnosticSubscriber(std::set<std::string> executableNames, OnCrashes onCrashes)
    : executableNames_(std::move(executableNames)), onCrashes_(std::move(onCrashes))
{
}

std::set<std::string> CrashDiagnosticSubscriber::executableNamesOfThisProcess()
{
    std::set<std::string> names;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && !executable.filename().empty())
        names.insert(executable.filename().string());
    if (program_invocation_short_name != nullptr && *program_invocation_short_name != '\0')
        names.insert(program_invocation_short_name);
    return names;
}

void CrashDiagnosticSubscriber::didReceiveDiagnosticPayloads(const std::vector<CrashDiagnosticPayload>& payloads) const
{
    auto crashes = safeCrashDiagnostics(payloads);
    if (!crashes.empty() && onCrashes_)
        onCrashes_(std::move(crashes));
}

std::vector<SafeCrashDiagnostic>
CrashDiagnosticSubscriber::safeCrashDiagnostics(const std::vector<CrashDiagnosticPayload>& payloads) const
{
    std::vector<SafeCrashDiagnostic> crashes;
    for (const auto& payload : payloads) {
        for (const auto& report : payload.crashDiagnostics)
            crashes.emplace_back(platform::randomUuid(), payload.timeStampEnd, report.applicationVersion,
                                 report.exceptionType, report.exceptionCode, report.signal,
                                 frames(report.callStackTreeJSON));
    }
    return crashes;
}

std::vector<SafeCrashFrame> CrashDiagnosticSubscriber::frames(std::string_view callStackTreeJSON) const
{
    boost::json::value tree;
    try {
        tree = json::parse(callStackTreeJSON);
    } catch (const json::DecodeError&) {
        return {};
    }
    std::set<std::string> ownNames;
    for (const auto& name : executableNames_)
        ownNames.insert(lastPathComponent(name));
    std::vector<SafeCrashFrame> frames;
    collectFrames(tree, ownNames, frames);
    if (frames.size() > crashFramesKept)
        frames.resize(crashFramesKept);
    return frames;
}

void CrashDiagnosticSubscriber::collectFrames(const boost::json::value& value, const std::set<std::string>& ownNames,
                                              std::vector<SafeCrashFrame>& frames) const
{
    if (frames.size() >= crashFramesKept)
        return;
    if (value.is_object()) {
        const auto& object = value.get_object();
        const auto* name = object.if_contains("binaryName");
        const auto* uuid = object.if_contains("binaryUUID");
        if (name != nullptr && name->is_string() && ownNames.contains(lastPathComponent(name->get_string())) &&
            uuid != nullptr && uuid->is_string()) {
            const auto parsed = platform::parseUuid(std::string_view(uuid->get_string()));
            const auto offset = crashFrameOffset(object.if_contains("offsetIntoBinaryTextSegment"));
            if (parsed && offset)
                frames.push_back({*parsed, *offset});
        }
        for (const auto& member : object)
            collectFrames(member.value(), ownNames, frames);
    } else if (value.is_array()) {
        for (const auto& element : value.get_array())
            collectFrames(element, ownNames, frames);
    }
}

}  // namespace velmora::diagnostics
