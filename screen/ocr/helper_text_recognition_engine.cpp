#include "screen/ocr/helper_text_recognition_engine.hpp"

#include "platform/log/log.hpp"
#include "screen/ocr/helper_process.hpp"

namespace velmora::screen {

HelperTextRecognitionEngine::WaitingHelper::WaitingHelper(std::shared_ptr<HelperProcessBox> box,
                                                          std::vector<std::string> languages,
                                                          providers::CancellationHandlerRegistration runCancellation)
    : box(std::move(box)), languages(std::move(languages)), runCancellation(std::move(runCancellation))
{
}

HelperTextRecognitionEngine::WaitingHelper::~WaitingHelper()
{
    if (box)
        box->cancel();
}

bool HelperTextRecognitionEngine::WaitingHelper::isRunning() const
{
    return box && !box->isCancelled() && box->lifecycle() == HelperProcessBox::Lifecycle::running;
}

HelperTextRecognitionEngine::HelperTextRecognitionEngine(runtime::Executor executor,
                                                         std::shared_ptr<runtime::Clock> clock, double deadlineSeconds,
                                                         std::filesystem::path executable)
    : executor_(std::move(executor)), clock_(std::move(clock)), deadlineSeconds_(deadlineSeconds),
      executable_(std::move(executable)), blockingPool_(std::make_shared<runtime::BlockingPool>(2))
{
}

HelperTextRecognitionEngine::~HelperTextRecognitionEngine()
{
    waiting_.take();  // killed and reaped here
}

void HelperTextRecognitionEngine::beginRun(std::shared_ptr<providers::DataPlaneSubmissionLease> runLease,
                                           std::vector<platform::text::LocaleLanguage> languages)
{
    {
        std::lock_guard lock(runMutex_);
        runLease_ = std::move(runLease);
        runLanguages_ = ScreenOCRSubprocess::languageIdentifiers(languages);
    }
    waiting_.take();  // the previous run's, if its end has not killed it yet
    startWaitingHelper();
}

void HelperTextRecognitionEngine::startWaitingHelper()
{
    std::shared_ptr<providers::DataPlaneSubmissionLease> lease;
    std::vector<std::string> languages;
    {
        std::lock_guard lock(runMutex_);
        lease = runLease_;
        languages = runLanguages_;
    }
    if (!lease)
        return;
    const HelperRecognitionRequest limits;  // the limits every call uses
    std::shared_ptr<HelperProcessBox> box;
    try {
        box = HelperProcessBox::make({executable_, languages, limits.helperDelayMilliseconds, limits.maximumInputBytes,
                                      limits.maximumOutputBytes, limits.maximumPixels});
    } catch (const std::exception&) {
        return;  // a round launches its own and reports the fault
    }
    // Registered before the launch, so that a close racing the launch still kills it.
    auto cancellation = lease->addCancellationHandler([box] { box->cancel(); });
    if (!cancellation.accepted())
        return;
    try {
        if (lease->admitAndLaunch(lease->defaultSubmissionID(), [&] { box->launch({}); }) ==
            providers::SubmissionAdmission::refused)
            return;
    } catch (const std::exception& error) {
        log::warning(log::Category::screen, "the next recognition helper could not be started: {}", error.what());
        return;
    }
    // A second one (two rounds' hand-overs racing) is dropped, and so killed.
    waiting_.giveBack(WaitingHelper(std::move(box), std::move(languages), std::move(cancellation)));
}

runtime::Awaitable<std::vector<RecognizedLine>> HelperTextRecognitionEngine::recognize(
    platform::image::Image image, std::vector<platform::text::LocaleLanguage> languages,
    std::shared_ptr<providers::DataPlaneSubmissionLease> submissionLease, double pixelScale)
{
    auto identifiers = ScreenOCRSubprocess::languageIdentifiers(languages);
    bool duringRun = false;
    {
        std::lock_guard lock(runMutex_);
        duringRun = runLease_ != nullptr;
        if (duringRun)
            runLanguages_ = identifiers;  // the next helper follows the rounds' languages
    }
    // Kept for the call: the run's end still kills the helper handed over.
    std::optional<WaitingHelper> warm = waiting_.take();
    if (warm && (warm->languages != identifiers || !warm->isRunning()))
        warm.reset();  // killed; this round launches its own

    HelperRecognitionRequest request;
    request.image = std::move(image);
    request.languages = std::move(languages);
    request.submissionLease = std::move(submissionLease);
    request.pixelScale = pixelScale;
    request.deadlineSeconds = deadlineSeconds_;
    request.executable = executable_;
    request.blockingPool = blockingPool_;
    if (warm)
        request.launched = warm->box;
    if (duringRun)
        request.onHandedOver = [this] { startWaitingHelper(); };
    co_return co_await ScreenOCRSubprocess::recognize(executor_, clock_, std::move(request));
}

}  // namespace velmora::screen
