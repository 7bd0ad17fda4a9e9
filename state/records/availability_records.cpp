#include "state/records/availability_records.hpp"

#include "core/language/language_keys.hpp"
#include "state/records/keyring_problem.hpp"

#include <algorithm>
#include <unordered_set>

namespace velmora::state {

using models::LocalAvailabilityCheckOutcome;
using Outcome = LocalAvailabilityCheckOutcome::Case;

bool isSameAvailabilityCheck(const AvailabilityCheckRequest& a, const AvailabilityCheckRequest& b)
{
    return a.profileID == b.profileID && a.profileRevision == b.profileRevision &&
        a.direction.source.rawValue == b.direction.source.rawValue &&
        a.direction.target.rawValue == b.direction.target.rawValue && a.kind == b.kind;
}

bool operator==(const AvailabilityCheckRun& a, const AvailabilityCheckRun& b)
{
    return a.id == b.id && a.request == b.request &&
        std::ranges::equal(a.waiters, b.waiters, [](const auto& x, const auto& y) { return x.id == y.id; });
}

std::optional<ModelAvailabilityRetryKind> availabilityRetryKind(const models::ModelProfile& profile,
                                                                bool hasCommitCoordinator, bool hasCompletedCheck)
{
    using models::ExecutionLocation;
    if (profile.isBuiltIn)
        return std::nullopt;
    switch (profile.executionLocation) {
    case ExecutionLocation::appleOnDevice: return std::nullopt;
    case ExecutionLocation::cloudService:
        return hasCommitCoordinator ? ModelAvailabilityRetryKind::cloudRevalidation
                                    : ModelAvailabilityRetryKind::cloudCoordinatorMissing;
    case ExecutionLocation::localService:
        if (!hasCommitCoordinator)
            return ModelAvailabilityRetryKind::localInjectedFallback;
        return hasCompletedCheck ? ModelAvailabilityRetryKind::localRevalidation
                                 : ModelAvailabilityRetryKind::localFullCheck;
    }
    return std::nullopt;
}

const char* AppStateModelSelectionException::what() const noexcept { return "settingsUnavailable"; }

namespace {

std::string stageLabel(const LocalAvailabilityCheckOutcome& outcome)
{
    return std::string(models::stageWord(outcome.stage.value_or(models::ModelStage::transcription)));
}

// The service's address broke the endpoint rules (a local service whose name resolves to a public
// address, say): nothing was sent, and no retry or restart of the service helps, only an edit.
bool refusedAddress(const LocalAvailabilityCheckOutcome& outcome)
{
    return outcome.code == providers::ModelProviderFailureCode::boundaryChanged;
}

std::string addressRefusedMessage(const LocalAvailabilityCheckOutcome& outcome)
{
    return stageLabel(outcome) + "的服務位址不符合安全限制，請修改設定。";
}

}  // namespace

std::string directionName(const core::LanguageDirection& direction)
{
    return core::languageDisplayName(direction.source.rawValue) + " → " +
        core::languageDisplayName(direction.target.rawValue);
}

std::string directionRefusalText(models::ModelStage stage, const models::DirectionRefusal& refusal)
{
    const bool transcription = stage == models::ModelStage::transcription;
    const auto named = [&](const core::LanguageDirection& direction) {
        return transcription ? core::languageDisplayName(direction.source.rawValue) : directionName(direction);
    };
    std::string text = "服務不提供" + named(refusal.checked) + (transcription ? "的語音識別" : "");
    if (refusal.offered.empty())
        return text + "。";
    constexpr std::size_t namedOffers = 4;
    text += "，只提供";
    for (std::size_t i = 0; i < refusal.offered.size() && i < namedOffers; ++i)
        text += (i == 0 ? "" : "、") + named(refusal.offered[i]);
    if (refusal.offered.size() > namedOffers)
        text += "等 " + std::to_string(refusal.offered.size()) + (transcription ? " 種語言" : " 個方向");
    return text + "。";
}

namespace {

// What to do about a refused direction: choose one the service serves.
std::string refusalAdvice(const LocalAvailabilityCheckOutcome& outcome, std::string_view then)
{
    const bool transcription = outcome.stage == models::ModelStage::transcription;
    return std::string(transcription ? "請改用服務提供的語言" : "請改用服務提供的語言方向") + std::string(then);
}

}  // namespace

std::string revalidationOutcomeMessage(const LocalAvailabilityCheckOutcome& outcome)
{
    switch (outcome.kind) {
    case Outcome::committed: return "模型已完成目前語言方向的驗證，可以開始。";
    case Outcome::unavailable:
        if (refusedAddress(outcome))
            return addressRefusedMessage(outcome);
        if (outcome.refusal)
            return "模型" + stageLabel(outcome) + "在目前語言方向的驗證未通過：" +
                directionRefusalText(*outcome.stage, *outcome.refusal) + refusalAdvice(outcome, "，或改選其他模型。");
        return "模型" + stageLabel(outcome) + "在目前語言方向的驗證未通過，請確認服務與設定後重試。";
    case Outcome::rejected:
        switch (outcome.keyring.value_or(platform::keychain::KeychainFailureCause::other)) {
        case platform::keychain::KeychainFailureCause::doesNotOpen: return std::string(keyDoesNotOpenText);
        case platform::keychain::KeychainFailureCause::lockedOrUnresponsive:
            return "系統金鑰圈已鎖定或沒有回應，無法讀取此模型的 API 金鑰。請解鎖金鑰圈後再重新驗證。";
        case platform::keychain::KeychainFailureCause::unavailable:
            return "找不到系統金鑰圈（Secret Service），無法讀取此模型的 API 金鑰。"
                   "請安裝並啟動金鑰圈服務（例如 GNOME Keyring 或 KWallet）後再重新驗證。";
        case platform::keychain::KeychainFailureCause::notMade:
        case platform::keychain::KeychainFailureCause::keyringBeingMade:
        case platform::keychain::KeychainFailureCause::other: break;
        }
        return "此模型目前無法補驗，請重新進入編輯流程完成同意與檢查。";
    case Outcome::commitFailed: return "設定可能已同時被修改，補驗結果未套用，請重試。";
    case Outcome::cancelled: return "已取消模型補驗，設定未變更。";
    }
    return {};
}

std::string localCheckOutcomeMessage(const LocalAvailabilityCheckOutcome& outcome)
{
    switch (outcome.kind) {
    case Outcome::committed: return "地端模型檢查完成，已可選用。";
    case Outcome::unavailable:
        if (refusedAddress(outcome))
            return addressRefusedMessage(outcome);
        if (outcome.refusal)
            return "地端模型" + stageLabel(outcome) + "檢查未通過：" +
                directionRefusalText(*outcome.stage, *outcome.refusal) + refusalAdvice(outcome, "後重新檢查。");
        return "地端模型" + stageLabel(outcome) + "檢查未通過，請確認服務已啟動且設定正確後重試。";
    case Outcome::rejected: return "此模型設定目前無法檢查，請先確認設定完整。";
    case Outcome::commitFailed: return "設定可能已同時被修改，檢查結果未套用，請重試。";
    case Outcome::cancelled: return "已取消地端模型檢查，設定未變更。";
    }
    return {};
}

std::string notSelectableMessage(models::ModelStage stage)
{
    return "此" + std::string(models::stageWord(stage)) + "模型尚不可選用。請先完成可用性檢查或恢復本機預設。";
}

std::vector<models::CredentialReference> droppedCredentialReferences(const models::CredentialReferences& before,
                                                                     const models::CredentialReferences& after)
{
    std::vector<models::CredentialReference> dropped;
    for (const auto& [stage, reference] : before) {
        const bool kept = std::ranges::any_of(
            after, [&](const auto& entry) { return entry.second.credentialID == reference.credentialID; });
        if (!kept)
            dropped.push_back(reference);
    }
    return dropped;
}

}  // namespace velmora::state
