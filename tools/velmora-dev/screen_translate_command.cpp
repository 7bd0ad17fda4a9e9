// velmora-dev screen: one screen-translation activity run headless over the X display, as the
// application runs it (capture, frame gate, the recognition helper, grouping, cache, translation),
// printing what each round read, what it ended with and every overlay it would draw.

#include "core/language/language_keys.hpp"
#include "engines/apple/factories/apple_engine_factories.hpp"
#include "models/profiles/model_profile.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/main_thread.hpp"
#include "screen/capture/system_screen_capture_service.hpp"
#include "screen/capture/x_screen_capture_backend.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/pipeline/screen_translation_pipeline.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/saved_settings_resolver.hpp"
#include "tools/velmora-dev/screen_support.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <mutex>
#include <variant>

namespace velmora::dev {

namespace {

using Clock = std::chrono::steady_clock;

// The translation stage of the screen session: the engine with its retirement and what the
// session records about it.
struct ScreenTranslationStage {
    std::shared_ptr<core::TranslationEngine> engine;
    std::function<runtime::Awaitable<void>()> retire;
    models::ModelProfileID profileID;
    platform::Uuid assignmentID{};
    bool sendsContentOffDevice = false;
    std::string description;
};

// A stage, or the text that refuses one.
using StageResolution = std::variant<ScreenTranslationStage, std::string>;

// The seam through which the command obtains its translation stage for a direction and the
// translation profile it should use.
using ResolveTranslationStage = std::function<runtime::Awaitable<StageResolution>(core::LanguageDirection direction,
                                                                                  models::ModelProfileID profileID)>;

struct ScreenOptions {
    std::vector<double> region;
    std::optional<std::uint32_t> displayID;
    std::string from;
    std::string to;
    int rounds = 1;
    std::string stats;
};

std::optional<ScreenOptions> parseScreen(std::span<const std::string> arguments)
{
    ScreenOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (i + 1 >= arguments.size())
            return std::nullopt;
        const std::string_view value = arguments[++i];
        if (argument == "--region") {
            const auto region = regionArgument("screen", "--region", value);
            if (!region)
                return std::nullopt;
            options.region = {region->x, region->y, region->width, region->height};
        } else if (argument == "--display") {
            options.displayID = boundedArgument<std::uint32_t>("screen", "--display", value, 1, largestXID);
            if (!options.displayID)
                return std::nullopt;
        } else if (argument == "--from" || argument == "--to") {
            const auto tag = languageTagArgument("screen", argument, value);
            if (!tag)
                return std::nullopt;
            (argument == "--from" ? options.from : options.to) = *tag;
        } else if (argument == "--rounds") {
            // The run ends after 60 s whatever the count asks for.
            const auto rounds = boundedArgument("screen", "--rounds", value, 1, 1000);
            if (!rounds)
                return std::nullopt;
            options.rounds = *rounds;
        } else if (argument == "--stats") {
            options.stats = value;
        } else {
            return std::nullopt;
        }
    }
    if (options.region.empty() || options.from.empty() != options.to.empty())
        return std::nullopt;
    return options;
}

// The on-device engine through the provider registry's factory, as a session of the built-in
// translation profile gets it; a pair that is not installed is refused with the engine's text.
runtime::Awaitable<StageResolution> onDeviceStage(runtime::Executor executor, core::LanguageDirection direction)
{
    providers::ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = models::ModelStage::translation;
    assignment.profileID = {std::string(models::builtInTranslationSessionID)};
    assignment.profileRevision = 1;
    assignment.providerID = {std::string(engines::apple::translationSessionProviderID)};
    assignment.executionLocation = models::ExecutionLocation::appleOnDevice;
    context.snapshot.safeDisplayName = "Apertium 翻譯";
    context.direction = direction;
    std::shared_ptr<core::TranslationEngine> engine;
    try {
        auto making =
            engines::apple::makeAppleTranslationEngine(context, engines::apple::AppleEngineEnvironment::live(executor));
        engine = co_await std::move(making);
        auto progress = engine->prepareAssets();
        while (co_await progress.next()) { }
    } catch (const std::exception& error) {
        co_return std::string(error.what());
    }
    // The on-device engine holds nothing to give back beyond itself.
    ScreenTranslationStage stage;
    stage.engine = engine;
    stage.retire = []() -> runtime::Awaitable<void> { co_return; };
    stage.profileID = assignment.profileID;
    stage.assignmentID = assignment.assignmentID;
    stage.description = fmt::format("{} (on-device Apertium)", assignment.profileID.rawValue);
    co_return stage;
}

// The stage for the direction and profile: the built-in profile is the on-device engine; any other
// saved selection is resolved as screen translation resolves it, with the stored screen-text cloud
// consent, and its refusal is the text the user would see.
ResolveTranslationStage stageResolver(runtime::Executor executor, std::shared_ptr<SavedSettingsResolver> saved)
{
    return [executor, saved](core::LanguageDirection direction,
                             models::ModelProfileID profileID) -> runtime::Awaitable<StageResolution> {
        if (models::ModelProfile::isBuiltInAppleProfileID(profileID)) {
            auto resolving = onDeviceStage(executor, std::move(direction));
            co_return co_await std::move(resolving);
        }
        std::optional<models::SessionEngineResolverError> refusal;
        try {
            auto preparing = saved->resolver().resolveTranslationStage(platform::randomUuid(), direction,
                                                                       saved->screenCloudConsentGiven());
            auto prepared = co_await std::move(preparing);
            const auto& assignment = prepared.snapshot.assignment;
            ScreenTranslationStage stage;
            stage.engine = prepared.engine;
            stage.retire = prepared.retireImplementation;
            stage.profileID = assignment.profileID;
            stage.assignmentID = assignment.assignmentID;
            stage.sendsContentOffDevice = assignment.executionLocation != models::ExecutionLocation::appleOnDevice;
            stage.description = fmt::format("{} ({}, {})", prepared.snapshot.safeDisplayName,
                                            assignment.providerID.rawValue, assignment.modelID);
            co_return stage;
        } catch (const models::SessionEngineResolverError& error) {
            refusal = error;
        }
        co_return std::string(refusal->userMessage());
    };
}

std::string colour(const screen::Color& c)
{
    if (c.space == screen::Color::Space::genericGray)
        return fmt::format("grey {:.2f}", c.components[0]);
    return fmt::format("#{:02x}{:02x}{:02x}", static_cast<int>(std::lround(c.components[0] * 255)),
                       static_cast<int>(std::lround(c.components[1] * 255)),
                       static_cast<int>(std::lround(c.components[2] * 255)));
}

// Prints the lines of every recognition it passes on.
class PrintingRecognizer final : public screen::TextRecognizing {
public:
    PrintingRecognizer(std::shared_ptr<screen::TextRecognizing> inner, std::mutex& output)
        : inner_(std::move(inner)), output_(output)
    {
    }

    runtime::Awaitable<std::vector<screen::RecognizedLine>>
    recognize(platform::image::Image image, std::vector<platform::text::LocaleLanguage> languages,
              std::shared_ptr<providers::DataPlaneSubmissionLease> lease, double pixelScale) override
    {
        auto recognizing = inner_->recognize(std::move(image), std::move(languages), std::move(lease), pixelScale);
        auto lines = co_await std::move(recognizing);
        std::lock_guard lock(output_);
        fmt::print("-- recognised {} line(s) (x, y, width × height in points of the region; confidence)\n",
                   lines.size());
        for (const auto& line : lines) {
            const auto& box = line.boundingBox;
            fmt::print("   [{:7.1f} {:7.1f} {:7.1f} × {:5.1f}] {:.2f}  {}\n", box.x, box.y, box.width, box.height,
                       line.confidence, line.text);
        }
        co_return lines;
    }
    double deadlineSeconds() const override { return inner_->deadlineSeconds(); }
    void beginRun(std::shared_ptr<providers::DataPlaneSubmissionLease> runLease,
                  std::vector<platform::text::LocaleLanguage> languages) override
    {
        inner_->beginRun(std::move(runLease), std::move(languages));
    }

private:
    std::shared_ptr<screen::TextRecognizing> inner_;
    std::mutex& output_;
};

}  // namespace

int runScreen(std::span<const std::string> arguments)
{
    const auto options = parseScreen(arguments);
    if (!options) {
        fmt::print(stderr,
                   "usage: velmora-dev screen --region X,Y,W,H [--display ID] [--from TAG --to TAG] [--rounds N] "
                   "[--stats PATH]\n");
        return usageError;
    }
    if (const auto refusal = platform::screen::captureRefusal()) {
        fmt::print(stderr, "capture: not possible here: {}\n", captureRefusalText(*refusal));
        return 1;
    }
    auto displayID = options->displayID;
    if (!displayID) {
        const auto displays = platform::screen::listDisplays();
        if (displays.empty()) {
            fmt::print(stderr, "no display is enabled\n");
            return 1;
        }
        displayID = displays.front().id;
    }

    boost::asio::io_context main;
    runtime::MainThread::bind(main.get_executor());
    struct Unbind {
        ~Unbind() { runtime::MainThread::unbind(); }
    } unbind;
    runtime::WorkerPool pool(3);

    const auto saved = std::make_shared<SavedSettingsResolver>(pool.executor());
    core::LanguageDirection direction;
    models::ModelProfileID profileID;
    if (!options->from.empty()) {
        direction = {{options->from}, {options->to}};
        profileID = {std::string(models::builtInTranslationSessionID)};
    } else {
        direction = saved->direction();
        profileID = saved->translationProfileID();
    }
    const auto resolve = stageResolver(pool.executor(), saved);
    const auto resolution = runOn(main, resolve(direction, profileID));
    if (const auto* refusal = std::get_if<std::string>(&resolution)) {
        fmt::print("translation: refused: {}\n", *refusal);
        return 1;
    }
    const auto& stage = std::get<ScreenTranslationStage>(resolution);
    fmt::print("translation: {} → {} with {}\n", escapedShortened(direction.source.rawValue, 64),
               escapedShortened(direction.target.rawValue, 64), stage.description);

    std::unique_ptr<screen::ScreenLatencyStatsExporter> exporter;
    if (!options->stats.empty()) {
        const auto path = screen::ScreenLatencyStatsExporter::screenPath(options->stats);
        exporter = screen::ScreenLatencyStatsExporter::open(path);
        fmt::print("statistics: {}\n", exporter ? path.string() : "cannot be written, left out");
    }

    std::mutex output;
    auto bootClock = std::make_shared<runtime::SystemClock>();
    // velmora-dev is its own recognition helper, as the application is.
    auto helper = std::make_shared<screen::HelperTextRecognitionEngine>(pool.executor(), bootClock);
    screen::ScreenTranslationPipeline::Dependencies d;
    d.executor = pool.executor();
    d.mainExecutor = main.get_executor();
    d.capture = screen::SystemScreenCaptureService::make(pool.executor(), bootClock,
                                                         std::make_shared<screen::XScreenCaptureBackend>());
    d.recognizer = std::make_shared<PrintingRecognizer>(helper, output);
    d.translationEngine = stage.engine;
    d.retireTranslationEngine = stage.retire;
    d.project = [&output](const screen::ScreenOverlayUpdate& update) {
        std::lock_guard lock(output);
        fmt::print("-- overlay update: {}, {} overlay(s)", screen::describe(update.activity), update.overlays.size());
        if (update.activity.kind() == screen::ScreenTranslationActivity::Kind::presenting)
            fmt::print(", {} failed block(s)", update.activity.failedBlocks());
        fmt::print("\n");
        for (const auto& overlay : update.overlays) {
            const auto& f = overlay.frame;
            const auto& a = overlay.appearance;
            fmt::print(
                "   [{:7.1f} {:7.1f} {:7.1f} × {:5.1f}] {}\n      → {}\n      {}, background {}, text {}, {:.1f} pt\n",
                f.x, f.y, f.width, f.height, escapedControls(overlay.blockIdentity.contentKey.normalizedText),
                escapedControls(overlay.translatedText), json::enumToString(a.renderMode), colour(a.backgroundColor),
                colour(a.textColor), a.fontSize);
        }
        return true;
    };
    const bool cloud = stage.sendsContentOffDevice;
    d.projectUsage = [&output, cloud](const screen::ScreenUsageProjection& projection) {
        if (!cloud)
            return;
        std::lock_guard lock(output);
        const auto& s = projection.summary;
        fmt::print("-- cloud usage: {} of {} this session, {} of {} this minute{}\n", s.requestsThisSession,
                   s.sessionLimit, s.requestsThisMinute, s.minuteLimit,
                   projection.limitReached ? ", limit reached" : "");
    };
    d.recordStat = [&main, &exporter](const screen::ScreenLatencyStatsEvent& event) {
        if (exporter)
            boost::asio::post(main, [&exporter, event] { exporter->record(event); });
    };
    d.recordRoundTiming = [&output](const screen::ScreenRoundTiming::Event& event) {
        std::lock_guard lock(output);
        fmt::print("-- timing: {}\n", screen::ScreenRoundTiming::logLine(event));
    };
    auto pipeline = screen::ScreenTranslationPipeline::make(std::move(d));

    const screen::ScreenTranslationSession session{
        platform::randomUuid(), 1, direction, stage.profileID, stage.assignmentID, stage.sendsContentOffDevice};
    const screen::ScreenRegion region{
        *displayID, {options->region[0], options->region[1], options->region[2], options->region[3]}, 1};
    try {
        // Headless: there are no windows of its own to leave out.
        runOn(main, pipeline->start(session, region, {}, 1.0, {}, platform::randomUuid()));
    } catch (const screen::ScreenCaptureError& error) {
        fmt::print(stderr, "capture failed: {}\n", error.what());
        return 1;
    }
    fmt::print("capturing display {} at {},{} {}×{}; {} round(s), at most 60 s\n", *displayID, region.rect.x,
               region.rect.y, region.rect.width, region.rect.height, options->rounds);

    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    std::int64_t reported = 0;
    {
        // Without work held, run_one_for returns at once while nothing is queued: a busy loop
        // over an unchanged region.
        const auto guard = boost::asio::make_work_guard(main);
        while (reported < options->rounds && Clock::now() < giveUp) {
            main.restart();
            main.run_one_for(std::chrono::milliseconds(100));
            const auto state = runOn(main, pipeline->state());
            if (state.completedRounds > reported) {
                reported = state.completedRounds;
                std::lock_guard lock(output);
                fmt::print("== round {}: {}\n", reported,
                           state.lastOutcome ? screen::describe(*state.lastOutcome) : "-");
            }
        }
    }
    if (reported < options->rounds)
        fmt::print("== stopped after 60 s with {} round(s)\n", reported);
    runOn(main, pipeline->stop({.resetSession = true, .bumpGeneration = true}));
    runOn(main, pipeline->requestEngineRetirement());
    main.restart();
    main.poll();
    return 0;
}

}  // namespace velmora::dev
