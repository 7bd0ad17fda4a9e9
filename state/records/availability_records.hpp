// The bookkeeping of availability checks, selections and revalidations: what a check is asked to
// establish, the generations its result must still find, the one running check per profile with
// its waiters, the user's selection intents and revalidation attempts, and the texts the status
// line shows for a check's outcome. Plain values; the application state owns and changes them on
// `main`.
#pragma once

#include "core/language/language_direction.hpp"
#include "models/commit/values/commit_values.hpp"
#include "models/identity/model_profile_id.hpp"
#include "models/language/model_stage.hpp"
#include "models/location/execution_location.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/hash/member_hash.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/one_shot.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::state {

// One stage of one profile: the key of the work generations.
struct AvailabilityWorkTarget {
    models::ModelProfileID profileID;
    models::ModelStage stage = models::ModelStage::transcription;

    auto tie() const { return std::tie(profileID, stage); }
    friend bool operator==(const AvailabilityWorkTarget& a, const AvailabilityWorkTarget& b)
    {
        return a.tie() == b.tie();
    }
};

// What a check of one profile revision found of its service: the direction it does not serve and
// what it serves instead.
struct LearnedDirectionRefusal {
    std::int64_t profileRevision = 0;
    models::DirectionRefusal refusal;

    friend bool operator==(const LearnedDirectionRefusal&, const LearnedDirectionRefusal&) = default;
};

// The work generation a result must still find for its target (0: never bumped).
struct AvailabilityWorkRequirement {
    AvailabilityWorkTarget target;
    std::uint64_t generation = 0;

    auto tie() const { return std::tie(target, generation); }
    friend bool operator==(const AvailabilityWorkRequirement& a, const AvailabilityWorkRequirement& b)
    {
        return a.tie() == b.tie();
    }
};

// The stage-selection generation a result must still find for its stage.
struct AvailabilitySelectionRequirement {
    models::ModelStage stage = models::ModelStage::transcription;
    std::uint64_t generation = 0;

    auto tie() const { return std::tie(stage, generation); }
    friend bool operator==(const AvailabilitySelectionRequirement& a, const AvailabilitySelectionRequirement& b)
    {
        return a.tie() == b.tie();
    }
};

// A re-check of an already checked profile (all of its stages when `stages` is absent), or the
// full check of a local-service profile.
struct AvailabilityCheckKind {
    enum class Case { revalidation, localFullCheck };
    Case kind = Case::revalidation;
    std::optional<std::set<models::ModelStage>> stages;  // revalidation only

    static AvailabilityCheckKind revalidation(std::optional<std::set<models::ModelStage>> stages = std::nullopt)
    {
        return {Case::revalidation, std::move(stages)};
    }
    static AvailabilityCheckKind localFullCheck() { return {Case::localFullCheck, std::nullopt}; }

    auto tie() const { return std::tie(kind, stages); }
    friend bool operator==(const AvailabilityCheckKind& a, const AvailabilityCheckKind& b)
    {
        return a.tie() == b.tie();
    }
};

struct AvailabilityCheckRequest {
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    core::LanguageDirection direction;
    AvailabilityCheckKind kind;
    std::optional<AvailabilitySelectionRequirement> requiredSelection;
    // One per covered stage, transcription first.
    std::vector<AvailabilityWorkRequirement> requiredWork;

    auto tie() const { return std::tie(profileID, profileRevision, direction, kind, requiredSelection, requiredWork); }
    friend bool operator==(const AvailabilityCheckRequest& a, const AvailabilityCheckRequest& b)
    {
        return a.tie() == b.tie();
    }
};

// Whether two requests ask for the same check, so that one's outcome answers the other: profile,
// revision, both direction tags and kind; the requirements take no part.
bool isSameAvailabilityCheck(const AvailabilityCheckRequest& a, const AvailabilityCheckRequest& b);

struct AvailabilityCheckWaitResult {
    enum class Case { shared, retry, cancelled };
    Case kind = Case::retry;
    std::optional<models::LocalAvailabilityCheckOutcome> outcome;  // shared

    static AvailabilityCheckWaitResult shared(models::LocalAvailabilityCheckOutcome outcome)
    {
        return {Case::shared, std::move(outcome)};
    }
    static AvailabilityCheckWaitResult retry() { return {Case::retry, std::nullopt}; }
    static AvailabilityCheckWaitResult cancelled() { return {Case::cancelled, std::nullopt}; }

    friend bool operator==(const AvailabilityCheckWaitResult&, const AvailabilityCheckWaitResult&) = default;
};

struct AvailabilityCheckAdmission {
    enum class Case { start, shared, retry, cancelled };
    Case kind = Case::retry;
    std::optional<platform::Uuid> runID;  // start
    std::optional<models::LocalAvailabilityCheckOutcome> outcome;  // shared

    static AvailabilityCheckAdmission start(platform::Uuid runID) { return {Case::start, runID, std::nullopt}; }
    static AvailabilityCheckAdmission shared(models::LocalAvailabilityCheckOutcome outcome)
    {
        return {Case::shared, std::nullopt, std::move(outcome)};
    }
    static AvailabilityCheckAdmission retry() { return {Case::retry}; }
    static AvailabilityCheckAdmission cancelled() { return {Case::cancelled}; }

    friend bool operator==(const AvailabilityCheckAdmission&, const AvailabilityCheckAdmission&) = default;
};

// A caller suspended until the run it joined ends; its OneShot is completed exactly once.
struct AvailabilityCheckWaiter {
    platform::Uuid id{};
    AvailabilityCheckRequest request;
    runtime::OneShot<AvailabilityCheckWaitResult> continuation;
};

// The one running check of a profile.
struct AvailabilityCheckRun {
    platform::Uuid id{};
    AvailabilityCheckRequest request;
    // In arrival order.
    std::vector<AvailabilityCheckWaiter> waiters;

    // Runs compare by identifier, request and waiter identifiers (a waiter's wait has no value).
    friend bool operator==(const AvailabilityCheckRun& a, const AvailabilityCheckRun& b);
};

// The user's latest explicit choice of a profile for a stage.
struct ModelSelectionIntent {
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    core::LanguageDirection direction;
    std::uint64_t generation = 0;

    auto tie() const { return std::tie(profileID, profileRevision, direction, generation); }
    friend bool operator==(const ModelSelectionIntent& a, const ModelSelectionIntent& b) { return a.tie() == b.tie(); }
};

struct RevalidationAttemptKey {
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    core::LanguageDirection direction;

    auto tie() const { return std::tie(profileID, profileRevision, stage, direction); }
    friend bool operator==(const RevalidationAttemptKey& a, const RevalidationAttemptKey& b)
    {
        return a.tie() == b.tie();
    }
};

enum class RevalidationAttemptState { pending, admitted };

// How a re-check of a profile stage is carried out.
enum class ModelAvailabilityRetryKind {
    cloudRevalidation,
    localRevalidation,
    localFullCheck,
    cloudCoordinatorMissing,
    localInjectedFallback,
};

// The retry kind for a profile stage: none for a built-in or on-device profile.
std::optional<ModelAvailabilityRetryKind> availabilityRetryKind(const models::ModelProfile& profile,
                                                                bool hasCommitCoordinator, bool hasCompletedCheck);

// A re-check made when the user asked, carried out only while it is still current.
struct ModelAvailabilityRetryPlan {
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    core::LanguageDirection direction;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::localService;
    ModelAvailabilityRetryKind retryKind = ModelAvailabilityRetryKind::localFullCheck;
    std::uint64_t statusGeneration = 0;
    std::vector<AvailabilityWorkRequirement> requiredWork;

    auto tie() const
    {
        return std::tie(profileID, profileRevision, stage, direction, executionLocation, retryKind, statusGeneration,
                        requiredWork);
    }
    friend bool operator==(const ModelAvailabilityRetryPlan& a, const ModelAvailabilityRetryPlan& b)
    {
        return a.tie() == b.tie();
    }
};

// The one error of the model-selection operations: there is no profile store.
enum class AppStateModelSelectionError { settingsUnavailable };

class AppStateModelSelectionException : public std::exception {
public:
    explicit AppStateModelSelectionException(AppStateModelSelectionError error) : error_(error) { }
    AppStateModelSelectionError error() const { return error_; }
    const char* what() const noexcept override;

private:
    AppStateModelSelectionError error_;
};

// The result of withdrawing a cloud stage's consent.
enum class ConsentRevocationOutcome { revokedAfterStop, revoked, settingsUnavailable, profileNotFound, failed };

// ---- Status texts ----

inline constexpr std::string_view checkAlreadyRunningText = "此模型已有檢查進行中，完成後會接續處理。";
inline constexpr std::string_view revalidatingText = "正在重新驗證模型可用性…";
inline constexpr std::string_view localCheckingText = "正在檢查地端模型服務可用性…";
inline constexpr std::string_view directionChangedText = "語言方向已變更，模型狀態已依目前方向更新。";
inline constexpr std::string_view editedElsewhereText = "此設定已在其他地方更新，請關閉編輯器後重新開啟再檢查。";
inline constexpr std::string_view cloudCoordinatorMissingText =
    "雲端模型請重新進入編輯流程，完成資料傳輸同意與檢查後即可選用。";
inline constexpr std::string_view selectedAfterRevalidationText = "模型已完成目前語言方向的驗證並選用。";

// "英文 → 繁體中文": the languages' names, as the language settings name them.
std::string directionName(const core::LanguageDirection& direction);
// What a check says of a service that does not serve the direction it was checked for: "服務不提供
// 英文 → 西班牙文，只提供英文 → 繁體中文。", for transcription the languages it hears; up to four offers
// by name, then their count.
std::string directionRefusalText(models::ModelStage stage, const models::DirectionRefusal& refusal);

// The sentence a revalidation ends with.
std::string revalidationOutcomeMessage(const models::LocalAvailabilityCheckOutcome& outcome);
// The sentence a local service's full check ends with.
std::string localCheckOutcomeMessage(const models::LocalAvailabilityCheckOutcome& outcome);
// The refusal of a pick: the stage cannot be given that profile yet.
std::string notSelectableMessage(models::ModelStage stage);

// ---- Credentials ----

// The references of `before` whose credential `after` no longer names, in `before`'s order: the
// identifier alone counts, so a credential that moved stage stays, and two stages sharing a
// dropped one give two entries.
std::vector<models::CredentialReference> droppedCredentialReferences(const models::CredentialReferences& before,
                                                                     const models::CredentialReferences& after);

}  // namespace velmora::state

VELMORA_HASH_BY_TIE(velmora::state::AvailabilityWorkTarget)
VELMORA_HASH_BY_TIE(velmora::state::RevalidationAttemptKey)
