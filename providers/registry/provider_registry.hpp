// The registry of known providers: their descriptor catalog with the engine factories keyed by
// identifier, and the engine-making operations a session start calls.
#pragma once

#include "providers/descriptors/descriptor_catalog.hpp"
#include "providers/registry/engine_factory.hpp"

#include <vector>

namespace velmora::providers {

// An immutable value once built; copies share the factories' captured state. Where only the
// descriptors and the profile checks are needed, the catalog part is enough.
struct ProviderRegistry : ProviderDescriptorCatalog {
    TranscriptionEngineFactories transcriptionFactories;
    TranslationEngineFactories translationFactories;

    // A registry of the given descriptors (of two with one identifier the first stays) and
    // factories.
    static ProviderRegistry make(const std::vector<ModelProviderDescriptor>& descriptors,
                                 TranscriptionEngineFactories transcriptionFactories = {},
                                 TranslationEngineFactories translationFactories = {});
    // A registry of the built-in descriptors, without factories.
    static ProviderRegistry builtIn();

    // The engine of the context's stage from the factory of its provider. A context of the other
    // stage, or a provider without a factory, fails with serviceUnavailable for this operation's
    // stage; a factory's own failure passes through unchanged. The registry is read when the wait
    // begins, so it must outlive the wait; the factory itself is copied for the call.
    runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>>
    makeTranscriptionEngine(ResolvedProviderContext context) const;
    runtime::Awaitable<std::shared_ptr<core::TranslationEngine>>
    makeTranslationEngine(ResolvedProviderContext context) const;
};

// The registry the application runs with: the descriptors, the built-in factories of each stage,
// and additional factories merged over them (an additional factory replaces a built-in one of the
// same provider).
ProviderRegistry makeProviderRegistry(const std::vector<ModelProviderDescriptor>& descriptors,
                                      TranscriptionEngineFactories builtInTranscriptionFactories,
                                      TranslationEngineFactories builtInTranslationFactories,
                                      const TranscriptionEngineFactories& additionalTranscriptionFactories = {},
                                      const TranslationEngineFactories& additionalTranslationFactories = {});

}  // namespace velmora::providers
