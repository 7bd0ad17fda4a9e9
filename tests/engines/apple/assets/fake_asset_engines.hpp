// On-device engines whose asset progress a test drives by hand, one pair per preparation round.
#pragma once

#include "core/transcription/transcription_engine.hpp"
#include "core/translation/translation_engine.hpp"
#include "engines/apple/assets/apple_asset_engines.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace velmora::engines::apple::testing {

// The producing side of one engine's asset-progress stream.
struct AssetProgressControl {
    runtime::AsyncThrowingStream<double>::Continuation progress;
    std::optional<runtime::StreamTermination> termination;
    bool asked = false;

    runtime::AsyncThrowingStream<double> makeStream(const std::shared_ptr<AssetProgressControl>& self)
    {
        auto [stream, continuation] = runtime::AsyncThrowingStream<double>::make();
        progress = continuation;
        asked = true;
        continuation.onTermination([weak = std::weak_ptr(self)](runtime::StreamTermination how) {
            if (auto control = weak.lock())
                control->termination = how;
        });
        return std::move(stream);
    }
    void yield(double value) { progress.yield(value); }
    void finish() { progress.finish(); }
    template <class Error>
    void fail(Error error)
    {
        progress.finish(std::make_exception_ptr(std::move(error)));
    }
};

class ScriptedTranscriptionEngine final : public core::TranscriptionEngine {
public:
    explicit ScriptedTranscriptionEngine(std::shared_ptr<AssetProgressControl> control) : control_(std::move(control))
    {
    }
    runtime::AsyncThrowingStream<double> prepareAssets() override { return control_->makeStream(control_); }
    core::TranscriptionRun startRun(runtime::AsyncStream<core::AudioChunk>, boost::uuids::uuid, std::int64_t,
                                    std::int64_t) override
    {
        ADD_FAILURE() << "asset engines never run";
        return {};
    }

private:
    std::shared_ptr<AssetProgressControl> control_;
};

class ScriptedTranslationEngine final : public core::TranslationEngine {
public:
    using TranslationEngine::translate;
    explicit ScriptedTranslationEngine(std::shared_ptr<AssetProgressControl> control) : control_(std::move(control)) { }
    runtime::AsyncThrowingStream<double> prepareAssets() override { return control_->makeStream(control_); }
    runtime::Awaitable<core::TranslationBatchResult> translate(core::TranslationBatch) override
    {
        ADD_FAILURE() << "asset engines never translate";
        co_return core::TranslationBatchResult{};
    }

private:
    std::shared_ptr<AssetProgressControl> control_;
};

// The engine pairs made so far, newest last.
struct ScriptedEnginePairs {
    struct Pair {
        core::LanguageDirection direction;
        std::shared_ptr<AssetProgressControl> transcription = std::make_shared<AssetProgressControl>();
        std::shared_ptr<AssetProgressControl> translation = std::make_shared<AssetProgressControl>();
    };
    std::vector<Pair> made;

    AppleAssetEngines make(const core::LanguageDirection& direction)
    {
        made.push_back({direction});
        return {std::make_shared<ScriptedTranscriptionEngine>(made.back().transcription),
                std::make_shared<ScriptedTranslationEngine>(made.back().translation)};
    }
};

}  // namespace velmora::engines::apple::testing
