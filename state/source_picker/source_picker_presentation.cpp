#include "state/source_picker/source_picker_model.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace velmora::state {

using capture::AudioSourceMode;
using capture::AudioSourceSelection;
using capture::MicrophoneSourceReference;
using capture::SourceAvailability;
using Kind = SourceAvailability::Kind;

namespace {

constexpr std::string_view separator = " — ";
constexpr std::string_view systemDefaultName = "系統預設麥克風";
constexpr std::string_view noInputDeviceName = "系統預設麥克風（目前沒有可用的輸入裝置）";
constexpr std::string_view chooseThenStartHint = "選擇後仍需按「開始字幕」";
// While captions run, a chosen row waits for 「切換來源」 instead.
constexpr std::string_view chooseThenSwitchHint = "選擇後仍需按「切換來源」";
constexpr std::string_view capturedNowHint = "目前正在擷取";

// The names that occur more than once, by exact text.
template <class Candidates>
std::unordered_set<std::string> duplicateNames(const Candidates& candidates)
{
    std::unordered_set<std::string> seen, duplicates;
    for (const auto& candidate : candidates)
        if (!seen.insert(candidate.displayName).second)
            duplicates.insert(candidate.displayName);
    return duplicates;
}

// The permission, when it is missing, stands for every candidate of its kind.
SourceAvailability effective(const SourceAvailability& permission, const SourceAvailability& own)
{
    return permission.isAvailable() ? own : permission;
}

// Fills the fields every row derives alike from its selection, availability and mode. The hint of
// a missing permission would name a settings pane this desktop does not have, so it has none. While
// captions run (`active`), choosing a row asks for a switch, and the active source's own row needs
// none.
SourceCandidateRow makeRow(std::string id, AudioSourceSelection selection, std::string displayName,
                           std::optional<std::string> disambiguation, SourceAvailability availability,
                           AudioSourceMode mode, const AudioSourceSelection& draft,
                           const std::optional<ActiveSourceSummary>& active, std::string identifier)
{
    SourceCandidateRow row;
    row.id = std::move(id);
    row.isSelected = draft == selection;
    row.selection = std::move(selection);
    row.accessibilityLabel = displayName;
    row.displayName = std::move(displayName);
    row.disambiguationText = std::move(disambiguation);
    row.status = SourceStatusPresentation::of(availability, mode);
    row.isSelectable = availability.isAvailable();
    row.accessibilityValue = row.isSelected ? "已選取，" + row.status.text : row.status.text;
    if (row.isSelectable) {
        if (!active)
            row.accessibilityHint = std::string(chooseThenStartHint);
        else
            row.accessibilityHint =
                std::string(active->selection == row.selection ? capturedNowHint : chooseThenSwitchHint);
    }
    row.availability = availability;
    row.accessibilityIdentifier = std::move(identifier);
    return row;
}

}  // namespace

std::string ActiveSourceSummary::name() const
{
    return resolvedDeviceName ? displayName + std::string(separator) + *resolvedDeviceName : displayName;
}

SourceStatusPresentation SourceStatusPresentation::of(const SourceAvailability& availability, AudioSourceMode mode)
{
    SourceStatusPresentation status;
    switch (availability.kind) {
    case Kind::available:
        status.text = "可用";
        status.symbolName = "checkmark.circle";
        status.isAvailable = true;
        break;
    case Kind::permissionRequired:
        status.text = mode == AudioSourceMode::microphone ? "需要麥克風權限" : "需要系統音訊權限";
        status.symbolName = "lock.circle";
        status.requiresAttention = true;
        break;
    case Kind::resolving:
        status.text = "正在確認可擷取能力";
        status.symbolName = "clock";
        break;
    case Kind::unavailable:
        status.text = "目前不可用";
        status.symbolName = "exclamationmark.triangle";
        status.requiresAttention = true;
        break;
    case Kind::refreshFailed:
        status.text = availability.failure == core::SafeSourceFailureCategory::audioServerUnavailable
            ? "無法連線到音訊伺服器，開始前會重新確認"
            : "來源清單更新失敗，開始前會重新確認";
        status.symbolName = "arrow.clockwise.circle";
        break;
    }
    return status;
}

const std::array<AudioSourceModeOption, 3>& AudioSourceModeOption::all()
{
    static const std::array<AudioSourceModeOption, 3> options{{
        {AudioSourceMode::allSystemAudio, "所有系統音訊"},
        {AudioSourceMode::application, "指定 App"},
        {AudioSourceMode::microphone, "麥克風"},
    }};
    return options;
}

std::optional<SourceAvailability> AudioSourceSelectionViewModel::permissionAvailability() const
{
    if (!catalogSnapshot_)
        return std::nullopt;
    return selectedMode_ == AudioSourceMode::microphone ? catalogSnapshot_->microphonePermission
                                                        : catalogSnapshot_->applicationPermission;
}

std::vector<SourceCandidateRow> AudioSourceSelectionViewModel::applicationRows() const
{
    std::vector<SourceCandidateRow> rows;
    if (!catalogSnapshot_)
        return rows;
    const auto& snapshot = *catalogSnapshot_;
    const auto duplicates = duplicateNames(snapshot.applications);
    for (const auto& candidate : snapshot.applications) {
        const auto& bundle = candidate.reference.bundleIdentifier;
        auto disambiguation = candidate.disambiguationText;
        if (!disambiguation && duplicates.contains(candidate.displayName))
            disambiguation = bundle;
        rows.push_back(makeRow(
            "application." + bundle, AudioSourceSelection::application(candidate.reference), candidate.displayName,
            std::move(disambiguation), effective(snapshot.applicationPermission, candidate.availability),
            AudioSourceMode::application, draftSelection_, activeSummary_, "audioSource.applicationRow"));
    }
    return rows;
}

std::vector<SourceCandidateRow> AudioSourceSelectionViewModel::microphoneRows() const
{
    std::vector<SourceCandidateRow> rows;
    if (!catalogSnapshot_)
        return rows;
    const auto& snapshot = *catalogSnapshot_;
    const auto& permission = snapshot.microphonePermission;
    const auto& systemDefault = snapshot.systemDefaultMicrophone;
    rows.push_back(makeRow("microphone.systemDefault",
                           AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault()),
                           systemDefault.resolvedDisplayName ? std::string(systemDefaultName) + std::string(separator) +
                                   *systemDefault.resolvedDisplayName
                                                             : std::string(noInputDeviceName),
                           std::nullopt, effective(permission, systemDefault.availability), AudioSourceMode::microphone,
                           draftSelection_, activeSummary_, "audioSource.microphoneRow"));
    const auto duplicates = duplicateNames(snapshot.microphones);
    for (const auto& candidate : snapshot.microphones) {
        const auto* device = std::get_if<MicrophoneSourceReference::Device>(&candidate.reference.value);
        std::optional<std::string> disambiguation;
        if (duplicates.contains(candidate.displayName)) {
            const std::string transport(capture::toString(candidate.transportKind));
            disambiguation = candidate.manufacturer ? *candidate.manufacturer + " · " + transport : transport;
        }
        rows.push_back(makeRow("microphone." + (device ? device->deviceUID : candidate.displayName),
                               AudioSourceSelection::microphone(candidate.reference), candidate.displayName,
                               std::move(disambiguation), effective(permission, candidate.availability),
                               AudioSourceMode::microphone, draftSelection_, activeSummary_,
                               "audioSource.microphoneRow"));
    }
    return rows;
}

std::optional<SourceAvailability> AudioSourceSelectionViewModel::draftAvailability() const
{
    const auto mode = draftSelection_.mode();
    if (mode == AudioSourceMode::allSystemAudio) {
        if (!catalogSnapshot_)
            return std::nullopt;
        return SourceAvailability::available();
    }
    const auto rows = mode == AudioSourceMode::application ? applicationRows() : microphoneRows();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.selection == draftSelection_; });
    if (row == rows.end())
        return std::nullopt;
    return row->availability;
}

SourceStatusPresentation AudioSourceSelectionViewModel::selectionStatus() const
{
    if (const auto permission = permissionAvailability(); permission && !permission->isAvailable())
        return SourceStatusPresentation::of(*permission, selectedMode_);
    if (const auto draft = draftAvailability())
        return SourceStatusPresentation::of(*draft, selectedMode_);
    SourceStatusPresentation status{"請選擇要擷取的來源", "questionmark.circle"};
    // Before the first catalog nothing is known yet; after it, the draft is simply not there.
    status.needsChoice = catalogSnapshot_.has_value();
    return status;
}

std::optional<core::PermissionRecoveryAction> AudioSourceSelectionViewModel::recoveryAction() const
{
    const auto missing = [](const std::optional<SourceAvailability>& availability) {
        return availability && availability->kind == Kind::permissionRequired;
    };
    if (!missing(permissionAvailability()) && !missing(draftAvailability()))
        return std::nullopt;
    return selectedMode_ == AudioSourceMode::microphone
        ? core::PermissionRecoveryAction::openMicrophonePrivacySettings
        : core::PermissionRecoveryAction::openScreenAndSystemAudioPrivacySettings;
}

bool AudioSourceSelectionViewModel::canConfirmPendingSwitch() const
{
    if (!pendingSummary_)
        return false;
    if (activeSummary_ && activeSummary_->selection == pendingSummary_->selection)
        return false;
    const auto permission = permissionAvailability();
    const auto draft = draftAvailability();
    return permission && permission->isAvailable() && draft && draft->isAvailable();
}

std::optional<SourceStatusPresentation> AudioSourceSelectionViewModel::switchStatus() const
{
    using State = capture::SourceSwitchState;
    // What a finished switch says holds for the choice it was about; once the person has moved on
    // to another mode or source, it would speak of that one.
    if (std::holds_alternative<State::Completed>(switchState_.value)) {
        if (!activeSummary_ || pendingSummary_ || draftSelection_ != activeSummary_->selection ||
            selectedMode_ != activeSummary_->selection.mode())
            return std::nullopt;
    } else if (std::holds_alternative<State::PreflightRejected>(switchState_.value)) {
        if (!pendingSummary_ || selectedMode_ != pendingSummary_->selection.mode())
            return std::nullopt;
    }
    const auto shown = capture::banner(switchState_);
    if (!shown)
        return std::nullopt;
    SourceStatusPresentation status{std::string(shown->text), std::string(shown->symbol)};
    std::visit(
        [&](const auto& value) {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, State::Switching> || std::is_same_v<Case, State::RebindingDefault>)
                status.isInProgress = true;
            else if constexpr (std::is_same_v<Case, State::Completed>)
                status.isSuccess = true;
            else if constexpr (std::is_same_v<Case, State::FailedStopped> ||
                               std::is_same_v<Case, State::InterruptedStopped> ||
                               std::is_same_v<Case, State::StoppingInterrupted>)
                status.isStopped = true;
        },
        switchState_.value);
    return status;
}

std::string AudioSourceSelectionViewModel::activeSummaryText() const
{
    return activeSummary_ ? activeSummary_->name() : "尚未開始字幕";
}

std::optional<std::string> AudioSourceSelectionViewModel::pendingSummaryText() const
{
    if (!pendingSummary_)
        return std::nullopt;
    return "待切換來源：" + pendingSummary_->name() + "。目前仍在擷取：" + activeSummaryText();
}

std::string AudioSourceSelectionViewModel::draftSummaryText() const
{
    const auto* snapshot = catalogSnapshot_ ? &*catalogSnapshot_ : nullptr;
    if (const auto* application = std::get_if<capture::ApplicationSourceReference>(&draftSelection_.value)) {
        if (snapshot) {
            for (const auto& candidate : snapshot->applications)
                if (candidate.reference.bundleIdentifier == application->bundleIdentifier)
                    return candidate.displayName;
        }
        return application->displayNameSnapshot.value_or("指定 App");
    }
    if (const auto* microphone = std::get_if<MicrophoneSourceReference>(&draftSelection_.value)) {
        const auto* device = std::get_if<MicrophoneSourceReference::Device>(&microphone->value);
        if (!device) {
            if (!snapshot)
                return std::string(systemDefaultName);
            const auto& resolved = snapshot->systemDefaultMicrophone.resolvedDisplayName;
            return resolved ? std::string(systemDefaultName) + std::string(separator) + *resolved
                            : std::string(noInputDeviceName);
        }
        if (snapshot) {
            for (const auto& candidate : snapshot->microphones) {
                const auto* listed = std::get_if<MicrophoneSourceReference::Device>(&candidate.reference.value);
                if (listed && listed->deviceUID == device->deviceUID)
                    return candidate.displayName;
            }
        }
        return device->displayNameSnapshot.value_or("指定麥克風");
    }
    return "所有系統音訊";
}

std::string AudioSourceSelectionViewModel::summaryText() const
{
    if (activeSummary_)
        return activeSummaryText();
    if (draftSelection_.mode() != selectedMode_)
        return selectedMode_ == AudioSourceMode::application ? "指定 App（尚未選擇）" : "麥克風（尚未選擇）";
    return draftSummaryText();
}

std::string AudioSourceSelectionViewModel::summaryAccessibilityValue() const
{
    std::string value = (activeSummary_ ? "目前擷取：" : "下次擷取：") + summaryText();
    if (pendingSummary_)
        value += "。待切換至：" + pendingSummary_->name();
    return value;
}

std::optional<std::string> AudioSourceSelectionViewModel::emptyListText() const
{
    if (recoveryAction())
        return std::nullopt;
    switch (selectedMode_) {
    case AudioSourceMode::allSystemAudio: return std::nullopt;
    case AudioSourceMode::application:
        if (applicationRows().empty())
            return "目前沒有可擷取的 App。";
        return std::nullopt;
    case AudioSourceMode::microphone: {
        const auto rows = microphoneRows();
        if (std::none_of(rows.begin(), rows.end(), [](const auto& row) { return row.isSelectable; }))
            return "目前沒有可用的輸入裝置。";
        return std::nullopt;
    }
    }
    return std::nullopt;
}

std::optional<SourceStatusPresentation> AudioSourceSelectionViewModel::freshnessStatus() const
{
    if (!catalogSnapshot_)
        return std::nullopt;
    if (isRefreshing_ || catalogSnapshot_->freshness == capture::CatalogFreshness::refreshing)
        return SourceStatusPresentation{"正在更新來源清單…", "arrow.clockwise"};
    if (catalogSnapshot_->freshness == capture::CatalogFreshness::stale)
        return SourceStatusPresentation{"來源清單可能已過期，開始前會重新確認。", "clock.arrow.circlepath"};
    return std::nullopt;
}

bool AudioSourceSelectionViewModel::showsRefreshHint() const
{
    return emptyListText().has_value() || freshnessStatus().has_value();
}

std::optional<std::string> AudioSourceSelectionViewModel::rememberedUnavailableText() const
{
    if (!catalogSnapshot_)
        return std::nullopt;
    const auto& snapshot = *catalogSnapshot_;
    if (const auto* application = std::get_if<capture::ApplicationSourceReference>(&draftSelection_.value)) {
        const bool listed = std::any_of(snapshot.applications.begin(), snapshot.applications.end(), [&](const auto& c) {
            return c.reference.bundleIdentifier == application->bundleIdentifier;
        });
        if (!listed)
            return "上次選擇的 App 目前不在可擷取清單中。它重新出現時會自動回到清單，但不會自動開始。";
        return std::nullopt;
    }
    if (const auto* microphone = std::get_if<MicrophoneSourceReference>(&draftSelection_.value)) {
        const auto* device = std::get_if<MicrophoneSourceReference::Device>(&microphone->value);
        if (!device)
            return std::nullopt;
        const bool listed = std::any_of(snapshot.microphones.begin(), snapshot.microphones.end(), [&](const auto& c) {
            const auto* listedDevice = std::get_if<MicrophoneSourceReference::Device>(&c.reference.value);
            return listedDevice && listedDevice->deviceUID == device->deviceUID;
        });
        if (!listed)
            return "上次選擇的麥克風目前未連接。重新接上時會自動回到清單，但不會自動開始。";
    }
    return std::nullopt;
}

}  // namespace velmora::state
