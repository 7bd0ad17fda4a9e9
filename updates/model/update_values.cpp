#include "updates/model/update_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace velmora::updates {
namespace {

template <class E, std::size_t N>
std::optional<E> fromName(const std::array<E, N>& all, std::string_view text)
{
    for (E value : all)
        if (toString(value) == text)
            return value;
    return std::nullopt;
}

}  // namespace

std::string_view toString(UpdateCheckKind value)
{
    switch (value) {
    case UpdateCheckKind::background: return "background";
    case UpdateCheckKind::interactive: return "interactive";
    }
    return "background";
}

std::string_view toString(UpdateInstallStage value)
{
    switch (value) {
    case UpdateInstallStage::notDownloaded: return "notDownloaded";
    case UpdateInstallStage::downloaded: return "downloaded";
    case UpdateInstallStage::installing: return "installing";
    }
    return "notDownloaded";
}

std::string_view toString(UpdateIncompatibility value)
{
    switch (value) {
    case UpdateIncompatibility::systemTooOld: return "systemTooOld";
    case UpdateIncompatibility::systemTooNew: return "systemTooNew";
    case UpdateIncompatibility::hardwareUnsupported: return "hardwareUnsupported";
    }
    return "systemTooOld";
}

std::string_view toString(UpdateFailureStage value)
{
    switch (value) {
    case UpdateFailureStage::check: return "check";
    case UpdateFailureStage::download: return "download";
    case UpdateFailureStage::verify: return "verify";
    case UpdateFailureStage::install: return "install";
    }
    return "check";
}

std::string_view toString(UpdateFailureCode value)
{
    switch (value) {
    case UpdateFailureCode::siteUnreachable: return "siteUnreachable";
    case UpdateFailureCode::checkTimedOut: return "checkTimedOut";
    case UpdateFailureCode::feedMalformed: return "feedMalformed";
    case UpdateFailureCode::insecureTransport: return "insecureTransport";
    case UpdateFailureCode::downloadStalled: return "downloadStalled";
    case UpdateFailureCode::downloadFailed: return "downloadFailed";
    case UpdateFailureCode::contentTampered: return "contentTampered";
    case UpdateFailureCode::signatureMismatch: return "signatureMismatch";
    case UpdateFailureCode::publisherIdentityMismatch: return "publisherIdentityMismatch";
    case UpdateFailureCode::verificationFailed: return "verificationFailed";
    case UpdateFailureCode::installLocationNotWritable: return "installLocationNotWritable";
    case UpdateFailureCode::captureStopTimedOut: return "captureStopTimedOut";
    case UpdateFailureCode::installFailed: return "installFailed";
    case UpdateFailureCode::feedReplayed: return "feedReplayed";
    case UpdateFailureCode::notConfigured: return "notConfigured";
    }
    return "installFailed";
}

std::string_view toString(UpdateConsent value)
{
    switch (value) {
    case UpdateConsent::unasked: return "unasked";
    case UpdateConsent::granted: return "granted";
    case UpdateConsent::denied: return "denied";
    }
    return "unasked";
}

std::string_view toString(UpdateChoice value)
{
    switch (value) {
    case UpdateChoice::skip: return "skip";
    case UpdateChoice::install: return "install";
    case UpdateChoice::dismiss: return "dismiss";
    }
    return "dismiss";
}

std::optional<UpdateCheckKind> updateCheckKindFromString(std::string_view text)
{
    return fromName(allUpdateCheckKinds, text);
}
std::optional<UpdateInstallStage> updateInstallStageFromString(std::string_view text)
{
    return fromName(allUpdateInstallStages, text);
}
std::optional<UpdateIncompatibility> updateIncompatibilityFromString(std::string_view text)
{
    return fromName(allUpdateIncompatibilities, text);
}
std::optional<UpdateFailureStage> updateFailureStageFromString(std::string_view text)
{
    return fromName(allUpdateFailureStages, text);
}
std::optional<UpdateFailureCode> updateFailureCodeFromString(std::string_view text)
{
    return fromName(allUpdateFailureCodes, text);
}
std::optional<UpdateConsent> updateConsentFromString(std::string_view text)
{
    return fromName(allUpdateConsents, text);
}

std::optional<std::int64_t> parseDecimalBuild(std::string_view text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (error != std::errc{} || end != digits.data() + digits.size() || magnitude > limit)
        return std::nullopt;
    if (negative)
        return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

UpdateFailureStage stageForFailureCode(UpdateFailureCode code, bool updateFound)
{
    switch (code) {
    case UpdateFailureCode::siteUnreachable:
    case UpdateFailureCode::checkTimedOut:
    case UpdateFailureCode::feedMalformed:
    case UpdateFailureCode::notConfigured: return UpdateFailureStage::check;
    case UpdateFailureCode::insecureTransport:
    case UpdateFailureCode::downloadStalled:
    case UpdateFailureCode::downloadFailed:
        return updateFound ? UpdateFailureStage::download : UpdateFailureStage::check;
    case UpdateFailureCode::contentTampered:
    case UpdateFailureCode::signatureMismatch:
    case UpdateFailureCode::publisherIdentityMismatch:
    case UpdateFailureCode::verificationFailed:
    case UpdateFailureCode::feedReplayed: return UpdateFailureStage::verify;
    case UpdateFailureCode::installLocationNotWritable:
    case UpdateFailureCode::captureStopTimedOut:
    case UpdateFailureCode::installFailed: return UpdateFailureStage::install;
    }
    return UpdateFailureStage::check;
}

diagnostics::UpdateFailureReportFields UpdateFailure::reportFields() const
{
    diagnostics::UpdateFailureReportFields fields{
        {"stage", std::string(toString(stage))},
        {"code", std::string(toString(code))},
        {"currentVersion", currentVersion.marketingVersion},
    };
    if (targetVersion)
        fields.emplace("targetVersion", targetVersion->marketingVersion);
    return fields;
}

std::string describe(const UpdateCheckOutcome& outcome)
{
    struct Describe {
        std::string operator()(const UpdateAvailable& o) const
        {
            return fmt::format("updateAvailable({} build {})", o.version.marketingVersion, o.version.build);
        }
        std::string operator()(const UpdateIncompatible& o) const
        {
            return fmt::format("incompatible({})", toString(o.reason));
        }
        std::string operator()(const UpdateFailed& o) const
        {
            return fmt::format("failed({}, {})", toString(o.failure.stage), toString(o.failure.code));
        }
        std::string operator()(const UpdateCancelled& o) const
        {
            return o.version ? fmt::format("cancelled({})", o.version->marketingVersion) : std::string("cancelled");
        }
        std::string operator()(const UpdateUpToDate&) const { return "upToDate"; }
    };
    return std::visit(Describe{}, outcome);
}

}  // namespace velmora::updates
