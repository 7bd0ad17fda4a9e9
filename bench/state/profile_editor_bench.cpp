// One keystroke in the model identifier of a two-stage cloud draft, with everything the editor
// sheet recomputes for it: the draft write, each stage's disclosure and whether its acceptance
// still matches, the price cards, the suggestion status lines, the consent rows and the
// validation messages.
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "state/presentation/model_settings/price_texts.hpp"
#include "state/presentation/profile_editor/profile_editor_model.hpp"
#include "state/presentation/profile_editor/profile_editor_texts.hpp"
#include "state/presentation/settings/usage_prices_texts.hpp"

#include "consent/records/cloud_processing_consent.hpp"
#include "models/drafts/profile_draft.hpp"
#include "usage/pricing/pricing_aliases.hpp"
#include "usage/records/decimal.hpp"

#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace velmora;
using models::ModelStage;
using models::ProfileDraft;
namespace editor = state::editor;

const providers::ProviderID openAI{"openai.official.v1"};

usage::Decimal amount(std::string_view text) { return *usage::decimalFromText(text); }

// A fresh snapshot with prices for both stages' models.
usage::PricingSnapshot snapshot()
{
    const auto origins = usage::PricingOrigins::publicSite();
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    usage::PricingSnapshot s;
    s.identity = {usage::PricingSourceIdentity::liteLLM(origins), sha};
    s.version = {sha, Date{7.5e8}, usage::PricingDateStatus::available,
                 "https://" + origins.web.host + "/BerriAI/litellm/commit/" + sha};
    using usage::PricingCondition;
    using usage::PricingMetric;
    using usage::PricingUnit;
    s.records = {
        {"gpt-4o-mini",
         {{PricingMetric::cacheReadInputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::cacheRead,
           amount("0.075")},
          {PricingMetric::inputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::standard, amount("0.15")},
          {PricingMetric::outputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::standard, amount("0.6")}}},
        {"gpt-4o-mini-transcribe",
         {{PricingMetric::inputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::standard, amount("1.25")},
          {PricingMetric::outputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::standard, amount("5")}}},
    };
    s.generation = 1;
    s.fetchedAt = Date{7.9e8};
    s.lastSuccessfulRefreshAt = Date{7.9e8};
    return s;
}

void keystrokeInCloudModelID(benchmark::State& state)
{
    boost::asio::io_context io;
    const auto catalog = providers::ProviderDescriptorCatalog::builtIn();
    const auto prices = snapshot();

    editor::ProfileEditorServices services;
    services.main = io.get_executor();
    services.providerDescriptor = [&](const providers::ProviderID& id) { return catalog.descriptor(id); };
    services.validationCatalog = [&]() -> const providers::ProviderDescriptorCatalog& { return catalog; };
    services.isCapturing = [] { return false; };
    services.cloudRequestAuthorityReady = [] { return true; };
    services.hasCommitCoordinator = [] { return true; };
    services.cloudProcessingDisclosure = [&](const ProfileDraft& draft, ModelStage stage) {
        return models::cloudProcessingDisclosureOf(draft, stage, catalog.descriptor(draft.providerID), Date::now());
    };
    services.draftPricingSummary = [&](const ProfileDraft& draft, ModelStage stage) {
        return usage::pricingDisplaySummary(models::profileFromDraft(draft, Date::now()), stage, prices, false);
    };

    auto model = editor::ProfileEditorModel::make(services, ProfileDraft::makeNew());
    model->setDisplayName("OpenAI");
    model->selectProvider(openAI);
    model->normalizeDraftOnAppear();
    for (const auto stage : {ModelStage::transcription, ModelStage::translation})
        if (!model->isStageEnabled(stage))
            model->setStageEnabled(stage, true);
    model->setModelID(ModelStage::transcription, "gpt-4o-mini-transcribe");
    model->setModelID(ModelStage::translation, "gpt-4o-mini");
    for (const auto stage : model->enabledStages())
        model->setDisclosureAccepted(stage, true);
    if (model->enabledStages().size() != 2 || !model->disclosure(ModelStage::translation)) {
        state.SkipWithError("the draft is not a two-stage cloud draft");
        return;
    }

    // Typing toward "gpt-4o-mini" and back: each step is one keystroke.
    const std::string typed = "gpt-4o-mini";
    std::size_t length = typed.size();
    bool shrinking = true;
    for (auto _ : state) {
        if (shrinking ? length == 1 : length == typed.size())
            shrinking = !shrinking;
        length += shrinking ? -1 : 1;
        model->setModelID(ModelStage::translation, typed.substr(0, length));

        const auto& draft = model->draft();
        for (const auto stage : model->enabledStages()) {
            const auto disclosure = model->disclosure(stage);
            benchmark::DoNotOptimize(model->isDisclosureAccepted(stage));
            if (disclosure)
                benchmark::DoNotOptimize(editor::disclosureRows(*disclosure));
            benchmark::DoNotOptimize(editor::credentialArea(model->credentialDraft(stage)));
            if (const auto summary = services.draftPricingSummary(draft, stage))
                benchmark::DoNotOptimize(state::model_settings::editorPriceCardLines(
                    *summary, state::settings::abbreviatedDate, state::settings::abbreviatedDateTime));
            benchmark::DoNotOptimize(editor::suggestionStatusLine(draft.providerID, stage, model->modelID(stage)));
        }
        benchmark::DoNotOptimize(model->saveValidationMessages());
    }
}
BENCHMARK(keystrokeInCloudModelID)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
