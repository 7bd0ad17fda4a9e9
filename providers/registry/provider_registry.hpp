// The registry of known providers, keyed by identifier, with the profile checks every stored or
// edited profile passes.
#pragma once

#include "models/profiles/model_profile.hpp"
#include "models/profiles/model_validation_issue.hpp"
#include "providers/registry/provider_descriptor.hpp"

#include <unordered_map>
#include <vector>

namespace velmora::providers {

struct ProviderRegistry {
    std::unordered_map<ProviderID, ModelProviderDescriptor> descriptorsByID;

    // A registry of the given descriptors; of two with one identifier the first stays.
    static ProviderRegistry make(const std::vector<ModelProviderDescriptor>& descriptors);
    // A registry of the built-in descriptors.
    static ProviderRegistry builtIn();

    const ModelProviderDescriptor* descriptor(const ProviderID& providerID) const;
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

} // namespace velmora::providers
