// The contract every translation engine implements: asset progress and batch translation, also
// under a submission lease that must admit the submission first.
#pragma once

#include "core/translation/translation_batch.hpp"
#include "runtime/async_stream.hpp"

#include <boost/uuid/uuid.hpp>

#include <memory>

namespace velmora::core {

// What a translation needs of a data-plane submission lease: admission of a submission by its
// identifier, asked of the root lease. An identifier admitted once is admitted again without a
// new check.
class DataPlaneSubmissionAdmitting {
public:
    virtual ~DataPlaneSubmissionAdmitting() = default;
    virtual boost::uuids::uuid defaultSubmissionID() const = 0;
    // True when the submission is refused: the admission gate is gone or closed, the gate does
    // not know the lease, or the lease's submit check refused it.
    virtual bool rejectsSubmission(const boost::uuids::uuid& submissionID) = 0;
};

// Engines that override one `translate` add `using TranslationEngine::translate;`.
class TranslationEngine {
public:
    virtual ~TranslationEngine() = default;

    // Progress of preparing the engine's assets, 1.0 meaning ready.
    virtual runtime::AsyncThrowingStream<double> prepareAssets();

    // Translates a batch; the result repeats its identity and has one output per item. Fails
    // with a TranslationEngineError, a provider failure or the cancellation error, never with a
    // partial result.
    virtual runtime::Awaitable<TranslationBatchResult> translate(TranslationBatch batch) = 0;

    // The same once `submissionLease` (when given) admits its default submission; a refused
    // submission ends as the cancellation error and nothing is translated.
    virtual runtime::Awaitable<TranslationBatchResult>
    translate(TranslationBatch batch, std::shared_ptr<DataPlaneSubmissionAdmitting> submissionLease);
};

}  // namespace velmora::core
