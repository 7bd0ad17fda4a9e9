#include "providers/registry/provider_registry.hpp"

namespace velmora::providers {

using models::ModelStage;

ProviderRegistry ProviderRegistry::make(const std::vector<ModelProviderDescriptor>& descriptors,
                                        TranscriptionEngineFactories transcriptionFactories,
                                        TranslationEngineFactories translationFactories)
{
    return {ProviderDescriptorCatalog::make(descriptors), std::move(transcriptionFactories),
            std::move(translationFactories)};
}

ProviderRegistry ProviderRegistry::builtIn() { return make(ModelProviderDescriptor::builtIn()); }

ProviderRegistry makeProviderRegistry(const std::vector<ModelProviderDescriptor>& descriptors,
                                      TranscriptionEngineFactories builtInTranscriptionFactories,
                                      TranslationEngineFactories builtInTranslationFactories,
                                      const TranscriptionEngineFactories& additionalTranscriptionFactories,
                                      const TranslationEngineFactories& additionalTranslationFactories)
{
    for (const auto& [providerID, factory] : additionalTranscriptionFactories)
        builtInTranscriptionFactories.insert_or_assign(providerID, factory);
    for (const auto& [providerID, factory] : additionalTranslationFactories)
        builtInTranslationFactories.insert_or_assign(providerID, factory);
    return ProviderRegistry::make(descriptors, std::move(builtInTranscriptionFactories),
                                  std::move(builtInTranslationFactories));
}

runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>>
ProviderRegistry::makeTranscriptionEngine(ResolvedProviderContext context) const
{
    const auto& assignment = context.assignment();
    const auto found = transcriptionFactories.find(assignment.providerID);
    if (assignment.stage != ModelStage::transcription || found == transcriptionFactories.end())
        throw providerFailure(ModelProviderFailureCategory::serviceUnavailable, ModelStage::transcription, context);
    // A copy, so that the factory's own state outlives the wait whatever happens to the map.
    const TranscriptionEngineFactory factory = found->second;
    // Named before the wait: GCC 12 destroys a co_await expression's temporaries twice when the
    // awaited work throws.
    auto making = factory(std::move(context));
    auto engine = co_await std::move(making);
    co_return engine;
}

runtime::Awaitable<std::shared_ptr<core::TranslationEngine>>
ProviderRegistry::makeTranslationEngine(ResolvedProviderContext context) const
{
    const auto& assignment = context.assignment();
    const auto found = translationFactories.find(assignment.providerID);
    if (assignment.stage != ModelStage::translation || found == translationFactories.end())
        throw providerFailure(ModelProviderFailureCategory::serviceUnavailable, ModelStage::translation, context);
    const TranslationEngineFactory factory = found->second;
    auto making = factory(std::move(context));
    auto engine = co_await std::move(making);
    co_return engine;
}

}  // namespace velmora::providers
