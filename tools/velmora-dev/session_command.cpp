// velmora-dev session: the application state run headless on a plain `main` over the real capture
// side (capture service, live pipeline with the saved models, source catalog and control chain).
// Its start gate is the real one (readiness, picker, the language direction over the language
// catalog). Standard input drives it as the control panel and the language settings would (start,
// stop, mic, system, retry, quit, direction, catalog, download, cancel) and as the model windows
// would (profiles, add, check, recheck, select, restore, reset-models, delete, revoke, lan-consent:
// checks and commits go through a profile commit coordinator built as `velmora-dev commit` builds
// one, keys under the developer keychain service); it prints every property change, the finals and
// translations, the overlay calls and the recorded events, and on request the summaries the windows
// show (models, prices, prices refresh, usage). Settings are read, never written: --from, --to,
// direction and every profile change hold for this run only, and the stored price snapshot is
// loaded once and refreshed in memory.

#include "core/assets/system_language_capability_provider.hpp"
#include "core/assets/system_language_sources.hpp"
#include "core/catalog/language_catalog.hpp"
#include "core/catalog/offered_targets.hpp"
#include "core/preferences/preferences.hpp"
#include "platform/packages/packagekit_installer.hpp"
#include "diagnostics/events/safe_diagnostic_event.hpp"
#include "platform/files/files.hpp"
#include "runtime/main_thread.hpp"
#include "state/app_state/app_state.hpp"
#include "state/capture/capture_adapters.hpp"
#include "capture/source_chain/source_capture_coordinator.hpp"
#include "state/live/live_sources.hpp"
#include "state/sources/source_controller.hpp"
#include "platform/net/resolver.hpp"
#include "providers/endpoint/cloud_host_resolver.hpp"
#include "usage/pricing/pricing_snapshot_store.hpp"
#include "usage/pricing/pricing_transport.hpp"
#include "state/source_picker/capture_picker_adapter.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/caption_view.hpp"
#include "tools/velmora-dev/dev_commit_services.hpp"
#include "tools/velmora-dev/session_summaries.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <istream>
#include <map>
#include <mutex>
#include <sstream>

namespace velmora::dev {

namespace {

using state::AppState;
using state::AppStateProperty;

struct Options {
    core::AudioSource source = core::AudioSource::systemAudio;
    std::optional<std::string> from;
    std::optional<std::string> to;
};

std::optional<Options> parse(std::span<const std::string> arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--source" && i + 1 < arguments.size()) {
            const std::string_view value = arguments[++i];
            if (value == "system")
                options.source = core::AudioSource::systemAudio;
            else if (value == "mic")
                options.source = core::AudioSource::microphone;
            else {
                refuseArgument("session", argument, value, "system or mic");
                return std::nullopt;
            }
        } else if ((argument == "--from" || argument == "--to") && i + 1 < arguments.size()) {
            auto tag = languageTagArgument("session", argument, arguments[++i]);
            if (!tag)
                return std::nullopt;
            (argument == "--from" ? options.from : options.to) = std::move(tag);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Lines from several threads, whole, each with the seconds since the run began. Lines quote
// profile names, model names and service texts, so each is printed escaped: one line, no controls.
class Printer {
public:
    void line(const std::string& raw)
    {
        const auto text = escapedControls(raw);
        const std::chrono::duration<double> since = std::chrono::steady_clock::now() - began_;
        std::lock_guard guard(lock_);
        fmt::print("{:8.3f}  {}\n", since.count(), text);
        std::fflush(stdout);
    }

private:
    std::mutex lock_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

template <class E>
std::string_view named(E value)
{
    return json::enumToString(value);
}

std::string optionalText(const std::optional<std::string>& text) { return text ? fmt::format("\"{}\"", *text) : "nil"; }

std::string describeSnapshot(const models::SessionModelSnapshot& snapshot)
{
    const auto stage = [](const providers::ResolvedStageSnapshot& s) {
        return fmt::format("{} ({})", s.safeDisplayName, s.assignment.modelID);
    };
    return fmt::format("{}→{}, transcription {}, translation {}", snapshot.direction().source.rawValue,
                       snapshot.direction().target.rawValue, stage(snapshot.transcription()),
                       stage(snapshot.translation()));
}

// The property's name and its value now.
std::pair<std::string_view, std::string> describeProperty(const state::AppStateModel& m, AppStateProperty property)
{
    using P = AppStateProperty;
    const auto source = [](core::AudioSource s) { return std::string(named(s)); };
    switch (property) {
    case P::selectedSource: return {"selectedSource", source(m.selectedSource())};
    case P::isCapturing: return {"isCapturing", fmt::format("{}", m.isCapturing())};
    case P::permissionStates: {
        std::string text;
        for (const auto& [kind, permission] : m.permissionStates())
            text += fmt::format("{}{}={}", text.empty() ? "" : ", ", named(kind),
                                permission == core::PermissionState::granted      ? "granted"
                                    : permission == core::PermissionState::denied ? "denied"
                                                                                  : "unknown");
        return {"permissionStates", text};
    }
    case P::statusMessage:
        // Information (a pause, a device moved to) is told without the panel's 回報此問題.
        return {"statusMessage",
                optionalText(m.statusMessage()) +
                    (m.statusMessage() && m.statusMessageIsInformation() ? " (information)" : "")};
    case P::activeProviderFailure:
        return {"activeProviderFailure",
                m.activeProviderFailure() ? optionalText(m.activeProviderFailure()->userMessage) : "nil"};
    case P::activeProviderFailurePresentation:
        return {"activeProviderFailurePresentation", m.activeProviderFailurePresentation() ? "present" : "nil"};
    case P::overlayNotice: return {"overlayNotice", optionalText(m.overlayNotice())};
    case P::displayMode: return {"displayMode", std::string(named(m.displayMode()))};
    case P::fontSize: return {"fontSize", fmt::format("{}", m.fontSize())};
    case P::overlayOpaqueFallback: return {"overlayOpaqueFallback", fmt::format("{}", m.overlayOpaqueFallback())};
    case P::languageDirection:
        return {"languageDirection",
                fmt::format("{}→{}", m.languageDirection().source.rawValue, m.languageDirection().target.rawValue)};
    case P::activeModelSnapshot:
        return {"activeModelSnapshot", m.activeModelSnapshot() ? describeSnapshot(*m.activeModelSnapshot()) : "nil"};
    case P::activeSessionUsageSummaries:
        return {"activeSessionUsageSummaries", fmt::format("{} summaries", m.activeSessionUsageSummaries().size())};
    case P::recentSessionUsageSummaries:
        return {"recentSessionUsageSummaries", fmt::format("{} summaries", m.recentSessionUsageSummaries().size())};
    case P::modelProfileLoadStatus:
        return {"modelProfileLoadStatus", fmt::format("{}", static_cast<int>(m.modelProfileLoadStatus()))};
    case P::modelSelectionRevision: return {"modelSelectionRevision", fmt::format("{}", m.modelSelectionRevision())};
    case P::capturingSource: return {"capturingSource", m.capturingSource() ? source(*m.capturingSource()) : "nil"};
    case P::stallRecoveryAttempts:
        return {"stallRecoveryAttempts", fmt::format("{} attempts", m.stallRecoveryAttempts().size())};
    case P::stallRecoveryGeneration: return {"stallRecoveryGeneration", fmt::format("{}", m.stallRecoveryGeneration())};
    case P::userWantsCapture: return {"userWantsCapture", fmt::format("{}", m.userWantsCapture())};
    case P::activeStallRecoveryNotice:
        return {"activeStallRecoveryNotice", optionalText(m.activeStallRecoveryNotice())};
    case P::terminationRequested: return {"terminationRequested", fmt::format("{}", m.terminationRequested())};
    case P::cloudRequestAuthorityReady:
        return {"cloudRequestAuthorityReady", fmt::format("{}", m.cloudRequestAuthorityReady())};
    case P::cloudCleanupKeyringProblem: {
        const auto problem = m.cloudCleanupKeyringProblem();
        const auto name = [&]() -> std::string_view {
            if (!problem)
                return "none";
            switch (*problem) {
            case state::KeyringProblem::missing: return "missing";
            case state::KeyringProblem::lockedOrUnresponsive: return "lockedOrUnresponsive";
            case state::KeyringProblem::notMade: return "notMade";
            case state::KeyringProblem::beingMade: return "beingMade";
            }
            return "none";
        };
        return {"cloudCleanupKeyringProblem", std::string(name())};
    }
    case P::unopenableKeys: return {"unopenableKeys", fmt::format("{} keys", m.unopenableKeys().size())};
    case P::languageDirectionValidationMessage:
        return {"languageDirectionValidationMessage", optionalText(m.languageDirectionValidationMessage())};
    case P::languageDirectionGateBlock:
        return {"languageDirectionGateBlock",
                m.languageDirectionGateBlock() ? optionalText(m.languageDirectionGateBlock()->message) : "nil"};
    case P::assetCatalogReconciliationCounts: {
        std::string text;
        for (const auto& [key, count] : m.assetCatalogReconciliationCounts())
            text += fmt::format("{}{}={}", text.empty() ? "" : ", ", key, count);
        return {"assetCatalogReconciliationCounts", text.empty() ? "none" : text};
    }
    case P::languageAssetDownloadTickets: {
        std::string text;
        for (const auto& [key, ticket] : m.languageAssetDownloadTickets())
            text += fmt::format("{}{}", text.empty() ? "" : ", ", key);
        return {"languageAssetDownloadTickets", text.empty() ? "none" : text};
    }
    case P::didPerformLaunchPreparation:
        return {"didPerformLaunchPreparation", fmt::format("{}", m.didPerformLaunchPreparation())};
    case P::pricingSnapshot:
        return {"pricingSnapshot", m.pricingSnapshot() ? m.pricingSnapshot()->identity.commitSHA : "nil"};
    case P::pricingIsRefreshing: return {"pricingIsRefreshing", fmt::format("{}", m.pricingIsRefreshing())};
    case P::pricingRefreshFailure:
        return {"pricingRefreshFailure",
                m.pricingRefreshFailure() ? std::string(named(*m.pricingRefreshFailure())) : "nil"};
    case P::latestPricingIntentID:
        return {"latestPricingIntentID",
                m.latestPricingIntentID() ? fmt::format("{}", *m.latestPricingIntentID()) : "nil"};
    case P::readinessState: {
        const auto& readiness = m.readinessState();
        if (!readiness)
            return {"readinessState", "nil"};
        return {"readinessState",
                fmt::format("{}{}", engines::apple::toString(readiness->kind),
                            readiness->reason.empty() ? "" : fmt::format(": {}", readiness->reason))};
    }
    case P::languageCatalogSnapshot:
        return {"languageCatalogSnapshot",
                m.languageCatalogSnapshot() ? fmt::format("generation {}", m.languageCatalogSnapshot()->generation)
                                            : "nil"};
    case P::languageDirectionNeedsRepair:
        return {"languageDirectionNeedsRepair", fmt::format("{}", m.languageDirectionNeedsRepair())};
    case P::availabilityCheckRuns:
        return {"availabilityCheckRuns", fmt::format("{} runs", m.availabilityCheckRuns().size())};
    case P::availabilityStatusOperationGeneration:
        return {"availabilityStatusOperationGeneration", fmt::format("{}", m.availabilityStatusOperationGeneration())};
    case P::availabilityWorkGenerationByTarget:
        return {"availabilityWorkGenerationByTarget",
                fmt::format("{} targets", m.availabilityWorkGenerationByTarget().size())};
    case P::stageSelectionGeneration:
        return {"stageSelectionGeneration", fmt::format("{}", m.stageSelectionGeneration())};
    case P::stageSelectionGenerationByStage:
        return {"stageSelectionGenerationByStage",
                fmt::format("{} stages", m.stageSelectionGenerationByStage().size())};
    case P::modelSelectionIntentGeneration:
        return {"modelSelectionIntentGeneration", fmt::format("{}", m.modelSelectionIntentGeneration())};
    case P::modelSelectionIntentByStage:
        return {"modelSelectionIntentByStage", fmt::format("{} intents", m.modelSelectionIntentByStage().size())};
    case P::revalidationAttemptStates:
        return {"revalidationAttemptStates", fmt::format("{} attempts", m.revalidationAttemptStates().size())};
    case P::revalidationAttemptCountForTesting:
        return {"revalidationAttemptCountForTesting", fmt::format("{}", m.revalidationAttemptCountForTesting())};
    case P::cloudValidationConsentIDs:
        return {"cloudValidationConsentIDs", fmt::format("{} intents", m.cloudValidationConsentIDs().size())};
    case P::directionRefusals: return {"directionRefusals", fmt::format("{} stages", m.directionRefusals().size())};
    case P::settingsNotSaved: return {"settingsNotSaved", fmt::format("{}", m.settingsNotSaved())};
    case P::sessionTranslationFailure:
        return {"sessionTranslationFailure",
                m.sessionTranslationFailure() ? optionalText(m.sessionTranslationFailure()->userMessage) : "nil"};
    case P::waitingForKeyring:
        return {"waitingForKeyring",
                fmt::format("{}{}", m.waitingForKeyring(), m.keyringBeingMade() ? " (a keyring being made)" : "")};
    case P::activeSessionUsageStageIdentities:
    case P::recentSessionUsageStageIdentities: {
        const auto& identities = property == P::activeSessionUsageStageIdentities
            ? m.activeSessionUsageStageIdentities()
            : m.recentSessionUsageStageIdentities();
        std::string text;
        for (const auto& [id, identity] : identities)
            text += fmt::format("{}{} {} ({})", text.empty() ? "" : "; ", named(identity.stage),
                                identity.providerDisplayName, identity.modelID);
        return {property == P::activeSessionUsageStageIdentities ? "activeSessionUsageStageIdentities"
                                                                 : "recentSessionUsageStageIdentities",
                text.empty() ? "none" : text};
    }
    }
    return {"?", ""};
}

class PrintingOverlay final : public state::OverlayPresenting {
public:
    explicit PrintingOverlay(Printer& out) : out_(out) { }
    void show(bool opaque) override
    {
        exists_ = true;
        out_.line(fmt::format("overlay: show{}", opaque ? " (opaque)" : ""));
    }
    void hide() override { out_.line("overlay: hide"); }
    void setOpaque(bool opaque) override { out_.line(fmt::format("overlay: opaque {}", opaque)); }
    bool windowExists() const override { return exists_; }

private:
    Printer& out_;
    bool exists_ = false;
};

// system, app:ID, device:UID or default-mic.
std::optional<capture::AudioSourceSelection> parseSource(std::string_view text)
{
    if (text == "system")
        return capture::AudioSourceSelection::allSystemAudio();
    if (text == "default-mic")
        return capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault());
    if (text.starts_with("device:") && text.size() > 7)
        return capture::AudioSourceSelection::microphone(
            capture::MicrophoneSourceReference::device(std::string(text.substr(7))));
    if (text.starts_with("app:") && text.size() > 4)
        return capture::AudioSourceSelection::application({std::string(text.substr(4)), std::nullopt});
    return std::nullopt;
}

// The pipeline's next runtime event, printed on its way to the state.
runtime::Awaitable<std::optional<pipeline::PipelineRuntimeEvent>> nextPrinted(pipeline::CaptionPipeline* pipeline,
                                                                              Printer* out)
{
    auto next = pipeline->runtimeEvents().next();
    auto event = co_await std::move(next);
    if (event)
        out->line(describe(*event));
    co_return event;
}

capture::AudioSourceSelection selectionOf(core::AudioSource kind)
{
    return kind == core::AudioSource::microphone
        ? capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault())
        : capture::AudioSourceSelection::allSystemAudio();
}

// Where an offered language comes from: its asset state, the custom model that offers it, or
// neither (the default target, always offered).
std::string whereFrom(const core::SupportedLanguageEntry& entry)
{
    if (entry.assetState)
        return entry.assetState->description();
    return entry.viaCustomModelOnly ? "custom model" : "default";
}

// The catalog's sources with their asset states, and the targets the language settings offer for
// the current source.
void printCatalog(Printer& out, const state::AppStateModel& model, bool anyLanguageModel)
{
    const auto& snapshot = model.languageCatalogSnapshot();
    if (!snapshot)
        return out.line("catalog: none");
    std::string sources;
    for (const auto& entry : snapshot->sourceEntries)
        sources += fmt::format(" {}({})", entry.tag.rawValue, whereFrom(entry));
    out.line(
        fmt::format("catalog generation {}{}:{}", snapshot->generation, snapshot->isStale ? " (stale)" : "", sources));
    const auto& source = model.languageDirection().source;
    std::string targets;
    for (const auto& entry : core::offeredTargets(*snapshot, source, anyLanguageModel))
        targets += fmt::format(" {}({})", entry.tag.rawValue, whereFrom(entry));
    out.line(fmt::format("targets {}:{}", source.rawValue, targets));
}

template <class F>
void spawn(boost::asio::io_context& main, F body)
{
    runtime::Task<void>::spawn(main.get_executor(), std::move(body));
}

// The store's next document state, read into the credentials the consent cleanup keeps.
runtime::Awaitable<std::optional<models::ModelProfileDocumentState>>
nextProfileState(std::shared_ptr<runtime::AsyncStream<models::ModelProfileDocumentState>> changes,
                 std::shared_ptr<consent::ReferencedCredentialsBox> box)
{
    auto next = changes->next();
    auto state = co_await std::move(next);
    if (state)
        box->update(*state);
    co_return state;
}

std::optional<models::ModelStage> stageNamed(std::string_view text)
{
    return json::enumFromString<models::ModelStage>(text);
}

std::vector<std::string> wordsOf(std::string_view text)
{
    std::istringstream stream{std::string(text)};
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

std::string_view describeRevocation(state::ConsentRevocationOutcome outcome)
{
    using O = state::ConsentRevocationOutcome;
    switch (outcome) {
    case O::revokedAfterStop: return "revoked after stopping the session";
    case O::revoked: return "revoked";
    case O::settingsUnavailable: return "settings unavailable";
    case O::profileNotFound: return "profile not found";
    case O::failed: return "failed";
    }
    return "?";
}

// Each saved profile with its availability per configured stage, the selections, and the
// availability runs with their waiters.
void printProfiles(Printer& out, AppState& app, const models::ModelProfileStore& store)
{
    const auto* document = store.document().document();
    if (document == nullptr)
        return out.line("profiles: the profile document is not ready");
    out.line(fmt::format("selections: transcription {}, translation {}",
                         document->stageSelections.transcriptionProfileID.rawValue,
                         document->stageSelections.translationProfileID.rawValue));
    for (const auto& profile : document->profiles) {
        std::string stages;
        for (const auto stage : models::allModelStages)
            if (profile.stageConfiguration(stage) != nullptr)
                stages += fmt::format(" {} {},", named(stage), named(store.availabilityStatus(profile, stage)));
        if (!stages.empty())
            stages.pop_back();
        out.line(fmt::format("profile {} \"{}\" ({}, {}) revision {}:{}", profile.id.rawValue, profile.displayName,
                             profile.providerID.rawValue, named(profile.executionLocation), profile.revision, stages));
    }
    const auto& runs = app.model().availabilityCheckRuns();
    if (runs.empty())
        out.line("runs: none");
    for (const auto& [id, run] : runs)
        out.line(fmt::format("run {}: {} waiter(s)", id.rawValue, run.waiters.size()));
}

}  // namespace

int runSession(std::span<const std::string> arguments)
{
    const auto options = parse(arguments);
    if (!options) {
        fmt::print(stderr, "usage: velmora-dev session [--source system|mic] [--from TAG] [--to TAG]\n");
        return usageError;
    }
    // The saved settings, read only: whatever this run changes stays in memory.
    auto defaults = std::make_shared<defaults::UserDefaults>(
        files::AppFolders::fromEnvironment().defaultsFile(),
        defaults::UserDefaults::Options{.mode = defaults::UserDefaults::Mode::inMemory});
    core::Preferences preferences(defaults);
    if (options->from || options->to) {
        auto direction = preferences.loadLanguageDirection();
        if (options->from)
            direction.source = core::LanguageTag{*options->from};
        if (options->to)
            direction.target = core::LanguageTag{*options->to};
        // The session's settings stay in memory; a file that could not be read is refused all the same.
        if (const auto saved = preferences.saveLanguageDirection(direction); !saved) {
            fmt::print(stderr, "velmora-dev session: cannot use the direction: {}\n", saved.error().message());
            return 1;
        }
    }
    if (!defaults::DefaultsEntry<std::string>(*defaults, core::Preferences::legacySourceKey)
             .write(std::string(options->source == core::AudioSource::microphone ? "microphone" : "systemAudio")))
        return 1;

    Printer out;
    out.line("type start, stop, mic, system, source SOURCE, retry, quit, direction SRC TGT, catalog, download TAG, "
             "cancel TAG, models, prices, prices refresh, usage, profiles, add FILE, check ID, recheck ID STAGE, "
             "select STAGE ID, restore STAGE, reset-models, delete ID [STAGE=ID...], revoke ID STAGE or "
             "lan-consent ORIGIN");

    boost::asio::io_context main;
    auto keepRunning = boost::asio::make_work_guard(main);
    runtime::MainThread::bind(main.get_executor());
    int status = 0;
    {
        runtime::WorkerPool workers(2);
        boost::asio::thread_pool queries(2);
        auto clock = std::make_shared<runtime::SystemClock>();
        state::LiveSources sources({main.get_executor(), workers.executor(), queries.get_executor(), defaults, clock});
        auto& live = sources.live();
        CaptionStorePrinter printer(live.store(), [&out](const std::string& line) { out.line(line); });

        auto languageProvider = std::make_shared<core::SystemLanguageCapabilityProvider>(
            core::SystemLanguageCapabilityProvider::systemSources(
                std::make_shared<platform::packages::PackageKitInstaller>()));
        auto languageCatalog = core::LanguageCatalog::make(workers.executor(), languageProvider,
                                                           core::systemLocaleFromEnvironment(), 10.0, clock);
        auto pickerModel = std::make_shared<state::AudioSourceSelectionViewModel>();
        pickerModel->setDraftSelection(selectionOf(options->source));
        pickerModel->setSelectedMode(selectionOf(options->source).mode());
        auto profiles = std::shared_ptr<models::ModelProfileStore>(std::shared_ptr<void>(), &live.profiles());
        auto registry = std::make_shared<const providers::ProviderDescriptorCatalog>(live.registry());

        // The stored price snapshot is read once; refreshes keep theirs in memory.
        const auto& priceOrigins = usage::PricingOrigins::publicSite();
        std::optional<usage::PricingSnapshot> storedPrices;
        if (const auto file = usage::PricingSnapshotStore::defaultFileURL(files::AppFolders::fromEnvironment())) {
            const auto reader =
                usage::PricingSnapshotStore::make(workers.executor(), priceOrigins, std::nullopt, *file);
            storedPrices = boost::asio::co_spawn(workers.executor(), reader->snapshot(), boost::asio::use_future).get();
        }
        const auto priceStore =
            usage::PricingSnapshotStore::make(workers.executor(), priceOrigins, storedPrices, std::nullopt);
        const auto priceTransport = std::make_shared<usage::URLSessionPricingTransport>(
            workers.executor(), priceOrigins,
            std::make_shared<providers::CloudHostResolver>(std::make_shared<platform::net::SystemDNSAddressLookup>()));
        const auto pricing = usage::PricingRefreshCoordinator::make(
            workers.executor(), usage::PricingCatalogService::standard(priceOrigins, priceStore, priceTransport));

        // Checks and commits of profiles go through the coordinator `velmora-dev commit` builds, over
        // the session's store; the consent cleanup reads what its profiles reference.
        auto referenced = std::make_shared<consent::ReferencedCredentialsBox>();
        referenced->update(live.profiles().document());
        auto lanConsents = std::make_shared<consent::LANHTTPConsentStore>(*defaults);
        auto commits =
            makeDevCommitServices({.store = live.profiles(),
                                   .referencedCredentials = referenced->reader(),
                                   .lanConsents = lanConsents,
                                   .direction = [preferences] { return preferences.loadLanguageDirection(); },
                                   .workers = workers.executor(),
                                   .settings = defaults});
        auto profileChanges =
            std::make_shared<runtime::AsyncStream<models::ModelProfileDocumentState>>(live.profiles().takeChanges());

        AppState::Services services;
        services.model = {main.get_executor(), clock,       defaults, std::make_shared<PrintingOverlay>(out),
                          live.direction(),    storedPrices};
        services.profileStore = &live.profiles();
        services.providerDescriptors = registry;
        services.pricingRefreshCoordinator = pricing;
        services.capture.pipeline = sources.pipeline();
        services.capture.authority = live.authority();
        services.capture.sourceChain = std::make_shared<state::SourceControlChainAdapter>(sources.chain());
        std::shared_ptr<state::SourceController> sourceControl;
        services.capture.stageSelection = std::make_shared<state::ProfileStoreStageSelection>(live.profiles());
        services.capture.providerDisplayName = state::providerDisplayNames(registry);
        services.capture.providerDescriptor = state::providerDescriptorLookup(registry);
        services.initialLoadStatus = live.profiles().loadStatus();
        const auto record = [&out](diagnostics::SafeDiagnosticEvent event) {
            out.line(fmt::format(
                "event: {} ({}{})", diagnostics::toString(event.code), diagnostics::toString(event.severity),
                event.sourceKind ? fmt::format(", {}", diagnostics::toString(*event.sourceKind)) : ""));
        };
        services.record = record;
        services.pipelineEvents = [pipeline = &live.pipeline(), printer = &out]() {
            return nextPrinted(pipeline, printer);
        };
        services.readiness = live.readiness();
        services.readinessEvents = state::eventSourceOf(live.readiness()->takeEvents());
        // As the application wires it: a capture that ends under the session (the audio server
        // stopped, the device gone) is told to the state, not left for the stall monitor to find.
        services.deviceEvents =
            state::eventSourceOf(sources.captureService(), sources.captureService()->deviceEvents());
        services.profileChanges = [profileChanges, referenced] { return nextProfileState(profileChanges, referenced); };
        services.consentCoordinator = commits.consent;
        services.commitUsesSameConsentCoordinator = true;
        services.commitCoordinator = commits.coordinator;
        services.lanConsentStore = lanConsents;
        services.modelAvailabilityRetry = [](const models::ModelProfile&, models::ModelStage) {};
        state::SourceController::Dependencies sourceDependencies;
        sourceDependencies.chain = sources.chain();
        sourceDependencies.gate = sources.gate();
        sourceDependencies.picker = pickerModel;
        sourceDependencies.defaults = defaults;
        sourceDependencies.refreshCatalog = capture::SourceCaptureCoordinator::refreshing(sources.catalog());
        sourceDependencies.powerEvents = platform::system::LogindPowerEvents::Options{};
        sourceDependencies.powerEventSeen = [&out](bool sleep, std::int64_t generation) {
            out.line(fmt::format("{} (generation {})", sleep ? "will sleep" : "did wake", generation));
        };
        sourceDependencies.inhibitorChanged = [&out](bool held) {
            out.line(held ? "sleep inhibitor taken" : "sleep inhibitor released");
        };
        sources.chain()->setSwitchStateObserver([&out](const capture::SourceSwitchState& state) {
            std::ostringstream text;
            text << state;
            out.line(fmt::format("switch state: {}", text.str()));
        });
        services.sources = std::move(sourceDependencies);
        services.language = state::LanguageController::Dependencies{.catalog = languageCatalog,
                                                                    .defaults = defaults,
                                                                    .assetPreparation = live.assetPreparation(),
                                                                    .profileStore = &live.profiles(),
                                                                    .sourcePicker = pickerModel};

        std::shared_ptr<AppState> app;
        std::optional<runtime::ObservationRegistrar<AppStateProperty>::Subscription> subscription;
        bool quitting = false;

        const auto quit = [&](int code) {
            if (quitting)
                return;
            quitting = true;
            status = code;
            spawn(main, [&]() -> runtime::Awaitable<void> {
                const auto began = std::chrono::steady_clock::now();
                auto quitting = app->capture().prepareForQuit();
                const bool stopped = co_await std::move(quitting);
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                out.line(fmt::format("quit: {} after {} ms", stopped ? "stop completed" : "deadline reached",
                                     elapsed.count()));
                main.stop();
            });
        };
        // The model windows' operations; false for any other command.
        const auto profileCommand = [&](std::string_view text) -> bool {
            const auto words = wordsOf(text);
            if (words.empty())
                return false;
            const auto& verb = words[0];
            const auto id = [&](std::size_t i) { return models::ModelProfileID{words[i]}; };
            const auto usage = [&](std::string_view form) {
                out.line(fmt::format("usage: {} (STAGE is transcription or translation)", form));
                return true;
            };
            // Store and selection errors of the synchronous operations are printed, not fatal.
            const auto guarded = [&](std::string_view name, auto operation) {
                try {
                    operation();
                } catch (const std::exception& error) {
                    out.line(fmt::format("{}: refused ({})", name, error.what()));
                }
                return true;
            };
            if (verb == "profiles" && words.size() == 1) {
                printProfiles(out, *app, live.profiles());
                return true;
            }
            if (verb == "add") {
                if (words.size() != 2)
                    return usage("add FILE");
                return guarded("add", [&] {
                    const auto file = readProfile(words[1]);
                    if (file.executionLocation == models::ExecutionLocation::cloudService)
                        return out.line("add: only local-service profiles; commit cloud ones with velmora-dev commit");
                    auto draft = draftOf(file, live.profiles(), models::ProfileDraft::makeNew().profileID,
                                         "velmora-dev session");
                    // A profile file names no languages: the service is taken to serve them all.
                    for (const auto& [stage, configuration] : draft.stageConfigurations)
                        draft.setLanguageCapabilityEditingMode(
                            models::ProfileDraft::LanguageCapabilityEditingMode::universal, stage);
                    for (const auto& issue : draft.validationIssues(live.profiles().descriptors()))
                        out.line(fmt::format("add: draft {}", named(issue.code)));
                    const auto committed = app->profileBridges().commitProfileDraft(draft);
                    out.line(fmt::format("added {} revision {}", committed.id.rawValue, committed.revision));
                });
            }
            if (verb == "check") {
                if (words.size() != 2)
                    return usage("check ID");
                spawn(
                    main,
                    [checks = app->availabilityChecksPointer(), &out, profileID = id(1)]() -> runtime::Awaitable<void> {
                        auto checking = checks->checkLocalProfile(profileID, std::nullopt, 0, true);
                        const auto outcome = co_await std::move(checking);
                        out.line(outcome ? fmt::format("check {}: {}", profileID.rawValue, models::describe(*outcome))
                                         : fmt::format("check {}: no saved local-service profile of that name",
                                                       profileID.rawValue));
                    });
                return true;
            }
            if (verb == "recheck") {
                const auto stage = words.size() == 3 ? stageNamed(words[2]) : std::nullopt;
                if (!stage)
                    return usage("recheck ID STAGE");
                auto checks = app->availabilityChecksPointer();
                const auto plan = checks->makeAvailabilityCheckRequest(id(1), *stage);
                if (!plan) {
                    out.line(fmt::format("recheck {}: nothing to re-check", words[1]));
                    return true;
                }
                spawn(main, [checks, &out, plan = *plan, name = words[1]]() -> runtime::Awaitable<void> {
                    auto retrying = checks->performAvailabilityRetry(plan);
                    co_await std::move(retrying);
                    out.line(fmt::format("recheck {}: done", name));
                });
                return true;
            }
            if (verb == "select") {
                const auto stage = words.size() == 3 ? stageNamed(words[1]) : std::nullopt;
                if (!stage)
                    return usage("select STAGE ID");
                return guarded("select", [&] { app->modelSelection().selectModelProfile(id(2), *stage); });
            }
            if (verb == "restore") {
                const auto stage = words.size() == 2 ? stageNamed(words[1]) : std::nullopt;
                if (!stage)
                    return usage("restore STAGE");
                return guarded("restore", [&] { app->modelSelection().restoreAppleDefault(*stage); });
            }
            if (verb == "reset-models" && words.size() == 1)
                return guarded("reset-models", [&] { app->modelSelection().resetModelSettings(); });
            if (verb == "delete") {
                if (words.size() < 2)
                    return usage("delete ID [STAGE=ID...]");
                std::map<models::ModelStage, models::ModelProfileID> replacements;
                for (std::size_t i = 2; i < words.size(); ++i) {
                    const auto equals = words[i].find('=');
                    const auto stage =
                        equals == std::string::npos ? std::nullopt : stageNamed(words[i].substr(0, equals));
                    if (!stage || equals + 1 == words[i].size())
                        return usage("delete ID [STAGE=ID...]");
                    replacements[*stage] = models::ModelProfileID{words[i].substr(equals + 1)};
                }
                return guarded("delete", [&] {
                    app->profileBridges().deleteProfile(id(1), replacements);
                    out.line(fmt::format("deleted {}", words[1]));
                });
            }
            if (verb == "revoke") {
                const auto stage = words.size() == 3 ? stageNamed(words[2]) : std::nullopt;
                if (!stage)
                    return usage("revoke ID STAGE");
                spawn(main, [&app, &out, profileID = id(1), stage = *stage]() -> runtime::Awaitable<void> {
                    auto revoking = app->profileBridges().revokeCloudConsent(profileID, stage);
                    const auto outcome = co_await std::move(revoking);
                    out.line(
                        fmt::format("revoke {} {}: {}", profileID.rawValue, named(stage), describeRevocation(outcome)));
                });
                return true;
            }
            if (verb == "lan-consent") {
                if (words.size() != 2)
                    return usage("lan-consent ORIGIN");
                const auto origin = providers::ValidatedProviderOrigin::fromURL(words[1]);
                if (!origin) {
                    out.line("lan-consent: not a service origin");
                    return true;
                }
                try {
                    const auto consent = app->profileBridges().recordLANHTTPConsent(
                        *origin, std::string(consent::currentLANHTTPPolicyVersion));
                    out.line(fmt::format("lan-consent {}: recorded", origin->url()));
                } catch (const consent::LANHTTPConsentStoreError& error) {
                    out.line(fmt::format("lan-consent {}: refused ({})", words[1], consent::toString(error.code())));
                }
                return true;
            }
            return false;
        };
        const auto command = [&](std::string_view text) {
            if (text.empty() || quitting || !app)
                return;
            auto capture = app->capturePointer();
            if (text == "start")
                spawn(main, [capture]() { return capture->requestStartCapture(); });
            else if (text == "stop")
                spawn(main, [capture]() { return capture->requestStopCapture(); });
            else if (text == "retry")
                spawn(main, [capture]() { return capture->retryFailedSession(); });
            else if (text == "mic" || text == "system" || text.starts_with("source ")) {
                const auto selection = text == "mic" ? selectionOf(core::AudioSource::microphone)
                    : text == "system"               ? selectionOf(core::AudioSource::systemAudio)
                                                     : parseSource(text.substr(7));
                if (!selection)
                    return out.line("unknown source: type source system, app:ID, device:UID or default-mic");
                // As the picker: while idle the choice is saved for the next start; while capturing it
                // becomes a draft that is confirmed at once and switched to through the chain.
                pickerModel->setSelectedMode(selection->mode());
                pickerModel->setDraftSelection(*selection);
                sourceControl->setDraftSourceSelection(*selection);
                if (!app->model().isCapturing())
                    return;
                spawn(main, [sourceControl, &out, chain = sources.chain()]() -> runtime::Awaitable<void> {
                    auto applying = sourceControl->applyDraftSourceSelection();
                    co_await std::move(applying);
                    std::ostringstream state;
                    state << chain->switchState();
                    out.line(fmt::format("switch: {}", state.str()));
                });
            } else if (text == "quit")
                quit(0);
            else if (text.starts_with("direction ")) {
                std::istringstream words{std::string(text.substr(10))};
                std::string source, target;
                words >> source >> target;
                app->language()->setLanguageDirection({source}, {target});
            } else if (text == "catalog") {
                auto language = app->language();
                spawn(main, [language, &out, &app]() -> runtime::Awaitable<void> {
                    auto refreshing = language->refreshLanguageCatalog();
                    co_await std::move(refreshing);
                    printCatalog(out, app->model(), language->translationServesAnyLanguage());
                });
            } else if (text == "models") {
                printModelSummaries(*app, live.profiles(), [&out](const std::string& line) { out.line(line); });
            } else if (text == "prices") {
                printPriceSummaries(*app, live.profiles(), [&out](const std::string& line) { out.line(line); });
            } else if (text == "prices refresh") {
                spawn(main, [&app, &live, &out]() -> runtime::Awaitable<void> {
                    auto refreshing = app->refreshPricing(true);
                    co_await std::move(refreshing);
                    printPriceSummaries(*app, live.profiles(), [&out](const std::string& line) { out.line(line); });
                });
            } else if (text == "usage") {
                spawn(main, [&app, &out]() -> runtime::Awaitable<void> {
                    auto refreshing = app->refreshSessionUsageSummaries();
                    co_await std::move(refreshing);
                    printUsageSummaries(*app, [&out](const std::string& line) { out.line(line); });
                });
            } else if (text.starts_with("download ") && text.size() > 9)
                app->language()->startLanguageAssetDownload({std::string(text.substr(9))});
            else if (text.starts_with("cancel ") && text.size() > 7) {
                auto language = app->language();
                const core::LanguageTag tag{std::string(text.substr(7))};
                spawn(main, [language, tag]() { return language->cancelLanguageAssetDownload(tag); });
            } else if (text.starts_with("mark ")) {
                // A script's own moment, on the session's clock.
                out.line(fmt::format("mark: {}", text.substr(5)));
            } else if (profileCommand(text)) {
                // Handled by the model windows' operations below.
            } else
                out.line(fmt::format(
                    "unknown command \"{}\": type start, stop, mic, system, source SOURCE, retry, "
                    "quit, mark TEXT, direction SRC TGT, catalog, download TAG, cancel TAG, models, prices, "
                    "prices refresh, usage, profiles, add FILE, check ID, recheck ID STAGE, "
                    "select STAGE ID, restore STAGE, reset-models, delete ID [STAGE=ID...], "
                    "revoke ID STAGE, lan-consent ORIGIN",
                    text));
        };

        // Interrupted, the state quits as on "quit" and the command ends with 128 + the signal.
        const StopSignalClaim stopping(
            [&main, &quit](int signal) { boost::asio::post(main, [&quit, signal] { quit(128 + signal); }); });

        spawn(main, [&]() -> runtime::Awaitable<void> {
            app = AppState::make(std::move(services));
            subscription = app->model().observation().observe({}, [&](AppStateProperty property) {
                const auto [name, value] = describeProperty(app->model(), property);
                out.line(fmt::format("{} = {}", name, value));
            });
            sourceControl = app->sources();
            // --source wins over the saved choice the wiring restored.
            pickerModel->setSelectedMode(selectionOf(options->source).mode());
            pickerModel->setDraftSelection(selectionOf(options->source));
            app->language()->performLaunchPreparationIfNeeded();
            out.line(fmt::format("direction {}→{}, readiness {}", app->model().languageDirection().source.rawValue,
                                 app->model().languageDirection().target.rawValue,
                                 describeProperty(app->model(), AppStateProperty::readinessState).second));

            auto input = std::make_shared<boost::asio::posix::stream_descriptor>(main);
            boost::system::error_code error;
            input->assign(::dup(STDIN_FILENO), error);
            if (error) {
                out.line("standard input cannot be watched (a plain file?): the state runs until interrupted");
                co_return;
            }
            boost::asio::streambuf buffer;
            while (true) {
                try {
                    auto reading = boost::asio::async_read_until(*input, buffer, '\n', boost::asio::use_awaitable);
                    (void)co_await std::move(reading);
                } catch (...) {
                    break;
                }
                std::istream lines(&buffer);
                std::string line;
                std::getline(lines, line);
                command(line);
            }
            quit(0);
        });
        main.run();
        subscription.reset();
        app.reset();
        live.pipeline().runtimeEvents().cancel();
        workers.stop();
        workers.join();
        queries.join();
    }
    runtime::MainThread::unbind();
    return status;
}

}  // namespace velmora::dev
