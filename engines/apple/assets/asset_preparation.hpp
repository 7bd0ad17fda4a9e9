// Makes sure the on-device speech and translation assets of the current language direction are
// installed before captioning starts, and tells every window how far that has come: one state per
// stage, one overall state, a fixed reason with a user text for each failure. Each prepare() starts
// a new round and makes every older round stale. Also runs, once per process, the removal of
// stored credentials that no profile references. Main thread only.
#pragma once

#include "consent/credentials/credential_store_error.hpp"
#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "core/language/language_direction.hpp"
#include "engines/apple/assets/apple_asset_engines.hpp"
#include "engines/apple/assets/asset_states.hpp"
#include "runtime/observation.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::engines::apple {

class AssetPreparation : public std::enable_shared_from_this<AssetPreparation> {
public:
    // The observable properties; observers hear only real changes, except the stage updates of a
    // round, which always notify.
    enum class Property {
        state,
        stageStates,
        preparedDirection,
        prepareTask,
        credentialCleanupFailure,
        credentialCleanupDidComplete,
        didStartCredentialCleanup,
        cleanupTask,
        round,
    };
    using EngineMaker = std::function<AppleAssetEngines(const core::LanguageDirection&)>;

    // Starts nothing. `credentialStore` may be null (no clean-up); `referencedCredentialIDs` says
    // which credentials saved profiles use, or nothing while the saved document is untrusted; the
    // store reads it again, on its own thread, at the moment it deletes.
    static std::shared_ptr<AssetPreparation> make(core::LanguageDirection direction, EngineMaker makeEngines,
                                                  std::shared_ptr<consent::OrphanCredentialCleaning> credentialStore,
                                                  consent::ReferencedCredentialsReader referencedCredentialIDs);

    AssetPreparation(const AssetPreparation&) = delete;
    AssetPreparation& operator=(const AssetPreparation&) = delete;

    // Starts a new round for the direction: both stages back to not ready at 0, a fresh engine pair,
    // each stage following its engine's asset progress. Failures become failed states, never errors.
    // The first call also starts the credential clean-up.
    void prepare(const core::LanguageDirection& direction);

    const ModelAssetState& state() const { return state_; }
    const AppleAssetStates& stageStates() const { return stageStates_; }
    const core::LanguageDirection& preparedDirection() const { return preparedDirection_; }
    const std::optional<runtime::Task<void>>& prepareTask() const { return prepareTask_; }
    const std::optional<consent::CredentialStoreError>& credentialCleanupFailure() const
    {
        return credentialCleanupFailure_;
    }
    bool credentialCleanupDidComplete() const { return credentialCleanupDidComplete_; }
    bool didStartCredentialCleanup() const { return didStartCredentialCleanup_; }
    const std::optional<runtime::Task<void>>& cleanupTask() const { return cleanupTask_; }
    std::int64_t round() const { return round_; }

    runtime::ObservationRegistrar<Property>& observation() { return observation_; }

private:
    enum class Stage { transcription, translation };

    AssetPreparation(core::LanguageDirection direction, EngineMaker makeEngines,
                     std::shared_ptr<consent::OrphanCredentialCleaning> credentialStore,
                     consent::ReferencedCredentialsReader referencedCredentialIDs);

    static runtime::Awaitable<void> runRound(std::weak_ptr<AssetPreparation> weak, AppleAssetEngines engines,
                                             std::int64_t round);
    template <class Engine>
    static runtime::Awaitable<void> runStage(std::weak_ptr<AssetPreparation> weak, Stage stage,
                                             std::shared_ptr<Engine> engine, std::int64_t round);
    static runtime::Awaitable<void> runCleanup(std::weak_ptr<AssetPreparation> weak,
                                               std::shared_ptr<consent::OrphanCredentialCleaning> store,
                                               consent::ReferencedCredentialsReader keeping);

    void applyProgress(Stage stage, double progress, std::int64_t round);
    void markReady(Stage stage, std::int64_t round);
    void markFailed(Stage stage, AssetFailureReason reason, const std::string& errorCode, std::int64_t round);
    void refreshOverallState(std::int64_t round);
    void startCredentialCleanupIfNeeded();
    ModelAssetState& stageState(Stage stage);

    // Change-only setters.
    void setState(ModelAssetState state);
    void setStageStates(AppleAssetStates states);
    void setCleanupFinished(std::optional<consent::CredentialStoreError> failure);
    template <class T>
    void assign(T& field, T value, Property property);

    ModelAssetState state_ = ModelAssetState::notReady(0.0);
    AppleAssetStates stageStates_;
    const EngineMaker makeEngines_;
    core::LanguageDirection preparedDirection_;
    const std::shared_ptr<consent::OrphanCredentialCleaning> credentialStore_;
    const consent::ReferencedCredentialsReader referencedCredentialIDs_;
    std::optional<runtime::Task<void>> prepareTask_;
    std::optional<consent::CredentialStoreError> credentialCleanupFailure_;
    bool credentialCleanupDidComplete_ = false;
    bool didStartCredentialCleanup_ = false;
    std::optional<runtime::Task<void>> cleanupTask_;
    std::int64_t round_ = 0;
    runtime::ObservationRegistrar<Property> observation_;
};

}  // namespace velmora::engines::apple
