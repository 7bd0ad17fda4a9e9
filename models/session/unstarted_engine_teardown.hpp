// For engines that acquire something while they are made, before their first run (a connection
// opened by a start preflight): the way to give it back when the engine will never run.
#pragma once

#include "core/transcription/transcription_engine.hpp"
#include "core/translation/translation_engine.hpp"
#include "runtime/cancellation.hpp"

#include <memory>

namespace velmora::models {

class UnstartedEngineTeardown {
public:
    virtual ~UnstartedEngineTeardown() = default;
    // Releases what the engine holds for its first run; with nothing held, does nothing. Never
    // fails; a second call finds nothing left.
    virtual runtime::Awaitable<void> teardownUnstarted() = 0;
};

// Awaits the engine's teardownUnstarted() when it implements UnstartedEngineTeardown; otherwise,
// and for no engine, nothing.
runtime::Awaitable<void> teardownIfUnstarted(std::shared_ptr<core::TranscriptionEngine> engine);
runtime::Awaitable<void> teardownIfUnstarted(std::shared_ptr<core::TranslationEngine> engine);

}  // namespace velmora::models
