// The descriptors of the known providers keyed by identifier, and the profile checks every stored
// or edited profile passes against them. The profile store keeps one; the provider registry is
// this catalog with the engine factories added.
#pragma once

#include "models/profiles/model_profile.hpp"
#include "models/profiles/model_validation_issue.hpp"
#include "providers/descriptors/provider_descriptor.hpp"

#include <unordered_map>
#include <vector>

namespace velmora::providers {

// An immutable value once built.
struct ProviderDescriptorCatalog {
    std::unordered_map<ProviderID, ModelProviderDescriptor> descriptorsByID;

    // A catalog of the given descriptors; of two with one identifier the first stays.
    static ProviderDescriptorCatalog make(const std::vector<ModelProviderDescriptor>& descriptors);
    // The built-in descriptors.
    static ProviderDescriptorCatalog builtIn();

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

}  // namespace velmora::providers
