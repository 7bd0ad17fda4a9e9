// The rules a profile document's profiles and selections must meet: no duplicate or reserved
// identifiers, selections that name profiles able to serve their stage, and stage languages that
// chain.
#pragma once

#include "models/document/stage_selections.hpp"
#include "models/profiles/model_profile.hpp"
#include "models/profiles/model_validation_issue.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"

#include <span>
#include <vector>

namespace velmora::models {

// The issues in the order found; empty when the document passes. Nothing is corrected.
std::vector<ModelValidationIssue> validateProfileDocument(const StageSelections& selections,
                                                          std::span<const ModelProfile> profiles,
                                                          const providers::ProviderDescriptorCatalog& descriptors);

}  // namespace velmora::models
