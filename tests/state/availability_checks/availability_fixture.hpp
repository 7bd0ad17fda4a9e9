// The real application state over the capture fakes, a real profile store in temporary defaults
// (whose writes a test can make fail) whose direction follows the state's, the real consent
// coordinator (whose start-up cleanup a test can hold), optionally the language controller, and a
// scripted commit coordinator that records every call, runs a hook when a check is awaited and can
// hold checks until the test answers them.
#pragma once

#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lan/lan_http_consent_store.hpp"
#include "models/profile_fixtures.hpp"
#include "models/store/model_profile_store.hpp"
#include "models/store/store_fixture.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "runtime/one_shot.hpp"
#include "state/app_state/app_state.hpp"
#include "state/capture/capture_fixture.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::state::testing {

using models::LocalAvailabilityCheckOutcome;
using models::ModelStage;

struct ScriptedCommitCoordinator final : ProfileCommitCoordinating {
    struct Call {
        std::string operation;
        models::ModelProfileID profileID;
        std::optional<std::set<ModelStage>> stages;
        StageInterest isStageCurrent;
    };

    models::ModelProfileStore* profiles = nullptr;
    consent::CloudConsentLifecycleCoordinator* consent = nullptr;
    std::vector<Call> calls;
    // Runs when a check is awaited, before it answers (an edit, a pick, a direction change...).
    std::function<void(const Call&)> atAwait;
    // Held checks wait here until the test completes them.
    bool hold = false;
    std::vector<runtime::OneShot<LocalAvailabilityCheckOutcome>> held;
    std::function<LocalAvailabilityCheckOutcome(const Call&)> answer = [](const Call&) {
        return LocalAvailabilityCheckOutcome::rejected();
    };
    std::vector<std::vector<models::CredentialReference>> released;
    std::vector<models::CloudStageCommitRequests> cloudCommits;
    models::CloudProfileCommitOutcome cloudOutcome = models::CloudProfileCommitOutcome::commitFailed();

    runtime::Awaitable<LocalAvailabilityCheckOutcome> check(Call call)
    {
        calls.push_back(call);
        if (atAwait)
            atAwait(call);
        if (hold) {
            runtime::OneShot<LocalAvailabilityCheckOutcome> answered;
            held.push_back(answered);
            auto waiting = answered.wait();
            co_return co_await std::move(waiting);
        }
        co_return answer(call);
    }

    runtime::Awaitable<models::CloudProfileCommitOutcome>
    commitCloudProfile(models::ProfileDraft, models::CloudStageCommitRequests requests, platform::Uuid) override
    {
        cloudCommits.push_back(std::move(requests));
        co_return cloudOutcome;
    }
    runtime::Awaitable<LocalAvailabilityCheckOutcome> checkLocalServiceAndCommit(models::ModelProfileID profileID,
                                                                                 StageInterest interest) override
    {
        return check({"checkLocalServiceAndCommit", std::move(profileID), std::nullopt, std::move(interest)});
    }
    runtime::Awaitable<LocalAvailabilityCheckOutcome> recheckLocalProfile(models::ModelProfile profile,
                                                                          std::optional<std::set<ModelStage>> stages,
                                                                          StageInterest interest) override
    {
        return check({"recheckLocalProfile", profile.id, std::move(stages), std::move(interest)});
    }
    runtime::Awaitable<LocalAvailabilityCheckOutcome> recheckCloudProfile(models::ModelProfile profile,
                                                                          std::optional<std::set<ModelStage>> stages,
                                                                          StageInterest interest) override
    {
        return check({"recheckCloudProfile", profile.id, std::move(stages), std::move(interest)});
    }
    runtime::Awaitable<void> releaseCredentials(std::vector<models::CredentialReference> references) override
    {
        released.push_back(std::move(references));
        co_return;
    }
    std::optional<models::CloudProcessingDisclosure> cloudProcessingDisclosure(const models::ProfileDraft&,
                                                                               ModelStage) const override
    {
        return std::nullopt;
    }
    models::ModelProfileStore& store() const override { return *profiles; }
    consent::CloudConsentLifecycleCoordinator& consentCoordinator() const override { return *consent; }
};

// Deletes nothing; while `hold` is set it waits until the test releases it.
struct NoCleanup final : consent::OrphanCredentialCleaning {
    bool hold = false;
    runtime::OneShot<void> released;
    runtime::Awaitable<void> deleteOrphanedCredentials(consent::CredentialKeepSetReader) override
    {
        if (hold)
            co_await released.wait();
    }
};

class AvailabilityFixture : public CaptureFixture {
protected:
    static constexpr const char* localID = "local.one";
    static constexpr const char* cloudID = "cloud.one";

    // Every texted direction starts at en → es.
    core::LanguageDirection initialDirection{{"en"}, {"es"}};

    // A document with the local and cloud profiles, both selected for both stages as asked, each
    // stage checked for `checkedFor` (nothing when absent).
    models::ModelProfileDocument document(std::optional<core::LanguageDirection> checkedFor,
                                          const char* transcription = localID, const char* translation = localID)
    {
        auto doc = models::ModelProfileDocument::fresh(Date{1});
        doc.profiles = {local, cloud};
        doc.stageSelections.transcriptionProfileID = {transcription};
        doc.stageSelections.translationProfileID = {translation};
        if (checkedFor)
            for (const auto& profile : doc.profiles)
                for (const auto stage : models::allModelStages)
                    doc.availabilityRecords.push_back(models::testing::checkedRecord(
                        profile, stage, models::AvailabilityStatus::available, checkedFor));
        return doc;
    }

    struct Options {
        bool coordinator = true;
        // The language controller over its own defaults file, wired by the state.
        bool language = false;
        // The consent coordinator's start-up cleanup waits until `cleanup->released` completes.
        bool holdCleanup = false;
    };

    // Ends every held check and lets the state go while its store still exists.
    void drain()
    {
        if (cleanup && cleanup->hold) {
            cleanup->hold = false;
            cleanup->released.complete();
        }
        coordinator->hold = false;
        for (auto& held : coordinator->held)
            held.complete(LocalAvailabilityCheckOutcome::cancelled());
        settle();
        state.reset();
        settle();
        *coordinator = {};
    }

    void TearDown() override { drain(); }

    void buildState(const models::ModelProfileDocument& doc) { buildState(doc, Options{}); }

    void buildState(const models::ModelProfileDocument& doc, Options options)
    {
        drain();
        consent.reset();
        ASSERT_TRUE(defaults::DefaultsEntry(defaults, models::ModelProfileStore::defaultsKey)
                        .write(defaults::Data{models::testing::documentBytes(doc)}));
        store = std::make_unique<models::ModelProfileStore>(
            defaults, providers::ProviderDescriptorCatalog::builtIn(),
            [this] { return state ? state->model().languageDirection() : initialDirection; },
            [this](const models::ModelProfileDocument& saved) { box.update(saved); }, [] { return Date{500}; });
        store->loadDocument();
        ASSERT_TRUE(store->document().isReady());
        box.update(store->document());
        cleanup = std::make_shared<NoCleanup>();
        cleanup->hold = options.holdCleanup;
        consent = std::make_shared<consent::CloudConsentLifecycleCoordinator>(
            *store, cleanup, providers::ProviderDescriptorCatalog::builtIn(), box.reader());
        coordinator->profiles = store.get();
        coordinator->consent = consent.get();

        AppState::Services services;
        services.model = {main.executor(), clock, nullptr, overlay, initialDirection};
        services.capture.pipeline = pipeline;
        services.capture.authority = authority;
        services.capture.gate = gate;
        services.capture.screenTranslation = screen;
        services.capture.stageSelection = stages;
        services.assetPreparationFailed = [] { return false; };
        services.profileStore = store.get();
        services.consentCoordinator = consent;
        services.commitUsesSameConsentCoordinator = true;
        if (options.coordinator)
            services.commitCoordinator = coordinator;
        services.lanConsentStore = std::make_shared<consent::LANHTTPConsentStore>(defaults);
        if (options.language)
            services.language =
                LanguageController::Dependencies{.defaults = languageDefaults, .profileStore = store.get()};
        services.modelAvailabilityRetry = [this](const models::ModelProfile& profile, ModelStage stage) {
            injectedRetries.emplace_back(profile.id.rawValue, stage);
        };
        state = AppState::make(std::move(services));
        gate->model = state->modelPointer();
        settle();
    }

    AvailabilityChecks& checks() { return state->availabilityChecks(); }
    AppStateModel& stateModel() { return state->model(); }

    AvailabilityCheckRequest revalidation(const char* id, std::optional<std::set<ModelStage>> stages)
    {
        const auto profile = *store->profile({id});
        return {profile.id,
                profile.revision,
                stateModel().languageDirection(),
                AvailabilityCheckKind::revalidation(stages),
                std::nullopt,
                checks().availabilityWorkRequirements(profile.id, stages)};
    }

    // Starts a revalidation in a task of its own.
    runtime::Task<std::optional<LocalAvailabilityCheckOutcome>> startRevalidation(AvailabilityCheckRequest request,
                                                                                  std::uint64_t statusGeneration)
    {
        auto weak = state->availabilityChecksPointer();
        return runtime::Task<std::optional<LocalAvailabilityCheckOutcome>>::spawn(
            main.executor(), [weak, request, statusGeneration]() {
                return weak->revalidateModelAvailability(request, statusGeneration, std::nullopt);
            });
    }

    template <class T>
    T result(const runtime::Task<T>& task)
    {
        return main.run(task.value());
    }

    std::optional<std::string> status() { return stateModel().statusMessage(); }

    models::ModelProfile local = models::fixtures::localProfile(localID);
    models::ModelProfile cloud = models::fixtures::cloudProfile(cloudID);
    TempDir dir;
    bool failWrites = false;
    defaults::UserDefaults defaults{
        dir.path() / "defaults.json",
        defaults::UserDefaults::Options{.writer = [this](const std::filesystem::path& path, std::string_view bytes)
                                            -> std::expected<void, std::error_code> {
            if (failWrites)
                return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
            return files::writeFileAtomically(path, bytes, 0600);
        }}};
    std::shared_ptr<defaults::UserDefaults> languageDefaults =
        std::make_shared<defaults::UserDefaults>(dir.path() / "language.json");
    consent::ReferencedCredentialsBox box;
    std::unique_ptr<models::ModelProfileStore> store;
    std::shared_ptr<NoCleanup> cleanup;
    std::shared_ptr<consent::CloudConsentLifecycleCoordinator> consent;
    std::shared_ptr<ScriptedCommitCoordinator> coordinator = std::make_shared<ScriptedCommitCoordinator>();
    std::vector<std::pair<std::string, ModelStage>> injectedRetries;
    std::shared_ptr<AppState> state;
};

}  // namespace velmora::state::testing
