// The curated model identifiers of the two official cloud providers, per stage, in the order in
// which they are offered; the first is the model a new profile stage starts with.
#pragma once

#include "models/language/model_stage.hpp"
#include "providers/identity/provider_id.hpp"

#include <span>
#include <string_view>

namespace velmora::providers {

// Empty for every provider and stage without a list.
std::span<const std::string_view> officialModelSuggestionIDs(const ProviderID& providerID, models::ModelStage stage);

} // namespace velmora::providers
