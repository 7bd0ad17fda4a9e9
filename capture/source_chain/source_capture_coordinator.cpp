#include "capture/source_chain/source_capture_coordinator.hpp"

#include "runtime/main_thread.hpp"

#include <algorithm>
#include <optional>

namespace velmora::capture {

namespace {

// What a found candidate's availability makes of the resolution.
CaptureRecipeResolution byAvailability(const SourceAvailability& availability, CaptureRecipe recipe)
{
    using Kind = SourceAvailability::Kind;
    switch (availability.kind) {
    case Kind::available: return recipe;
    case Kind::unavailable:
        return std::unexpected(availability.failure.value_or(SafeSourceFailureCategory::sourceUnavailable));
    case Kind::refreshFailed:
        return std::unexpected(availability.failure.value_or(SafeSourceFailureCategory::catalogRefreshFailed));
    case Kind::permissionRequired: return std::unexpected(SafeSourceFailureCategory::permissionRequired);
    case Kind::resolving: return std::unexpected(SafeSourceFailureCategory::sourceUnavailable);
    }
    return std::unexpected(SafeSourceFailureCategory::sourceUnavailable);
}

const MicrophoneSourceReference::Device* deviceOf(const MicrophoneSourceReference& reference)
{
    return std::get_if<MicrophoneSourceReference::Device>(&reference.value);
}

}  // namespace

CaptureRecipeResolution captureRecipe(const AudioSourceSelection& selection, const SourceCatalogSnapshot& snapshot)
{
    const auto unavailable = [](SafeSourceFailureCategory category) -> CaptureRecipeResolution {
        return std::unexpected(category);
    };
    // Every source goes through the one sound server: one that cannot be reached is named as such,
    // whatever was chosen, and never read as a refused permission.
    const auto& serverAnswer = snapshot.applicationPermission;
    if (serverAnswer.kind == SourceAvailability::Kind::refreshFailed &&
        serverAnswer.failure == SafeSourceFailureCategory::audioServerUnavailable) {
        return unavailable(SafeSourceFailureCategory::audioServerUnavailable);
    }
    // Only a refusal needs a permission; a permission that could not be read is a failed refresh.
    const auto permission = [](const SourceAvailability& availability) -> std::optional<SafeSourceFailureCategory> {
        if (availability.isAvailable())
            return std::nullopt;
        if (availability.kind == SourceAvailability::Kind::refreshFailed)
            return availability.failure.value_or(SafeSourceFailureCategory::catalogRefreshFailed);
        return SafeSourceFailureCategory::permissionRequired;
    };
    if (std::holds_alternative<AudioSourceSelection::AllSystemAudio>(selection.value)) {
        // The snapshot has no permission of its own for all system audio: the applications' one covers it.
        if (const auto refused = permission(snapshot.applicationPermission))
            return unavailable(*refused);
        return CaptureRecipe{CaptureRecipe::AllSystemAudio{snapshot.generation}};
    }
    if (const auto* application = std::get_if<ApplicationSourceReference>(&selection.value)) {
        if (const auto refused = permission(snapshot.applicationPermission))
            return unavailable(*refused);
        const auto found =
            std::ranges::find_if(snapshot.applications, [&](const LogicalApplicationCandidate& candidate) {
                return candidate.reference.bundleIdentifier == application->bundleIdentifier;
            });
        if (found == snapshot.applications.end())
            return unavailable(SafeSourceFailureCategory::sourceUnavailable);
        return byAvailability(
            found->availability,
            CaptureRecipe{CaptureRecipe::Application{application->bundleIdentifier, found->captureBundleIdentifiers,
                                                     found->captureProcessObjectIDs, snapshot.generation}});
    }
    const auto& microphone = std::get<MicrophoneSourceReference>(selection.value);
    if (const auto refused = permission(snapshot.microphonePermission))
        return unavailable(*refused);
    if (microphone.isSystemDefault()) {
        const auto& systemDefault = snapshot.systemDefaultMicrophone;
        const auto* device =
            systemDefault.resolvedDeviceReference ? deviceOf(*systemDefault.resolvedDeviceReference) : nullptr;
        if (!systemDefault.availability.isAvailable() || device == nullptr) {
            return unavailable(SafeSourceFailureCategory::sourceUnavailable);
        }
        return CaptureRecipe{CaptureRecipe::Microphone{microphone, device->deviceUID, snapshot.generation}};
    }
    const auto& wanted = *deviceOf(microphone);
    const auto found = std::ranges::find_if(snapshot.microphones, [&](const MicrophoneCandidate& candidate) {
        const auto* device = deviceOf(candidate.reference);
        return device != nullptr && device->deviceUID == wanted.deviceUID;
    });
    if (found == snapshot.microphones.end())
        return unavailable(SafeSourceFailureCategory::sourceUnavailable);
    return byAvailability(found->availability,
                          CaptureRecipe{CaptureRecipe::Microphone{microphone, wanted.deviceUID, snapshot.generation}});
}

SourceCaptureCoordinator::SourceCaptureCoordinator(CatalogRefresh catalog,
                                                   std::shared_ptr<SourceControlPipeline> pipeline,
                                                   PowerLeaseProvider powerLeaseProvider)
    : catalog_(std::move(catalog)), pipeline_(std::move(pipeline)), powerLeaseProvider_(std::move(powerLeaseProvider))
{
}

SourceCaptureCoordinator::CatalogRefresh
SourceCaptureCoordinator::refreshing(std::shared_ptr<AudioSourceCatalog> catalog)
{
    return [catalog = std::move(catalog)](CatalogPowerObservationLease lease) {
        return catalog->requestRefresh(std::nullopt, lease);
    };
}

runtime::Awaitable<CaptureRecipeResolution> SourceCaptureCoordinator::resolveRecipe(AudioSourceSelection selection)
{
    runtime::MainThread::assertCurrent();
    const auto lease = powerLeaseProvider_();
    if (!lease)
        co_return std::unexpected(SafeSourceFailureCategory::captureInterrupted);
    // A refresh overtaken by a newer one (the picker's, when the sound server's streams change
    // while the start resolves) answers nothing although the catalog answered: the start asks
    // again rather than fail for a refresh of its own app.
    std::optional<SourceCatalogSnapshot> snapshot;
    for (int attempt = 0; attempt < recipeRefreshAttempts && !snapshot; ++attempt) {
        auto refresh = catalog_(*lease);
        snapshot = co_await std::move(refresh);
    }
    if (!snapshot)
        co_return std::unexpected(SafeSourceFailureCategory::catalogRefreshFailed);
    co_return captureRecipe(selection, *snapshot);
}

SourceActivationOutcome SourceCaptureCoordinator::settle(std::exception_ptr error)
{
    isProducerActive_ = !error;
    isGateOpen_ = !error;
    if (!error)
        return {};
    return std::unexpected(SourceControlFailure::fromError(error, SafeSourceFailureCategory::captureStartFailed));
}

runtime::Awaitable<SourceActivationOutcome> SourceCaptureCoordinator::activateProducer(CaptureRecipe recipe,
                                                                                       SourceControlCommitLease lease,
                                                                                       CommitLogicalAssignment commit)
{
    runtime::MainThread::assertCurrent();
    const auto source = std::holds_alternative<CaptureRecipe::Microphone>(recipe.value)
        ? core::AudioSource::microphone
        : core::AudioSource::systemAudio;
    SourceActivation activation{std::move(recipe), lease, std::move(commit)};
    std::exception_ptr error;
    try {
        auto starting = pipeline_->startSession(source, std::move(activation));
        co_await std::move(starting);
    } catch (...) {
        error = std::current_exception();
    }
    co_return settle(error);
}

runtime::Awaitable<SourceActivationOutcome> SourceCaptureCoordinator::switchProducer(CaptureRecipe recipe,
                                                                                     SourceControlCommitLease lease,
                                                                                     CommitLogicalAssignment commit)
{
    runtime::MainThread::assertCurrent();
    SourceActivation activation{std::move(recipe), lease, std::move(commit)};
    std::exception_ptr error;
    try {
        auto switching = pipeline_->switchSource(std::move(activation));
        co_await std::move(switching);
    } catch (...) {
        error = std::current_exception();
    }
    co_return settle(error);
}

SourceIntervalRecorder::SourceIntervalRecorder(std::shared_ptr<SourceIntervalStore> store, std::function<Date()> now)
    : store_(std::move(store)), now_(std::move(now))
{
}

void SourceIntervalRecorder::openInterval(Uuid assignmentID, SafeSourceKind sourceKind, std::int64_t sourceEpoch)
{
    if (hasOpenInterval_)
        closeInterval();
    hasOpenInterval_ = true;
    currentAssignmentID_ = assignmentID;
    currentSourceKind_ = sourceKind;
    currentSourceEpoch_ = sourceEpoch;
    if (!store_)
        return;
    // Without an active session, the session that begins next takes its first interval from the
    // committed assignment itself.
    if (const auto session = store_->activeSessionID()) {
        store_->beginSourceInterval(*session, assignmentID, sourceKind, sourceEpoch, now_());
    }
}

void SourceIntervalRecorder::closeInterval()
{
    hasOpenInterval_ = false;
    currentAssignmentID_.reset();
    currentSourceKind_.reset();
    currentSourceEpoch_.reset();
    if (!store_)
        return;
    if (const auto session = store_->activeSessionID())
        store_->closeSourceInterval(*session, now_());
}

}  // namespace velmora::capture
