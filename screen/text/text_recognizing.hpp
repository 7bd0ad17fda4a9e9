// The contract of a text recogniser: the lines of one captured frame, in points of the frame.
#pragma once

#include "platform/image/image.hpp"
#include "platform/text/locale_language.hpp"
#include "providers/operation/submission_lease.hpp"
#include "runtime/cancellation.hpp"
#include "screen/text/recognized_text.hpp"

#include <memory>
#include <vector>

namespace velmora::screen {

class TextRecognizing {
public:
    virtual ~TextRecognizing() = default;

    // Recognises `image` (pixelScale pixels per point) in the given languages, in order of
    // preference, once `submissionLease` admits the work; the lines come in the recogniser's
    // order. Throws TextRecognitionError, or CancellationError when the lease or the caller is
    // cancelled.
    virtual runtime::Awaitable<std::vector<RecognizedLine>>
    recognize(platform::image::Image image, std::vector<platform::text::LocaleLanguage> languages,
              std::shared_ptr<providers::DataPlaneSubmissionLease> submissionLease, double pixelScale) = 0;

    // The longest one recognition may take.
    virtual double deadlineSeconds() const = 0;

    // At the start of every run: `runLease` is a lease of the run's gate for the run's whole life
    // and `languages` those of its rounds, so that a recogniser may prepare its next recognition
    // ahead of the frame. Whatever it prepares must end when the lease is cancelled or its gate
    // closes. Nothing for a recogniser that prepares nothing.
    virtual void beginRun(std::shared_ptr<providers::DataPlaneSubmissionLease> runLease,
                          std::vector<platform::text::LocaleLanguage> languages)
    {
        (void)runLease;
        (void)languages;
    }
};

}  // namespace velmora::screen
