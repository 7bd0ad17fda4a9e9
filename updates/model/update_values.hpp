// The values the update subsystem speaks in: versions, check kinds and generations, install
// stages, incompatibilities, failures and how one update cycle ended.
#pragma once

#include "diagnostics/report/error_report.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::updates {

struct UpdateVersion {
    std::int64_t build = 0;
    std::string marketingVersion;

    // Newer means a greater build, whatever the marketing versions say.
    bool isNewerThan(const UpdateVersion& other) const { return build > other.build; }
    friend bool operator==(const UpdateVersion&, const UpdateVersion&) = default;
};

struct UpdateCheckGeneration {
    std::uint64_t value = 0;
    friend bool operator==(const UpdateCheckGeneration&, const UpdateCheckGeneration&) = default;
};

enum class UpdateCheckKind { background, interactive };
enum class UpdateInstallStage { notDownloaded, downloaded, installing };
enum class UpdateIncompatibility { systemTooOld, systemTooNew, hardwareUnsupported };
enum class UpdateFailureStage { check, download, verify, install };
enum class UpdateFailureCode {
    siteUnreachable,
    checkTimedOut,
    feedMalformed,
    insecureTransport,
    downloadStalled,
    downloadFailed,
    contentTampered,
    signatureMismatch,
    publisherIdentityMismatch,
    verificationFailed,
    installLocationNotWritable,
    captureStopTimedOut,
    installFailed,
    feedReplayed,  // a signed feed older than one already accepted
    notConfigured,  // the build names no feed or keys: nothing was attempted
};
enum class UpdateConsent { unasked, granted, denied };
// The user's answer to an offered update.
enum class UpdateChoice { skip, install, dismiss };

inline constexpr std::array allUpdateCheckKinds{UpdateCheckKind::background, UpdateCheckKind::interactive};
inline constexpr std::array allUpdateInstallStages{UpdateInstallStage::notDownloaded, UpdateInstallStage::downloaded,
                                                   UpdateInstallStage::installing};
inline constexpr std::array allUpdateIncompatibilities{UpdateIncompatibility::systemTooOld,
                                                       UpdateIncompatibility::systemTooNew,
                                                       UpdateIncompatibility::hardwareUnsupported};
inline constexpr std::array allUpdateFailureStages{UpdateFailureStage::check, UpdateFailureStage::download,
                                                   UpdateFailureStage::verify, UpdateFailureStage::install};
inline constexpr std::array allUpdateFailureCodes{
    UpdateFailureCode::siteUnreachable,
    UpdateFailureCode::checkTimedOut,
    UpdateFailureCode::feedMalformed,
    UpdateFailureCode::insecureTransport,
    UpdateFailureCode::downloadStalled,
    UpdateFailureCode::downloadFailed,
    UpdateFailureCode::contentTampered,
    UpdateFailureCode::signatureMismatch,
    UpdateFailureCode::publisherIdentityMismatch,
    UpdateFailureCode::verificationFailed,
    UpdateFailureCode::installLocationNotWritable,
    UpdateFailureCode::captureStopTimedOut,
    UpdateFailureCode::installFailed,
    UpdateFailureCode::feedReplayed,
    UpdateFailureCode::notConfigured,
};
inline constexpr std::array allUpdateConsents{UpdateConsent::unasked, UpdateConsent::granted, UpdateConsent::denied};

std::string_view toString(UpdateCheckKind value);
std::string_view toString(UpdateInstallStage value);
std::string_view toString(UpdateIncompatibility value);
std::string_view toString(UpdateFailureStage value);
std::string_view toString(UpdateFailureCode value);
std::string_view toString(UpdateConsent value);
std::string_view toString(UpdateChoice value);

// Exactly a case name, or nothing.
std::optional<UpdateCheckKind> updateCheckKindFromString(std::string_view text);
std::optional<UpdateInstallStage> updateInstallStageFromString(std::string_view text);
std::optional<UpdateIncompatibility> updateIncompatibilityFromString(std::string_view text);
std::optional<UpdateFailureStage> updateFailureStageFromString(std::string_view text);
std::optional<UpdateFailureCode> updateFailureCodeFromString(std::string_view text);
std::optional<UpdateConsent> updateConsentFromString(std::string_view text);

// A build number written as decimal text: an optional sign, then digits only; anything else, empty
// text or a value beyond a signed 64-bit integer gives none.
std::optional<std::int64_t> parseDecimalBuild(std::string_view text);

// The stage a failure of `code` carries when the driver classified it: transfer failures count
// as a download once an update was found in the cycle.
UpdateFailureStage stageForFailureCode(UpdateFailureCode code, bool updateFound);

struct UpdateFailure {
    UpdateFailureStage stage = UpdateFailureStage::check;
    UpdateFailureCode code = UpdateFailureCode::siteUnreachable;
    UpdateVersion currentVersion;
    std::optional<UpdateVersion> targetVersion;

    // "stage", "code", "currentVersion" and, with a target, "targetVersion": marketing versions
    // only, never build numbers.
    diagnostics::UpdateFailureReportFields reportFields() const;
    friend bool operator==(const UpdateFailure&, const UpdateFailure&) = default;
};

struct UpdateAvailable {
    UpdateVersion version;
    friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};
struct UpdateIncompatible {
    UpdateIncompatibility reason = UpdateIncompatibility::systemTooOld;
    friend bool operator==(const UpdateIncompatible&, const UpdateIncompatible&) = default;
};
struct UpdateFailed {
    UpdateFailure failure;
    friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};
struct UpdateCancelled {
    std::optional<UpdateVersion> version;
    friend bool operator==(const UpdateCancelled&, const UpdateCancelled&) = default;
};
struct UpdateUpToDate {
    friend bool operator==(const UpdateUpToDate&, const UpdateUpToDate&) = default;
};

using UpdateCheckOutcome =
    std::variant<UpdateAvailable, UpdateIncompatible, UpdateFailed, UpdateCancelled, UpdateUpToDate>;

// "updateAvailable(<build>)", "failed(check, siteUnreachable)", ...: for logs and the tools.
std::string describe(const UpdateCheckOutcome& outcome);

}  // namespace velmora::updates
