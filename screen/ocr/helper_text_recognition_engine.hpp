// The system's text recogniser: every recognition goes through a fresh helper process (the
// application's own executable), never Tesseract in the application itself. The helpers' pipes are
// served by two threads the recogniser keeps for its life.
#pragma once

#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "screen/text/text_recognizing.hpp"

#include <filesystem>
#include <memory>

namespace velmora::screen {

class HelperTextRecognitionEngine final : public TextRecognizing {
public:
    // `executable` is the helper: by default the running executable itself, through
    // /proc/self/exe, never found by name.
    HelperTextRecognitionEngine(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                double deadlineSeconds = 4.0, std::filesystem::path executable = "/proc/self/exe");

    runtime::Awaitable<std::vector<RecognizedLine>>
    recognize(platform::image::Image image, std::vector<platform::text::LocaleLanguage> languages,
              std::shared_ptr<providers::DataPlaneSubmissionLease> submissionLease, double pixelScale) override;
    double deadlineSeconds() const override { return deadlineSeconds_; }

private:
    runtime::Executor executor_;
    std::shared_ptr<runtime::Clock> clock_;
    double deadlineSeconds_;
    std::filesystem::path executable_;
    std::shared_ptr<runtime::BlockingPool> blockingPool_;
};

}  // namespace velmora::screen
