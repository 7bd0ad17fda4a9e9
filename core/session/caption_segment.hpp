// One subtitle line of a caption session and the translation state it is in.
#pragma once

#include "core/session/transcription_event.hpp"
#include "platform/json/date.hpp"
#include "providers/failure/model_provider_failure.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velmora::core {

// Whether a segment's source text is still provisional.
enum class SourceLifecycle { volatile_, finalized };

// The overall state of a segment: volatile, then finalized, then translated.
enum class SegmentState { volatile_, finalized, translated };

// The translation state of one segment.
struct TranslationStatus {
    // Queued or in flight; `operationID` once a batch was submitted.
    struct Waiting {
        boost::uuids::uuid workID{};
        std::int64_t attempt = 0;
        std::int64_t sessionEpoch = 0;
        boost::uuids::uuid assignmentID{};
        std::optional<boost::uuids::uuid> operationID;
        friend bool operator==(const Waiting&, const Waiting&) = default;
    };
    struct Completed {
        std::string text;
        boost::uuids::uuid operationID{};
        boost::uuids::uuid workID{};
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct Failed {
        providers::ModelProviderFailure safeFailure;
        boost::uuids::uuid operationID{};
        boost::uuids::uuid workID{};
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Cancelled {
        std::string reason;
        boost::uuids::uuid workID{};
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct NotRequested {
        friend bool operator==(const NotRequested&, const NotRequested&) = default;
    };

    std::variant<Waiting, Completed, Failed, Cancelled, NotRequested> value{NotRequested{}};

    bool isTerminal() const
    {
        return std::holds_alternative<Completed>(value) || std::holds_alternative<Failed>(value) ||
            std::holds_alternative<Cancelled>(value);
    }

    friend bool operator==(const TranslationStatus&, const TranslationStatus&) = default;
};

// One subtitle line; identified by `id`, which is also its segment identifier in translation
// batches. Only the caption store changes segments after they are made.
struct CaptionSegment {
    boost::uuids::uuid id{};
    std::optional<boost::uuids::uuid> sessionID;
    std::int64_t sessionEpoch = 0;
    // Epochs and running number of the final result that fixed the text; 0 while volatile.
    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;
    std::int64_t finalSequence = 0;
    std::optional<TranscriptionEventIdentity> transcriptionIdentity;
    std::string sourceText;
    std::optional<std::string> translatedText;
    // When the speech began: the order of segments in a session.
    Date spokenAt;
    std::optional<Date> speechEndedAt;
    Date firstDisplayedAt;
    std::optional<Date> finalizedAt;
    std::optional<Date> translatedAt;
    SourceLifecycle sourceLifecycle = SourceLifecycle::volatile_;
    TranslationStatus translationStatus;
    SegmentState state = SegmentState::volatile_;

    // A new volatile line with a fresh identifier, shown first at `now`.
    static CaptionSegment makeVolatile(boost::uuids::uuid sessionID, std::int64_t sessionEpoch, std::string text,
                                       Date spokenAt, Date now);
};

}  // namespace velmora::core
