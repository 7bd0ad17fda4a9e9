// The registry of known providers: their descriptors and engine factories keyed by identifier,
// the engine-making operations a session start calls, and the profile checks every stored or
// edited profile passes.
#pragma once

#include "models/profiles/model_profile.hpp"
#include "models/profiles/model_validation_issue.hpp"
#include "providers/registry/engine_factory.hpp"
#include "providers/registry/provider_descriptor.hpp"

#include <unordered_map>
#include <vector>

namespace velmora::providers {

// An immutable value once built; copies share the factories' captured state.
struct ProviderRegistry {
    std::unordered_map<ProviderID, ModelProviderDescriptor> descriptorsByID;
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
    runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>> makeTranscriptionEngine(ResolvedProviderContext context) const;
    runtime::Awaitable<std::shared_ptr<core::TranslationEngine>> makeTranslationEngine(ResolvedProviderContext context) const;

    const ModelProviderDescriptor* descriptor(const ProviderID& providerID) const;
    // Known, with the stage listed in supportedStages and a protocol family for it.
    bool supports(const ProviderID& providerID, models::ModelStage stage) const;

    // The issues of a profile as a whole, then its provider issues for transcription and for
    // translation (so profile-wide provider findings appear once per stage). Empty when valid.
    std::vector<models::ModelValidationIssue> validate(const models::ModelProfile& profile) const;
    // The provider issues of one stage, each carrying the stage. With requireStageConfiguration a
    // stage the profile does not configure is an issue too.
    std::vector<models::ModelValidationIssue> providerValidationIssues(const models::ModelProfile& profile,
                                                                       models::ModelStage stage,
                                                                       bool requireStageConfiguration) const;
};

// The registry the application runs with: the descriptors, the built-in factories of each stage,
// and additional factories merged over them (an additional factory replaces a built-in one of the
// same provider).
ProviderRegistry makeProviderRegistry(const std::vector<ModelProviderDescriptor>& descriptors,
                                      TranscriptionEngineFactories builtInTranscriptionFactories,
                                      TranslationEngineFactories builtInTranslationFactories,
                                      const TranscriptionEngineFactories& additionalTranscriptionFactories = {},
                                      const TranslationEngineFactories& additionalTranslationFactories = {});

} // namespace velmora::providers
