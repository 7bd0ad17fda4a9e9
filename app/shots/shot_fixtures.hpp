// Fixture values that more than one kind of shot stores.
#pragma once

#include "models/document/availability_record.hpp"
#include "models/profiles/model_profile.hpp"

namespace velmora::shots {

// A finished check of `profile`'s `stage`; an available one carries the route a real check records,
// which the profile store requires before it loads the document.
models::AvailabilityRecord shotAvailabilityRecord(const models::ModelProfile& profile, models::ModelStage stage,
                                                  models::AvailabilityStatus status, Date at);

}  // namespace velmora::shots
