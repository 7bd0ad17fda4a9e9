#include "core/translation/translation_engine.hpp"

#include "core/transcription/transcription_engine.hpp"
#include "runtime/cancellation.hpp"

namespace velmora::core {

runtime::AsyncThrowingStream<double> TranslationEngine::prepareAssets() { return readyAssetProgress(); }

runtime::Awaitable<TranslationBatchResult>
TranslationEngine::translate(TranslationBatch batch, std::shared_ptr<DataPlaneSubmissionAdmitting> submissionLease)
{
    if (submissionLease && submissionLease->rejectsSubmission(submissionLease->defaultSubmissionID()))
        throw runtime::CancellationError();
    co_return co_await translate(std::move(batch));
}

}  // namespace velmora::core
