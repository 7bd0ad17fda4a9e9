// What more than one kind of shot uses: fixture values it stores, and the folder it keeps them in.
#pragma once

#include "models/document/availability_record.hpp"
#include "models/document/profile_document.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/files/files.hpp"

#include <optional>
#include <string_view>

namespace velmora::shots {

// A new folder in $TMPDIR for the settings or diagnostics of one shot of `kind`, removed with
// everything in it when its owner ends; none, said on standard error, where it cannot be made.
std::optional<files::TemporaryFolder> shotFolder(std::string_view kind);

// Throws ShotInterrupted once interruptShot has been called; each wait for the windows asks.
void throwIfShotInterrupted();

// A finished check of `profile`'s `stage`; an available one carries the route a real check records,
// which the profile store requires before it loads the document.
models::AvailabilityRecord shotAvailabilityRecord(const models::ModelProfile& profile, models::ModelStage stage,
                                                  models::AvailabilityStatus status, Date at);

// The model settings the model-settings shots list: both built-ins, an OpenAI model checked and
// consented for both stages (selected for translation with `selectCloud`), a cloud draft, two
// local services and a profile of a provider this version does not know.
models::ModelProfileDocument shotProfileDocument(bool selectCloud);

}  // namespace velmora::shots
