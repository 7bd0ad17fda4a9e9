#include "state/presentation/model_settings/model_settings_presentation.hpp"

#include "core/language/language_keys.hpp"
#include "state/records/failure_texts.hpp"
#include "state/records/provider_failure_presentation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::state::model_settings {

namespace {

using models::ModelStage;

constexpr std::array<ModelStage, 2> stageOrder{ModelStage::transcription, ModelStage::translation};

// The stages a profile configures, transcription first.
std::vector<ModelStage> listedStages(const models::ModelProfile& profile)
{
    std::vector<ModelStage> stages;
    for (const auto& [stage, configuration] : profile.stageConfigurations)
        stages.push_back(stage);
    std::sort(stages.begin(), stages.end(),
              [](ModelStage a, ModelStage b) { return models::toString(a) < models::toString(b); });
    return stages;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

const models::ModelProfileDocument* readyDocument(const ModelSettingsReads& reads)
{
    return reads.store ? reads.store->document().document() : nullptr;
}

bool isStageSelectable(const ModelSettingsReads& reads, const models::ModelProfile& profile, ModelStage stage)
{
    const auto* document = readyDocument(reads);
    return document && reads.store->isSelectable(profile.id, stage, *document);
}

// The stored copy of a listed profile; none once it was deleted (or for the built-ins, which are
// never stored but the store still serves).
std::optional<models::ModelProfile> storedProfile(const ModelSettingsReads& reads, const models::ModelProfileID& id)
{
    return reads.store ? reads.store->profile(id) : std::nullopt;
}

std::optional<std::pair<bool, std::string>> incompatibility(const ModelSettingsReads& reads,
                                                            const models::ModelProfileID& id)
{
    return reads.store ? reads.store->incompatibilityMessage(id) : std::nullopt;
}

Date nowOf(const ModelSettingsReads& reads) { return reads.now ? reads.now() : Date::now(); }

// What a stage lacks only for the current direction: the directions it passed in elsewhere.
std::vector<core::LanguageDirection> checkedElsewhere(const ModelSettingsReads& reads,
                                                      const models::ModelProfile& profile, ModelStage stage)
{
    if (!reads.store || !reads.model)
        return {};
    return directionsCheckedElsewhere(*reads.store, profile, stage, reads.model->languageDirection(), nowOf(reads));
}

// What the last check of the stage found of its service for the current direction.
const models::DirectionRefusal* currentRefusal(const ModelSettingsReads& reads, const models::ModelProfile& profile,
                                               ModelStage stage)
{
    if (!reads.model)
        return nullptr;
    const auto* refusal = reads.model->directionRefusal(profile.id, profile.revision, stage);
    return refusal && models::directionsMatch(refusal->checked, reads.model->languageDirection()) ? refusal : nullptr;
}

std::optional<ProfileBadge> badge(const ModelSettingsReads& reads, const models::ModelProfile& profile,
                                  const std::optional<std::pair<bool, std::string>>& incompatible)
{
    if (profile.isBuiltIn)
        return ProfileBadge{"本機內建", "lock.fill", false};
    if (incompatible && incompatible->first)
        return ProfileBadge{"需修復", "exclamationmark.triangle", true};
    if (profile.executionLocation != models::ExecutionLocation::cloudService)
        return std::nullopt;
    const auto stages = listedStages(profile);
    const bool allSelectable = !stages.empty() &&
        std::all_of(stages.begin(), stages.end(), [&](ModelStage s) { return isStageSelectable(reads, profile, s); });
    if (allSelectable)
        return ProfileBadge{"雲端（可用）", "checkmark.seal", false};
    // Set up in full, checked for another direction: no draft.
    const bool otherDirection = !stages.empty() && std::all_of(stages.begin(), stages.end(), [&](ModelStage s) {
        return isStageSelectable(reads, profile, s) || !checkedElsewhere(reads, profile, s).empty();
    });
    if (otherDirection)
        return ProfileBadge{"雲端（其他語言方向）", "checkmark.seal", true};
    return ProfileBadge{"雲端草稿", "lock.fill", true};
}

std::string_view statusWord(models::AvailabilityStatus status)
{
    using S = models::AvailabilityStatus;
    switch (status) {
    case S::unchecked: return "尚未檢查";
    case S::checking: return "檢查中";
    case S::available: return "可用";
    case S::unavailable: return "不可用";
    case S::timedOut: return "檢查逾時";
    case S::stale: break;
    }
    return "需重新檢查";
}

models::AvailabilityStatus storedStatus(const ModelSettingsReads& reads,
                                        const std::optional<models::ModelProfile>& stored, ModelStage stage)
{
    if (!reads.store || !stored)
        return models::AvailabilityStatus::unchecked;
    return reads.store->availabilityStatus(*stored, stage);
}

bool builtInLacksDirection(const ModelSettingsReads& reads, const models::ModelProfile& profile)
{
    if (!profile.isBuiltInOnDevice() || !reads.model || !reads.model->languageCatalogSnapshot())
        return false;
    return std::ranges::any_of(listedStages(profile), [&](ModelStage stage) {
        return !onDeviceServes(*reads.model->languageCatalogSnapshot(), stage, reads.model->languageDirection());
    });
}

std::string availabilityText(const ModelSettingsReads& reads, const models::ModelProfile& profile,
                             const std::optional<models::ModelProfile>& stored)
{
    if (profile.isBuiltIn) {
        // A built-in that has nothing for the current direction says so rather than "built in".
        if (builtInLacksDirection(reads, profile))
            return "可用性：本機內建，不提供目前的語言方向";
        return "可用性：本機內建";
    }
    std::vector<std::string> parts;
    for (const auto stage : listedStages(profile)) {
        const bool cloud = profile.executionLocation == models::ExecutionLocation::cloudService;
        const auto status = storedStatus(reads, stored, stage);
        std::string word;
        if (cloud && isStageSelectable(reads, profile, stage))
            word = "已完成（可用）";
        else if (const auto elsewhere = checkedElsewhere(reads, profile, stage);
                 !elsewhere.empty() && (cloud || status == models::AvailabilityStatus::unchecked))
            word = checkedElsewhereText(elsewhere);
        else
            word = cloud ? "待完成設定" : statusWord(status);
        parts.push_back(fmt::format("{}：{}", stageName(stage), word));
    }
    return "可用性：" + joined(parts, "、");
}

// A built-in runs whatever direction is current, so its languages are that direction's, as its
// model line is; another profile shows what it declares, "不限語言" for a model of any language.
std::string stageLine(const models::ModelProfile& profile, const core::LanguageDirection* direction,
                      const core::LanguageCatalogSnapshot* catalog)
{
    std::vector<std::string> parts;
    for (const auto stage : listedStages(profile)) {
        std::string part(stageName(stage));
        if (direction && stageLanguages(profile, stage) == StageLanguages::builtIn && catalog &&
            !onDeviceServes(*catalog, stage, *direction))
            part += "：" + builtInModelText(stage, *direction, *catalog);
        else if (direction && stageLanguages(profile, stage) == StageLanguages::builtIn)
            part += "：" + directionLanguages(stage, *direction, "→");
        else if (const auto capability = models::effectiveLanguageCapability(profile, stage))
            part += "：" + capability->displaySummary();
        parts.push_back(std::move(part));
    }
    return joined(parts, "、");
}

std::vector<providers::ProfileSelectionAdvisory>
selectionAdvisories(const ModelSettingsReads& reads, const models::ModelProfile& profile,
                    const std::optional<models::ModelProfile>& stored,
                    const std::optional<std::pair<bool, std::string>>& incompatible)
{
    std::vector<providers::ProfileSelectionAdvisory> advisories;
    if (profile.isBuiltIn)
        return advisories;
    const Date now = nowOf(reads);
    for (const auto stage : listedStages(profile)) {
        const auto status = storedStatus(reads, stored, stage);
        const bool consent = reads.store && reads.store->hasValidCloudConsent(profile.id, stage, now);
        auto advisory =
            providers::ProfileSelectionAdvisory::evaluate(profile, stage, incompatible.has_value(), status, consent);
        // The incompatibility message of the row already says it.
        if (!advisory || advisory->reason == providers::ProfileSelectionBlockReason::incompatibleProfile)
            continue;
        // A check that is all the stage lacks says what the service serves, or where it passed.
        if (advisory->reason == providers::ProfileSelectionBlockReason::availabilityNotConfirmed) {
            const auto word = std::string(stageName(stage));
            const auto recheck = profile.executionLocation == models::ExecutionLocation::cloudService
                ? "重新驗證" + word
                : "檢查" + word;
            if (const auto* refusal = currentRefusal(reads, profile, stage)) {
                advisory->title =
                    stage == ModelStage::translation ? "服務不提供目前的語言方向" : "服務不提供目前的語言";
                advisory->guidance = directionRefusalText(stage, *refusal);
            } else if (const auto elsewhere = checkedElsewhere(reads, profile, stage); !elsewhere.empty()) {
                advisory->title = checkedElsewhereText(elsewhere);
                advisory->guidance = "「" + word + "」尚未通過目前的" +
                    directionName(reads.model->languageDirection()) + "。請改用已通過的語言方向，或按此模型的「" +
                    recheck + "」檢查目前方向。";
            }
        }
        advisories.push_back(std::move(*advisory));
    }
    return advisories;
}

// A key that cannot be opened on this login outweighs what the card says of the model's checks:
// the model cannot start until the key is entered again in 編輯.
void describeUnopenableKey(ProfileRowContent& row, platform::keychain::KeychainFailureCause cause)
{
    const bool doesNotOpen = cause == platform::keychain::KeychainFailureCause::doesNotOpen;
    row.badge = ProfileBadge{std::string(keyUnreadableStatusWord(cause)), "exclamationmark.triangle", true};
    row.availability = doesNotOpen ? "可用性：API 金鑰無法在這個登入帳號開啟" : "可用性：目前無法讀取 API 金鑰";
    const std::string text = keyUnreadableBeforeStartText(cause);
    row.incompatibility = row.incompatibility ? *row.incompatibility + "\n" + text : text;
}

}  // namespace

const std::vector<AppStateProperty>& modelSettingsProperties()
{
    static const std::vector<AppStateProperty> properties = [] {
        std::vector<AppStateProperty> all{
            AppStateProperty::modelSelectionRevision, AppStateProperty::isCapturing,
            AppStateProperty::activeProviderFailure,  AppStateProperty::activeProviderFailurePresentation,
            AppStateProperty::modelProfileLoadStatus, AppStateProperty::pricingSnapshot,
            AppStateProperty::pricingIsRefreshing,    AppStateProperty::activeModelSnapshot,
            AppStateProperty::unopenableKeys,         AppStateProperty::directionRefusals,
            AppStateProperty::languageDirection,      AppStateProperty::languageCatalogSnapshot};
        for (const auto* reads : {&DisplaySummaries::modelSelectionReads(), &DisplaySummaries::activeStageReads(),
                                  &DisplaySummaries::selectionDiffersReads(), &DisplaySummaries::pricingReads()})
            for (const auto property : *reads)
                if (std::find(all.begin(), all.end(), property) == all.end())
                    all.push_back(property);
        return all;
    }();
    return properties;
}

const std::vector<std::string_view>& modelSettingsSymbolNames()
{
    static const std::vector<std::string_view> names{"plus",
                                                     "lock.fill",
                                                     "checkmark.seal",
                                                     "exclamationmark.triangle",
                                                     "exclamationmark.circle",
                                                     "arrow.down.app",
                                                     "clock.arrow.circlepath",
                                                     freshPriceSymbol,
                                                     stalePriceSymbol};
    return names;
}

ModelSettingsFrame modelSettingsFrame(const ModelSettingsReads& reads)
{
    const auto& model = *reads.model;
    ModelSettingsFrame frame;
    frame.showsFailure = model.activeProviderFailure().has_value();
    frame.showsSelectionDiffers = reads.summaries && reads.summaries->selectionDiffersFromActiveSession();
    frame.showsRunningSession = model.isCapturing();
    for (std::size_t i = 0; i < stageOrder.size(); ++i)
        frame.stageHeaders[i] = std::string(stageName(stageOrder[i])) + (model.isCapturing() ? "（下次工作階段）" : "");
    using L = models::ModelProfileLoadStatus;
    switch (model.modelProfileLoadStatus()) {
    case L::valid:
    case L::missing: frame.body = ModelSettingsBody::stagesAndProfiles; break;
    case L::notLoaded: frame.body = ModelSettingsBody::notLoaded; break;
    case L::corrupt: frame.body = ModelSettingsBody::corrupt; break;
    case L::unsupportedNewer: frame.body = ModelSettingsBody::unsupportedNewer; break;
    }
    const bool listsRecovery =
        frame.body == ModelSettingsBody::corrupt || frame.body == ModelSettingsBody::unsupportedNewer;
    if (listsRecovery && reads.store && !reads.store->recoveryMetadata().profiles.empty()) {
        const auto& metadata = reads.store->recoveryMetadata();
        frame.recovery.message = metadata.userMessage;
        for (const auto& profile : metadata.profiles)
            frame.recovery.rows.emplace_back(profile.id,
                                             profile.displayName + " · " +
                                                 (profile.providerID ? profile.providerID->rawValue : "未知供應者"));
    }
    return frame;
}

std::vector<models::ModelProfile> listedProfiles(const ModelSettingsReads& reads)
{
    if (!reads.store)
        return {};
    // The store sorts every profile by name, built-ins among them; the window lists the two
    // built-ins first (transcription, then translation), then the user's profiles in the store's
    // order.
    auto all = reads.store->allProfiles();
    std::vector<models::ModelProfile> listed;
    listed.reserve(all.size());
    for (std::string_view id : {models::builtInSpeechAnalyzerID, models::builtInTranslationSessionID})
        for (const auto& profile : all)
            if (profile.isBuiltIn && profile.id.rawValue == id)
                listed.push_back(profile);
    for (auto& profile : all)
        if (!(profile.isBuiltIn &&
              (profile.id.rawValue == models::builtInSpeechAnalyzerID ||
               profile.id.rawValue == models::builtInTranslationSessionID)))
            listed.push_back(std::move(profile));
    return listed;
}

std::optional<models::ModelProfile> listedProfile(const ModelSettingsReads& reads, const models::ModelProfileID& id)
{
    for (auto& profile : listedProfiles(reads))
        if (profile.id == id)
            return std::move(profile);
    return std::nullopt;
}

// The directions the row's model serves that it offers: what its service said it serves instead of
// the current direction, else where it passed, and only those a session here can caption; from the
// current source first, each once.
std::vector<DirectionChoice> directionChoices(const ModelSettingsReads& reads, const models::ModelProfile& profile)
{
    std::vector<DirectionChoice> choices;
    if (profile.isBuiltIn || !reads.model)
        return choices;
    const auto& current = reads.model->languageDirection();
    const auto sourceKey = core::languageIdentityKey(current.source.rawValue);
    for (const auto stage : listedStages(profile)) {
        if (isStageSelectable(reads, profile, stage))
            continue;
        std::vector<std::pair<core::LanguageDirection, std::string>> offered;
        if (const auto* refusal = currentRefusal(reads, profile, stage)) {
            for (auto direction : refusal->offered) {
                // Speech recognition serves sources: the target stays the current one.
                if (stage == ModelStage::transcription)
                    direction.target = current.target;
                if (core::languageIdentityKey(direction.source.rawValue) ==
                    core::languageIdentityKey(direction.target.rawValue))
                    continue;
                offered.emplace_back(direction,
                                     stage == ModelStage::transcription
                                         ? core::languageDisplayName(direction.source.rawValue)
                                         : directionName(direction));
            }
        } else {
            for (const auto& direction : checkedElsewhere(reads, profile, stage))
                offered.emplace_back(direction, directionName(direction));
        }
        for (auto& [direction, name] : offered) {
            const auto same = std::find_if(choices.begin(), choices.end(), [&](const DirectionChoice& choice) {
                return models::directionsMatch(choice.direction, direction);
            });
            if (same != choices.end())
                same->stages.push_back(stage);
            else
                choices.push_back({{stage}, direction, "改用" + name});
        }
    }
    // Only a direction every stage of a session can serve here is offered: the model serves its
    // own stages, the other must be served by the device or another saved model.
    std::erase_if(choices, [&](const DirectionChoice& choice) {
        return !directionCanCaption(*reads.model, reads.store, choice.direction, choice.stages);
    });
    std::stable_partition(choices.begin(), choices.end(), [&](const DirectionChoice& choice) {
        return core::languageIdentityKey(choice.direction.source.rawValue) == sourceKey;
    });
    if (choices.size() > 3)
        choices.resize(3);
    return choices;
}

ProfileRowContent profileRowContent(const ModelSettingsReads& reads, const models::ModelProfile& profile)
{
    const auto stored = storedProfile(reads, profile.id);
    const auto incompatible = incompatibility(reads, profile.id);
    ProfileRowContent row;
    row.id = profile.id;
    row.title = profile.displayName;
    row.badge = badge(reads, profile, incompatible);
    if (reads.store)
        row.providerSummary = reads.store->routeSummary(profile.id);
    // A built-in shows what runs here rather than its stored provider identifier.
    // One that has nothing for the current direction names its engine; its languages line says
    // what it lacks.
    if (row.providerSummary && profile.isBuiltInOnDevice() && reads.model && !profile.stageConfigurations.empty()) {
        const auto stage = profile.stageConfigurations.begin()->first;
        row.providerSummary =
            (builtInLacksDirection(reads, profile)
                 ? std::string(stage == ModelStage::transcription ? "PocketSphinx 語音辨識" : "Apertium 翻譯")
                 : builtInModelText(stage, reads.model->languageDirection())) +
            " · 本機內建";
    }
    const auto direction = reads.model ? std::optional(reads.model->languageDirection()) : std::nullopt;
    const auto& catalog = reads.model ? reads.model->languageCatalogSnapshot() : std::nullopt;
    row.stageLine = stageLine(profile, direction ? &*direction : nullptr, catalog ? &*catalog : nullptr);
    row.availability = availabilityText(reads, profile, stored);
    if (profile.executionLocation == models::ExecutionLocation::cloudService && reads.summaries)
        for (const auto stage : listedStages(profile))
            if (const auto pricing = reads.summaries->pricingDisplaySummary(profile, stage))
                row.prices.push_back(pricingListLines(*pricing));
    if (incompatible)
        row.incompatibility = incompatible->second;
    row.advisories = selectionAdvisories(reads, profile, stored, incompatible);
    if (const auto cause = reads.model && !profile.isBuiltIn ? reads.model->keyUnreadableCause(profile) : std::nullopt)
        describeUnopenableKey(row, *cause);
    if (!incompatible)
        row.directionChoices = directionChoices(reads, profile);
    row.hasActions = !profile.isBuiltIn;
    if (row.hasActions)
        for (const auto stage : listedStages(profile))
            if (reads.canRecheck && reads.canRecheck(profile.id, stage))
                row.rechecks.push_back(
                    {stage,
                     fmt::format("{}{}",
                                 profile.executionLocation == models::ExecutionLocation::cloudService ? "重新驗證"
                                                                                                      : "檢查",
                                 stageName(stage))});
    return row;
}

SelectionSummaryLines selectionSummaryLines(const ModelSelectionSummary& summary)
{
    SelectionSummaryLines lines;
    lines.title = summary.displayName;
    lines.lines = {
        fmt::format("供應者：{} · 模型：{}", summary.providerDisplayName, summary.modelID),
        fmt::format("用途：{} · {}", stageName(summary.stage), summary.locationSummary),
        fmt::format("處理邊界：{}", summary.boundarySummary),
        fmt::format("語言：{} · 狀態：{}", summary.languageSummary, summary.statusSummary),
    };
    lines.warnings = summary.compatibilityMessages;
    return lines;
}

StageSelectionContent stageSelectionContent(const ModelSettingsReads& reads, ModelStage stage)
{
    StageSelectionContent content;
    content.stage = stage;
    const auto selected = reads.summaries ? reads.summaries->selectedModelSummary(stage) : std::nullopt;
    if (!selected)
        return content;
    content.available = true;
    content.pickerLabel = reads.model->isCapturing() ? "下次工作階段選擇" : "目前選擇";
    // The list is read once: each option looks its profile up in it.
    const auto profiles = listedProfiles(reads);
    const auto pricingOf = [&](const models::ModelProfileID& id) -> std::optional<usage::ModelPricingDisplaySummary> {
        const auto found =
            std::find_if(profiles.begin(), profiles.end(), [&](const auto& profile) { return profile.id == id; });
        if (found == profiles.end())
            return std::nullopt;
        return reads.summaries->pricingDisplaySummary(*found, stage);
    };
    for (const auto& summary : reads.summaries->modelSelectionSummaries(stage))
        content.options.push_back({summary.profileID, selectionOptionText(summary, pricingOf(summary.profileID)),
                                   summary.isSelectable || summary.needsDirectionRevalidation,
                                   summary.displayName + " — " + summary.modelID});
    content.selectedID = selected->profileID;
    content.summary = selectionSummaryLines(*selected);
    // A chosen model whose key does not open on this login says where to mend it.
    const auto chosen = std::find_if(profiles.begin(), profiles.end(),
                                     [&](const auto& profile) { return profile.id == selected->profileID; });
    if (const auto cause =
            chosen != profiles.end() && !chosen->isBuiltIn ? reads.model->keyUnreadableCause(*chosen) : std::nullopt)
        content.summary.warnings.push_back(keyUnreadableBeforeStartText(*cause));
    if (const auto pricing = pricingOf(selected->profileID))
        content.prices = pricingListLines(*pricing);
    content.isReadOnly = selected->isAppleDefault;
    const auto& catalog = reads.model->languageCatalogSnapshot();
    content.offersRestore = !content.isReadOnly &&
        defaultServesDirection(stage, reads.model->languageDirection(), catalog ? &*catalog : nullptr);
    return content;
}

std::string restoreStageFailureText(ModelStage stage)
{
    return fmt::format("無法恢復{}的本機預設。", stageName(stage));
}

RunningStageLines runningStageLines(const std::optional<ActiveModelStageSummary>& summary, ModelStage stage)
{
    RunningStageLines lines;
    lines.stage = stage;
    if (!summary) {
        lines.unavailable = fmt::format("{}的執行中模型資訊未能確認。", stageName(stage));
        return lines;
    }
    lines.lines = std::vector<std::string>{
        std::string(stageName(stage)),
        fmt::format("設定：{}（revision {}）", summary->profileDisplayName, summary->profileRevision),
        fmt::format("供應者：{} · 模型：{}", summary->providerDisplayName, summary->modelID),
        fmt::format("實際處理邊界：{}", summary->boundarySummary),
    };
    return lines;
}

std::array<RunningStageLines, 2> runningSessionLines(const ModelSettingsReads& reads)
{
    std::array<RunningStageLines, 2> lines;
    for (std::size_t i = 0; i < stageOrder.size(); ++i)
        lines[i] = runningStageLines(
            reads.summaries ? reads.summaries->activeStageSummary(stageOrder[i]) : std::nullopt, stageOrder[i]);
    return lines;
}

}  // namespace velmora::state::model_settings
