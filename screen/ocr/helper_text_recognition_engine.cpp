#include "screen/ocr/helper_text_recognition_engine.hpp"

#include "screen/ocr/helper_process.hpp"

namespace velmora::screen {

HelperTextRecognitionEngine::HelperTextRecognitionEngine(runtime::Executor executor,
                                                         std::shared_ptr<runtime::Clock> clock, double deadlineSeconds,
                                                         std::filesystem::path executable)
    : executor_(std::move(executor)), clock_(std::move(clock)), deadlineSeconds_(deadlineSeconds),
      executable_(std::move(executable)), blockingPool_(std::make_shared<runtime::BlockingPool>(2))
{
}

runtime::Awaitable<std::vector<RecognizedLine>> HelperTextRecognitionEngine::recognize(
    platform::image::Image image, std::vector<platform::text::LocaleLanguage> languages,
    std::shared_ptr<providers::DataPlaneSubmissionLease> submissionLease, double pixelScale)
{
    HelperRecognitionRequest request;
    request.image = std::move(image);
    request.languages = std::move(languages);
    request.submissionLease = std::move(submissionLease);
    request.pixelScale = pixelScale;
    request.deadlineSeconds = deadlineSeconds_;
    request.executable = executable_;
    request.blockingPool = blockingPool_;
    co_return co_await ScreenOCRSubprocess::recognize(executor_, clock_, std::move(request));
}

}  // namespace velmora::screen
