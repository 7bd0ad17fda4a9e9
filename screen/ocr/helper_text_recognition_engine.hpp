// The system's text recogniser: every recognition goes through a fresh helper process (the
// application's own executable), never Tesseract in the application itself. The helpers' pipes are
// served by two threads the recogniser keeps for its life.
//
// A helper loads its engine before it reads its image, so during a run the recogniser keeps the
// next one started and waiting: a round then pays for the recognition alone. Each helper still
// recognises one frame and exits. The waiting helper is launched under the run's lease (not a
// round's, as a cold one is) and receives screen content only under the round's lease; it is
// killed whenever the run ends (its gate closes or its lease is cancelled), when a round asks for
// other languages, and with the recogniser.
#pragma once

#include "core/wait/exclusive_resource_slot.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/executors.hpp"
#include "screen/text/text_recognizing.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::screen {

class HelperProcessBox;

class HelperTextRecognitionEngine final : public TextRecognizing {
public:
    // `executable` is the helper: by default the running executable itself, through
    // /proc/self/exe, never found by name.
    HelperTextRecognitionEngine(runtime::Executor executor, std::shared_ptr<runtime::Clock> clock,
                                double deadlineSeconds = 4.0, std::filesystem::path executable = "/proc/self/exe");
    ~HelperTextRecognitionEngine() override;

    runtime::Awaitable<std::vector<RecognizedLine>>
    recognize(platform::image::Image image, std::vector<platform::text::LocaleLanguage> languages,
              std::shared_ptr<providers::DataPlaneSubmissionLease> submissionLease, double pixelScale) override;
    double deadlineSeconds() const override { return deadlineSeconds_; }

    // Replaces the waiting helper with one for the new run.
    void beginRun(std::shared_ptr<providers::DataPlaneSubmissionLease> runLease,
                  std::vector<platform::text::LocaleLanguage> languages) override;

private:
    // A started helper with what it was started for; letting go of it kills the helper.
    struct WaitingHelper {
        std::shared_ptr<HelperProcessBox> box;
        std::vector<std::string> languages;
        providers::CancellationHandlerRegistration runCancellation;

        WaitingHelper(std::shared_ptr<HelperProcessBox> box, std::vector<std::string> languages,
                      providers::CancellationHandlerRegistration runCancellation);
        WaitingHelper(WaitingHelper&&) noexcept = default;
        ~WaitingHelper();
        bool isRunning() const;
    };

    // Starts the next helper under the run's lease, unless the run has ended; the slot keeps one.
    void startWaitingHelper();

    runtime::Executor executor_;
    std::shared_ptr<runtime::Clock> clock_;
    double deadlineSeconds_;
    std::filesystem::path executable_;
    std::shared_ptr<runtime::BlockingPool> blockingPool_;

    std::mutex runMutex_;
    std::shared_ptr<providers::DataPlaneSubmissionLease> runLease_;  // guarded by runMutex_
    std::vector<std::string> runLanguages_;  // the latest round's; guarded by runMutex_
    core::ExclusiveResourceSlot<WaitingHelper> waiting_;
};

}  // namespace velmora::screen
