// What the model-settings window computes per refresh of a long list: the frame, every row (both
// built-ins and 60 user profiles with 10 availability records each, prices shown), both
// next-session pickers and the running session. Target: under 5 ms.

#include "platform/files/files.hpp"
#include "runtime/main_thread.hpp"
#include "state/availability_checks/availability_checks.hpp"
#include "state/presentation/model_settings/model_settings_presentation.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <unistd.h>

namespace {

using namespace velmora;
using models::AvailabilityStatus;
using models::ExecutionLocation;
using models::ModelProfile;
using models::ModelStage;

const Date fixtureDate{1000};

models::StageConfiguration stageOf(ModelStage stage, const std::string& model, const char* protocol)
{
    models::StageConfiguration configuration;
    configuration.stage = stage;
    configuration.modelID = model;
    configuration.sourceLanguage = core::LanguageTag{stage == ModelStage::transcription ? "en-US" : "en"};
    if (stage == ModelStage::translation)
        configuration.targetLanguage = core::LanguageTag{"zh-Hant"};
    configuration.protocolVersion = protocol;
    configuration.capabilityFingerprint = fmt::format("fp-{}", model);
    configuration.languageCapability = models::ModelLanguageCapability::universal();
    return configuration;
}

models::CredentialReference credential(unsigned tag)
{
    models::CredentialReference reference;
    reference.credentialID.rawValue.data[14] = static_cast<unsigned char>(tag >> 8);
    reference.credentialID.rawValue.data[15] = static_cast<unsigned char>(tag);
    reference.kind = models::CredentialKind::bearerToken;
    reference.hasCredential = true;
    reference.updatedAt = fixtureDate;
    return reference;
}

// Every other profile is an OpenAI cloud profile with priced models, the rest local services.
ModelProfile userProfile(int index)
{
    ModelProfile profile;
    profile.id = {fmt::format("profile-{:02}", index)};
    profile.revision = 2;
    profile.displayName = fmt::format("設定 {:02}", index);
    profile.createdAt = fixtureDate;
    profile.updatedAt = fixtureDate;
    if (index % 2 == 0) {
        profile.providerID = {"openai.official.v1"};
        profile.executionLocation = ExecutionLocation::cloudService;
        profile.endpointOrigin = *providers::ValidatedProviderOrigin::fromURL("https://api.openai.com");
        profile.stageConfigurations = {
            {ModelStage::transcription,
             stageOf(ModelStage::transcription, "gpt-4o-mini-transcribe", "openai-realtime-v1")},
            {ModelStage::translation, stageOf(ModelStage::translation, "gpt-4o-mini", "openai-responses-v1")}};
        profile.credentialReferences = {{ModelStage::transcription, credential(2 * index)},
                                        {ModelStage::translation, credential(2 * index + 1)}};
    } else {
        profile.providerID = {"velmora.external-compatible.v1"};
        profile.executionLocation = ExecutionLocation::localService;
        profile.endpointOrigin =
            *providers::ValidatedProviderOrigin::fromURL(fmt::format("http://127.0.0.1:{}", 8000 + index));
        profile.stageConfigurations = {
            {ModelStage::transcription, stageOf(ModelStage::transcription, fmt::format("whisper-{}", index), "1.0")},
            {ModelStage::translation, stageOf(ModelStage::translation, fmt::format("nllb-{}", index), "1.0")}};
    }
    return profile;
}

// A completed check of a stage; the later generations of the same stage replace the earlier ones.
models::AvailabilityRecord record(const ModelProfile& profile, ModelStage stage, std::int64_t generation)
{
    const auto& configuration = *profile.stageConfiguration(stage);
    models::AvailabilityRecord record;
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.stage = stage;
    record.generation = generation;
    record.status = AvailabilityStatus::unavailable;
    record.capabilityFingerprint = configuration.capabilityFingerprint;
    record.checkedAt = fixtureDate;
    return record;
}

usage::PricingSnapshot prices()
{
    const auto price = [](usage::PricingMetric metric, const char* amount,
                          usage::PricingUnit unit = usage::PricingUnit::usdPerMillionTokens) {
        return usage::PricingPrice{metric, unit, usage::PricingCondition::standard, *usage::decimalFromText(amount)};
    };
    usage::PricingSnapshot snapshot;
    snapshot.identity.commitSHA = std::string(40, 'a');
    snapshot.version.commitSHA = snapshot.identity.commitSHA;
    snapshot.version.dataDate = Date::now().adding(-3 * 86400);
    snapshot.fetchedAt = Date::now().adding(-3600);
    snapshot.lastSuccessfulRefreshAt = snapshot.fetchedAt;
    snapshot.records = {
        {"gpt-4o-mini",
         {price(usage::PricingMetric::inputTokens, "0.15"), price(usage::PricingMetric::outputTokens, "0.6"),
          price(usage::PricingMetric::cacheReadInputTokens, "0.075")}},
        {"gpt-4o-mini-transcribe",
         {price(usage::PricingMetric::inputAudioTokens, "3", usage::PricingUnit::usdPerMillionAudioTokens),
          price(usage::PricingMetric::outputTokens, "5")}},
    };
    return snapshot;
}

void wholeListPerRefresh(benchmark::State& state)
{
    const auto scratch = files::TemporaryFolder::make("velmora-bench");
    if (!scratch)
        throw std::runtime_error("no scratch folder");
    // This thread plays the main thread, which the store and the state model check for.
    boost::asio::io_context io;
    runtime::MainThread::bind(io.get_executor());
    {
        auto document = models::ModelProfileDocument::fresh(fixtureDate);
        for (int i = 0; i < 60; ++i) {
            document.profiles.push_back(userProfile(i));
            for (int generation = 1; generation <= 5; ++generation)
                for (const auto stage : models::allModelStages)
                    document.availabilityRecords.push_back(record(document.profiles.back(), stage, generation));
        }
        auto defaults = std::make_shared<defaults::UserDefaults>(scratch->path() / "defaults.json");
        if (!defaults::DefaultsEntry(*defaults, models::ModelProfileStore::defaultsKey)
                 .write(defaults::Data{boost::json::serialize(boost::json::value_from(document))}))
            throw std::runtime_error("scratch settings not written");
        models::ModelProfileStore store(*defaults, providers::ProviderDescriptorCatalog::builtIn(),
                                        [] { return core::LanguageDirection::defaultDirection(); });
        store.loadDocument();
        if (!store.document().isReady() || store.document().document()->profiles.size() != 60)
            throw std::runtime_error("the fixture document did not load");
        state.counters["records"] = static_cast<double>(store.document().document()->availabilityRecords.size());

        auto model = state::AppStateModel::make({io.get_executor(), std::make_shared<runtime::SystemClock>(), defaults,
                                                 nullptr, core::LanguageDirection::defaultDirection(), prices()});
        model->setModelProfileLoadStatus(store.loadStatus());
        const auto catalog = providers::ProviderDescriptorCatalog::builtIn();
        const auto checks = state::AvailabilityChecks::make({.model = model, .store = &store});

        std::size_t rows = 0;
        for (auto _ : state) {
            // A refresh reads everything afresh, as the window does.
            const state::DisplaySummaries summaries(*model, &store, catalog);
            state::model_settings::ModelSettingsReads reads;
            reads.model = model.get();
            reads.store = &store;
            reads.summaries = &summaries;
            reads.canRecheck = [&](const models::ModelProfileID& id, ModelStage stage) {
                return checks->canRecheckStage(id, stage);
            };
            benchmark::DoNotOptimize(state::model_settings::modelSettingsFrame(reads));
            const auto profiles = state::model_settings::listedProfiles(reads);
            rows = profiles.size();
            for (const auto& profile : profiles)
                benchmark::DoNotOptimize(state::model_settings::profileRowContent(reads, profile));
            for (const auto stage : models::allModelStages)
                benchmark::DoNotOptimize(state::model_settings::stageSelectionContent(reads, stage));
            benchmark::DoNotOptimize(state::model_settings::runningSessionLines(reads));
        }
        state.counters["rows"] = static_cast<double>(rows);
    }
    runtime::MainThread::unbind();
}
BENCHMARK(wholeListPerRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
