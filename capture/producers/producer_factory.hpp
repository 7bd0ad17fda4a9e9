#pragma once
// The producer factories the composition root hands the capture service: by source kind for the
// simple path, and by resolved capture plan for the two-phase path. Each returns a new, unstarted
// producer and never fails.

#include "capture/contracts/capture_producer.hpp"
#include "capture/source_control/source_control_types.hpp"
#include "platform/audio/shared_pulse_connection.hpp"

#include <memory>

namespace velmora::capture {

// All system audio, or the default microphone.
std::shared_ptr<CaptureProducer> makeDefaultProducer(AudioSource source,
                                                     std::shared_ptr<audio::SharedPulseConnection> connection);

// All system audio; one application by its capture identifiers and process objects; the default
// microphone; or one input device (the resolved one, else the one the selection named).
std::shared_ptr<CaptureProducer> makeSourceProducer(const CaptureRecipe& recipe,
                                                    std::shared_ptr<audio::SharedPulseConnection> connection);

}  // namespace velmora::capture
