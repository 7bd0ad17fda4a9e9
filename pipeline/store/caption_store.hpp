// The single in-memory record of what the user sees as subtitles: the caption sessions since
// launch, the segments of the running one and its volatile line. It lives on `main`, is observed
// by the subtitle card and the history window, and applies a write only while the write's session
// (and, for translations, batch) identity still holds. Nothing here is ever written to disk.
#pragma once

#include "capture/selection/audio_source_selection.hpp"
#include "core/session/session.hpp"
#include "core/translation/translation_batch.hpp"
#include "pipeline/store/latency_stats_exporter.hpp"
#include "providers/failure/model_provider_failure.hpp"
#include "runtime/observation.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::pipeline {

using Uuid = boost::uuids::uuid;

// A final result to write into the active session.
struct FinalSegmentWrite {
    std::string sourceText;
    Date spokenAt;
    Date speechEndedAt;
    Date finalizedAt;
    std::optional<core::TranscriptionEventIdentity> transcriptionIdentity;
    std::int64_t sourceEpoch = 0;
    std::int64_t fragmentEpoch = 0;
    std::int64_t finalSequence = 0;
    Uuid sessionID{};
    std::int64_t sessionEpoch = 0;
};

// The translation batch that marks segments waiting.
struct TranslationWaitingWrite {
    Uuid workID{};
    std::int64_t attempt = 1;
    Uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    Uuid assignmentID{};
    std::optional<Uuid> operationID;
};

// The translation batch whose result or failure is written.
struct TranslationResultWrite {
    Uuid operationID{};
    Uuid workID{};
    Uuid sessionID{};
    std::int64_t sessionEpoch = 0;
    Uuid assignmentID{};
};

// What the views read and the writes the pipeline makes for a session's content. Only the
// caption store implements it.
class CaptionStoring {
public:
    virtual ~CaptionStoring() = default;

    virtual const std::vector<core::Session>& sessions() const = 0;
    virtual const std::optional<core::CaptionSegment>& currentVolatile() const = 0;

    virtual void beginSession(Uuid id, const capture::ActiveSourceAssignment& assignment, Date startedAt,
                              std::int64_t sessionEpoch) = 0;
    virtual void beginSession(Uuid id, core::AudioSource source, Date startedAt, std::int64_t sessionEpoch) = 0;
    virtual void discardSession(Uuid id) = 0;
    virtual void updateVolatile(std::string text, Date spokenAt, std::int64_t epoch, Uuid sessionID) = 0;
    virtual void stopActiveSession(Date at) = 0;
    virtual void clearVolatile(Uuid sessionID) = 0;
    virtual std::optional<Uuid> appendFinal(FinalSegmentWrite final) = 0;
    virtual bool markTranslationWaiting(const std::vector<Uuid>& segmentIDs, const TranslationWaitingWrite& batch) = 0;
    virtual bool completeTranslation(const std::vector<core::TranslationOutput>& outputs,
                                     const std::vector<Uuid>& segmentIDs, const TranslationResultWrite& batch) = 0;
    virtual bool failTranslation(const std::vector<Uuid>& segmentIDs, const providers::ModelProviderFailure& failure,
                                 const TranslationResultWrite& batch) = 0;
};

// Every operation runs on `main` and asserts it.
class CaptionStore final : public CaptionStoring {
public:
    enum class Property { currentVolatile, sessions, finalEpoch, contentGeneration, lateResultDiscarded };
    using WallClock = std::function<Date()>;

    explicit CaptionStore(std::unique_ptr<LatencyStatsExporter> latencyExporter = nullptr, WallClock now = &Date::now);

    const std::vector<core::Session>& sessions() const override;
    const std::optional<core::CaptionSegment>& currentVolatile() const override;
    // +1 for every final committed; never reset.
    std::int64_t finalEpoch() const;
    // +1 whenever shown content is invalidated (a session stopped or discarded).
    std::int64_t contentGeneration() const;
    // Final and batch writes refused at the session, epoch or batch-shape check.
    std::int64_t lateResultDiscarded() const;

    std::optional<core::Session> activeSession() const;
    // Always the last position when present.
    std::optional<size_t> activeSessionIndex() const;

    // The caller guarantees that no session is active.
    void beginSession(Uuid id, const capture::ActiveSourceAssignment& assignment, Date startedAt,
                      std::int64_t sessionEpoch) override;
    void beginSession(Uuid id, core::AudioSource source, Date startedAt, std::int64_t sessionEpoch) override;
    // Removes the last session when it has this identifier, active or not.
    void discardSession(Uuid id) override;
    // Stops the active session and empties its segments.
    void stopActiveSession(Date at) override;
    // Ignored unless `epoch` equals finalEpoch() and the active session has this identifier.
    void updateVolatile(std::string text, Date spokenAt, std::int64_t epoch, Uuid sessionID) override;
    void clearVolatile(Uuid sessionID) override;
    // Promotes the volatile line (keeping its identifier and first times) or adds a new segment;
    // the segment's identifier, or none (counted as late) when no session matches.
    std::optional<Uuid> appendFinal(FinalSegmentWrite final) override;

    // Batch writes apply to every named segment or to none. Attempts are 1 or 2.
    bool markTranslationWaiting(const std::vector<Uuid>& segmentIDs, const TranslationWaitingWrite& batch) override;
    // Each text must pass the output guard's text check against its segment's source text.
    bool completeTranslation(const std::vector<core::TranslationOutput>& outputs, const std::vector<Uuid>& segmentIDs,
                             const TranslationResultWrite& batch) override;
    bool failTranslation(const std::vector<Uuid>& segmentIDs, const providers::ModelProviderFailure& failure,
                         const TranslationResultWrite& batch) override;

    // Intervals of the active session with this identifier; otherwise nothing happens.
    void openSourceInterval(Uuid sessionID, core::AudioSource source, std::int64_t sourceEpoch, Date at);
    void beginSourceInterval(Uuid sessionID, Uuid assignmentID, core::SafeSourceKind sourceKind,
                             std::int64_t sourceEpoch, Date at);
    void closeSourceInterval(Uuid sessionID, Date at);

    runtime::ObservationRegistrar<Property>& observation() { return observation_; }

private:
    enum class BatchKind { waiting, complete, fail };

    core::Session* matchingSession(const Uuid& sessionID, std::optional<std::int64_t> sessionEpoch);
    void invalidateContent();
    void setVolatile(std::optional<core::CaptionSegment> segment);
    // The located segments' positions, or none; counts a refusal at the gate.
    std::optional<std::vector<size_t>> openBatch(const std::vector<Uuid>& segmentIDs, const Uuid& sessionID,
                                                 std::int64_t sessionEpoch, bool shapeValid);
    void reject();

    std::optional<core::CaptionSegment> currentVolatile_;
    std::vector<core::Session> sessions_;
    std::unique_ptr<LatencyStatsExporter> latencyExporter_;
    std::int64_t finalEpoch_ = 0;
    std::int64_t contentGeneration_ = 0;
    std::int64_t lateResultDiscarded_ = 0;
    WallClock now_;
    runtime::ObservationRegistrar<Property> observation_;
};

}  // namespace velmora::pipeline
