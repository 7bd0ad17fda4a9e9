#include "pipeline/store/caption_store.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/wire/output_guard.hpp"
#include "runtime/main_thread.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace velmora::pipeline {

namespace {

core::SafeSourceKind sourceKind(const capture::CaptureRecipe& recipe)
{
    using Recipe = capture::CaptureRecipe;
    if (std::holds_alternative<Recipe::AllSystemAudio>(recipe.value))
        return core::SafeSourceKind::systemAudio;
    if (std::holds_alternative<Recipe::Application>(recipe.value))
        return core::SafeSourceKind::applicationAudio;
    const auto& microphone = std::get<Recipe::Microphone>(recipe.value);
    return std::holds_alternative<capture::MicrophoneSourceReference::SystemDefault>(microphone.selection.value)
        ? core::SafeSourceKind::microphoneDefault
        : core::SafeSourceKind::microphoneDevice;
}

core::AudioSource audioSource(core::SafeSourceKind kind)
{
    return kind == core::SafeSourceKind::microphoneDefault || kind == core::SafeSourceKind::microphoneDevice
        ? core::AudioSource::microphone
        : core::AudioSource::systemAudio;
}

bool hasDuplicate(const std::vector<Uuid>& identifiers)
{
    std::unordered_set<Uuid> seen(identifiers.size());
    for (const auto& id : identifiers) {
        if (!seen.insert(id).second)
            return true;
    }
    return false;
}

// Whether a waiting status belongs to this result's batch.
bool awaitsBatch(const core::TranslationStatus& status, const TranslationResultWrite& batch)
{
    const auto* waiting = std::get_if<core::TranslationStatus::Waiting>(&status.value);
    return waiting != nullptr && waiting->workID == batch.workID && waiting->sessionEpoch == batch.sessionEpoch &&
        waiting->assignmentID == batch.assignmentID &&
        (!waiting->operationID || *waiting->operationID == batch.operationID);
}

}  // namespace

CaptionStore::CaptionStore(std::unique_ptr<LatencyStatsExporter> latencyExporter, WallClock now)
    : latencyExporter_(std::move(latencyExporter)), now_(std::move(now))
{
}

const std::vector<core::Session>& CaptionStore::sessions() const
{
    runtime::MainThread::assertCurrent();
    return sessions_;
}

const std::optional<core::CaptionSegment>& CaptionStore::currentVolatile() const
{
    runtime::MainThread::assertCurrent();
    return currentVolatile_;
}

std::int64_t CaptionStore::finalEpoch() const
{
    runtime::MainThread::assertCurrent();
    return finalEpoch_;
}

std::int64_t CaptionStore::contentGeneration() const
{
    runtime::MainThread::assertCurrent();
    return contentGeneration_;
}

std::int64_t CaptionStore::lateResultDiscarded() const
{
    runtime::MainThread::assertCurrent();
    return lateResultDiscarded_;
}

std::optional<size_t> CaptionStore::activeSessionIndex() const
{
    runtime::MainThread::assertCurrent();
    if (sessions_.empty() || !sessions_.back().isActive())
        return std::nullopt;
    return sessions_.size() - 1;
}

std::optional<core::Session> CaptionStore::activeSession() const
{
    if (auto index = activeSessionIndex())
        return sessions_[*index];
    return std::nullopt;
}

core::Session* CaptionStore::matchingSession(const Uuid& sessionID, std::optional<std::int64_t> sessionEpoch)
{
    const auto index = activeSessionIndex();
    if (!index)
        return nullptr;
    auto& session = sessions_[*index];
    if (session.id != sessionID || (sessionEpoch && session.sessionEpoch != *sessionEpoch))
        return nullptr;
    return &session;
}

void CaptionStore::setVolatile(std::optional<core::CaptionSegment> segment)
{
    const bool changed = segment.has_value() || currentVolatile_.has_value();
    currentVolatile_ = std::move(segment);
    if (changed)
        observation_.didChange(Property::currentVolatile);
}

void CaptionStore::invalidateContent()
{
    ++contentGeneration_;
    observation_.didChange(Property::contentGeneration);
    setVolatile(std::nullopt);
}

void CaptionStore::reject()
{
    ++lateResultDiscarded_;
    observation_.didChange(Property::lateResultDiscarded);
}

void CaptionStore::beginSession(Uuid id, const capture::ActiveSourceAssignment& assignment, Date startedAt,
                                std::int64_t sessionEpoch)
{
    runtime::MainThread::assertCurrent();
    const auto kind = sourceKind(assignment.captureRecipe);
    core::Session session;
    session.id = id;
    session.startedAt = startedAt;
    session.sessionEpoch = sessionEpoch;
    session.sourceIntervals.push_back(
        {audioSource(kind), kind, assignment.assignmentID, assignment.sourceEpoch, startedAt, {}});
    sessions_.push_back(std::move(session));
    observation_.didChange(Property::sessions);
    setVolatile(std::nullopt);
}

void CaptionStore::beginSession(Uuid id, core::AudioSource source, Date startedAt, std::int64_t sessionEpoch)
{
    runtime::MainThread::assertCurrent();
    const auto kind = source == core::AudioSource::microphone ? core::SafeSourceKind::microphoneDefault
                                                              : core::SafeSourceKind::systemAudio;
    core::Session session;
    session.id = id;
    session.startedAt = startedAt;
    session.sessionEpoch = sessionEpoch;
    session.sourceIntervals.push_back({source, kind, platform::randomUuid(), 0, startedAt, {}});
    sessions_.push_back(std::move(session));
    observation_.didChange(Property::sessions);
    setVolatile(std::nullopt);
}

void CaptionStore::discardSession(Uuid id)
{
    runtime::MainThread::assertCurrent();
    if (sessions_.empty() || sessions_.back().id != id)
        return;
    invalidateContent();
    sessions_.pop_back();
    observation_.didChange(Property::sessions);
}

void CaptionStore::stopActiveSession(Date at)
{
    runtime::MainThread::assertCurrent();
    const auto index = activeSessionIndex();
    if (!index)
        return;
    invalidateContent();
    sessions_[*index].stop(at);
    observation_.didChange(Property::sessions);
    // A stopped session keeps its identity, times and intervals, never its subtitles.
    sessions_[*index].segments.clear();
    observation_.didChange(Property::sessions);
}

void CaptionStore::updateVolatile(std::string text, Date spokenAt, std::int64_t epoch, Uuid sessionID)
{
    runtime::MainThread::assertCurrent();
    // A final was committed after this line was read: the line belongs to that final.
    if (epoch != finalEpoch_)
        return;
    const auto* session = matchingSession(sessionID, std::nullopt);
    if (session == nullptr)
        return;
    if (!currentVolatile_) {
        currentVolatile_ =
            core::CaptionSegment::makeVolatile(sessionID, session->sessionEpoch, std::move(text), spokenAt, now_());
    } else {
        currentVolatile_->sourceText = std::move(text);
    }
    observation_.didChange(Property::currentVolatile);
}

void CaptionStore::clearVolatile(Uuid sessionID)
{
    runtime::MainThread::assertCurrent();
    if (sessions_.empty() || sessions_.back().id != sessionID)
        return;
    setVolatile(std::nullopt);
}

std::optional<Uuid> CaptionStore::appendFinal(FinalSegmentWrite final)
{
    runtime::MainThread::assertCurrent();
    auto* session = matchingSession(final.sessionID, final.sessionEpoch);
    if (session == nullptr) {
        reject();
        return std::nullopt;
    }
    core::CaptionSegment segment;
    if (currentVolatile_) {
        // The volatile line becomes the final: its identity and first times stay.
        segment = std::move(*currentVolatile_);
    } else {
        segment.id = platform::randomUuid();
        segment.spokenAt = final.spokenAt;
        segment.firstDisplayedAt = now_();
    }
    segment.sessionID = final.sessionID;
    segment.sessionEpoch = final.sessionEpoch;
    segment.sourceEpoch = final.sourceEpoch;
    segment.fragmentEpoch = final.fragmentEpoch;
    segment.finalSequence = final.finalSequence;
    segment.transcriptionIdentity = std::move(final.transcriptionIdentity);
    segment.sourceText = std::move(final.sourceText);
    segment.speechEndedAt = final.speechEndedAt;
    segment.finalizedAt = final.finalizedAt;
    segment.sourceLifecycle = core::SourceLifecycle::finalized;
    segment.state = core::SegmentState::finalized;
    const Uuid id = segment.id;
    if (currentVolatile_)
        setVolatile(std::nullopt);
    session->insertSegment(std::move(segment));
    observation_.didChange(Property::sessions);
    ++finalEpoch_;
    observation_.didChange(Property::finalEpoch);
    return id;
}

std::optional<std::vector<size_t>> CaptionStore::openBatch(const std::vector<Uuid>& segmentIDs, const Uuid& sessionID,
                                                           std::int64_t sessionEpoch, bool shapeValid)
{
    const auto* session = matchingSession(sessionID, sessionEpoch);
    if (session == nullptr || segmentIDs.empty() || hasDuplicate(segmentIDs) || !shapeValid) {
        reject();
        return std::nullopt;
    }
    std::vector<size_t> positions;
    positions.reserve(segmentIDs.size());
    for (const auto& id : segmentIDs) {
        auto found = std::find_if(session->segments.begin(), session->segments.end(),
                                  [&](const core::CaptionSegment& segment) { return segment.id == id; });
        if (found == session->segments.end())
            return std::nullopt;
        positions.push_back(static_cast<size_t>(found - session->segments.begin()));
    }
    return positions;
}

bool CaptionStore::markTranslationWaiting(const std::vector<Uuid>& segmentIDs, const TranslationWaitingWrite& batch)
{
    runtime::MainThread::assertCurrent();
    const auto positions =
        openBatch(segmentIDs, batch.sessionID, batch.sessionEpoch, batch.attempt == 1 || batch.attempt == 2);
    if (!positions)
        return false;
    auto& segments = sessions_.back().segments;
    for (size_t position : *positions) {
        const auto& segment = segments[position];
        if (segment.sourceLifecycle != core::SourceLifecycle::finalized || segment.translationStatus.isTerminal())
            return false;
    }
    for (size_t position : *positions) {
        auto& segment = segments[position];
        segment.translationStatus.value = core::TranslationStatus::Waiting{
            batch.workID, batch.attempt, batch.sessionEpoch, batch.assignmentID, batch.operationID};
        segment.state = core::SegmentState::finalized;
        segment.translatedText.reset();
        segment.translatedAt.reset();
        observation_.didChange(Property::sessions);
    }
    return true;
}

bool CaptionStore::completeTranslation(const std::vector<core::TranslationOutput>& outputs,
                                       const std::vector<Uuid>& segmentIDs, const TranslationResultWrite& batch)
{
    runtime::MainThread::assertCurrent();
    bool shapeValid = outputs.size() == segmentIDs.size();
    std::unordered_map<Uuid, const std::string*> textByID(outputs.size());
    if (shapeValid) {
        for (const auto& output : outputs)
            textByID.emplace(output.segmentID, &output.text);
        const std::unordered_set<Uuid> wanted(segmentIDs.begin(), segmentIDs.end());
        shapeValid = textByID.size() == wanted.size() &&
            std::all_of(wanted.begin(), wanted.end(), [&](const Uuid& id) { return textByID.contains(id); });
    }
    const auto positions = openBatch(segmentIDs, batch.sessionID, batch.sessionEpoch, shapeValid);
    if (!positions)
        return false;
    auto& segments = sessions_.back().segments;
    for (size_t position : *positions) {
        const auto& segment = segments[position];
        if (!awaitsBatch(segment.translationStatus, batch))
            return false;
        try {
            providers::validateTranslatedText(*textByID.at(segment.id), segment.sourceText);
        } catch (const std::exception&) {
            return false;
        }
    }
    for (size_t position : *positions) {
        auto& segment = segments[position];
        const std::string& text = *textByID.at(segment.id);
        segment.translatedText = text;
        segment.translatedAt = now_();
        segment.translationStatus.value = core::TranslationStatus::Completed{text, batch.operationID, batch.workID};
        segment.state = core::SegmentState::translated;
        observation_.didChange(Property::sessions);
    }
    if (latencyExporter_) {
        for (size_t position : *positions)
            latencyExporter_->record(segments[position]);
    }
    return true;
}

bool CaptionStore::failTranslation(const std::vector<Uuid>& segmentIDs, const providers::ModelProviderFailure& failure,
                                   const TranslationResultWrite& batch)
{
    runtime::MainThread::assertCurrent();
    const auto positions = openBatch(segmentIDs, batch.sessionID, batch.sessionEpoch, true);
    if (!positions)
        return false;
    auto& segments = sessions_.back().segments;
    for (size_t position : *positions) {
        if (!awaitsBatch(segments[position].translationStatus, batch))
            return false;
    }
    for (size_t position : *positions) {
        auto& segment = segments[position];
        segment.translatedText.reset();
        segment.translatedAt.reset();
        segment.translationStatus.value = core::TranslationStatus::Failed{failure, batch.operationID, batch.workID};
        segment.state = core::SegmentState::finalized;
        observation_.didChange(Property::sessions);
    }
    return true;
}

void CaptionStore::openSourceInterval(Uuid sessionID, core::AudioSource source, std::int64_t sourceEpoch, Date at)
{
    runtime::MainThread::assertCurrent();
    if (auto* session = matchingSession(sessionID, std::nullopt)) {
        session->openSourceInterval(source, sourceEpoch, at);
        observation_.didChange(Property::sessions);
    }
}

void CaptionStore::beginSourceInterval(Uuid sessionID, Uuid assignmentID, core::SafeSourceKind sourceKind,
                                       std::int64_t sourceEpoch, Date at)
{
    runtime::MainThread::assertCurrent();
    if (auto* session = matchingSession(sessionID, std::nullopt)) {
        session->closeOpenSourceInterval(at);
        session->sourceIntervals.push_back({audioSource(sourceKind), sourceKind, assignmentID, sourceEpoch, at, {}});
        observation_.didChange(Property::sessions);
    }
}

void CaptionStore::closeSourceInterval(Uuid sessionID, Date at)
{
    runtime::MainThread::assertCurrent();
    if (auto* session = matchingSession(sessionID, std::nullopt)) {
        session->closeOpenSourceInterval(at);
        observation_.didChange(Property::sessions);
    }
}

}  // namespace velmora::pipeline
