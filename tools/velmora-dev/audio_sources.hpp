// What the audio commands of velmora-dev share: the sound-server connection and one catalog refresh
// under a source-control gate that stays awake (the tool has no power events to follow).
#pragma once

#include "capture/catalog/catalog_values.hpp"
#include "platform/audio/shared_pulse_connection.hpp"

#include <memory>
#include <optional>

namespace velmora::dev {

// One refresh of the catalog with the system's providers; nothing when it did not finish in time.
std::optional<capture::SourceCatalogSnapshot>
refreshSourceCatalog(std::shared_ptr<audio::SharedPulseConnection> connection);

}  // namespace velmora::dev
