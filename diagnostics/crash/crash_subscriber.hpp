// Crash payloads as the crash capture delivers them at a later start, and the subscriber that
// reduces them to safe crash records: only frames of the application's own executable survive, as
// build identifier and offset.
#pragma once

#include "diagnostics/crash/safe_crash_diagnostic.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::diagnostics {

// One crash as a payload reports it. The call-stack tree is JSON whose frame objects carry
// "binaryName", "binaryUUID" and "offsetIntoBinaryTextSegment", nested under any keys.
struct CrashDiagnosticReport {
    std::string applicationVersion;
    std::optional<std::int64_t> exceptionType;
    std::optional<std::int64_t> exceptionCode;
    std::optional<std::int64_t> signal;
    std::string callStackTreeJSON;
};

struct CrashDiagnosticPayload {
    Date timeStampEnd;  // the end of the time the payload covers
    std::vector<CrashDiagnosticReport> crashDiagnostics;
};

class CrashDiagnosticSubscriber {
public:
    // Called once per delivery that produced records, on the delivering thread.
    using OnCrashes = std::function<void(std::vector<SafeCrashDiagnostic>)>;

    CrashDiagnosticSubscriber(std::set<std::string> executableNames, OnCrashes onCrashes);

    // The names of this process's executable: its file name and the name it was started as.
    static std::set<std::string> executableNamesOfThisProcess();

    // The delivery callback; reduces and, when that yields records, calls onCrashes once.
    void didReceiveDiagnosticPayloads(const std::vector<CrashDiagnosticPayload>& payloads) const;

    std::vector<SafeCrashDiagnostic> safeCrashDiagnostics(const std::vector<CrashDiagnosticPayload>& payloads) const;
    // The first 64 own frames of the tree, in walk order; none when the text is not JSON.
    std::vector<SafeCrashFrame> frames(std::string_view callStackTreeJSON) const;

    const std::set<std::string>& executableNames() const { return executableNames_; }

private:
    void collectFrames(const boost::json::value& value, const std::set<std::string>& ownNames,
                       std::vector<SafeCrashFrame>& frames) const;

    const std::set<std::string> executableNames_;
    const OnCrashes onCrashes_;
};

// Where crash payloads come from: the platform's crash reporter. A subscriber added receives the
// payloads of earlier runs on a thread of the source's choosing; after remove it receives nothing.
class CrashPayloadSource {
public:
    virtual ~CrashPayloadSource() = default;
    virtual void add(std::shared_ptr<CrashDiagnosticSubscriber> subscriber) = 0;
    virtual void remove(const std::shared_ptr<CrashDiagnosticSubscriber>& subscriber) = 0;
};

}  // namespace velmora::diagnostics
