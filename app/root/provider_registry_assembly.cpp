#include "app/root/provider_registry_assembly.hpp"

#include "providers/external/streaming/streaming_factory.hpp"
#include "providers/external/translation/translation_factory.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/ollama/ollama_factory.hpp"
#include "providers/openai/factories/openai_transcription_factories.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"

namespace velmora::app {

namespace {

template <class Table>
void mergeInto(Table& table, const Table& more)
{
    for (const auto& [id, factory] : more)
        table.insert_or_assign(id, factory);
}

}  // namespace

providers::TranscriptionEngineFactories builtInTranscriptionFactories(const BuiltInFactoryInputs& inputs)
{
    auto table = engines::apple::appleTranscriptionFactories(inputs.apple);
    mergeInto(table, providers::openai::openAITranscriptionFactories(inputs.environment));
    if (inputs.externalTransport)
        mergeInto(table,
                  providers::external::externalTranscriptionFactories(inputs.externalTransport, inputs.environment));
    return table;
}

providers::TranslationEngineFactories builtInTranslationFactories(const BuiltInFactoryInputs& inputs)
{
    auto table = engines::apple::appleTranslationFactories(inputs.apple);
    mergeInto(table, providers::openai::openAITranslationFactories(inputs.environment));
    mergeInto(table, providers::gemini::geminiTranslationFactories(inputs.environment));
    mergeInto(table, providers::ollama::ollamaTranslationFactories(inputs.environment));
    if (inputs.externalTransport)
        mergeInto(table,
                  providers::external::externalTranslationFactories(inputs.externalTransport, inputs.environment));
    return table;
}

providers::ProviderRegistry
assembleProviderRegistry(const std::vector<providers::ModelProviderDescriptor>& descriptors,
                         const BuiltInFactoryInputs& inputs,
                         const providers::TranscriptionEngineFactories& additionalTranscription,
                         const providers::TranslationEngineFactories& additionalTranslation)
{
    return providers::makeProviderRegistry(descriptors, builtInTranscriptionFactories(inputs),
                                           builtInTranslationFactories(inputs), additionalTranscription,
                                           additionalTranslation);
}

}  // namespace velmora::app
