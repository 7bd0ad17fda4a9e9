// velmora-dev screen-session: the screen-translation coordinator run headless over the X display,
// with recording windows, the X server's displays and the real lock, screen-saver and sleep
// sources. Commands on stdin drive it as the panel, the consent prompts, the selection frame and
// the system would; every state and coordinator change, overlay and diagnostic is printed.

#include "core/language/language_keys.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/screen/displays.hpp"
#include "runtime/main_thread.hpp"
#include "screen/coordinator/system_environment.hpp"
#include "screen/system_state/system_sources.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/screen_support.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace velmora::dev {

namespace {

using namespace velmora::screen;

std::string describeRect(const Rect& rect)
{
    return fmt::format("{},{},{},{}", rect.x, rect.y, rect.width, rect.height);
}

std::string describeState(const state::ScreenTranslationState& state)
{
    using Kind = state::ScreenTranslationState::Kind;
    switch (state.kind) {
    case Kind::idle: return "idle";
    case Kind::awaitingConsent: return "awaitingConsent";
    case Kind::awaitingPermission: return "awaitingPermission";
    case Kind::permissionBlocked: return "permissionBlocked";
    case Kind::selecting: return "selecting";
    case Kind::active: return "active";
    case Kind::blocked: return fmt::format("blocked({})", state::rawValue(state.blockReason));
    case Kind::paused: {
        std::string reasons;
        for (const auto reason : state.pauseReasons)
            reasons += (reasons.empty() ? "" : ",") + std::string(state::rawValue(reason));
        return fmt::format("paused({})", reasons);
    }
    }
    return "?";
}

class PrintingOverlay final : public OverlaySurface {
public:
    void update(const ScreenOverlayRoot& root) override
    {
        fmt::print("overlay: {} block(s), activity {}{}\n", root.overlays.size(), describe(root.activity),
                   root.isTemporarilyHidden ? ", hidden" : "");
        for (const auto& overlay : root.overlays)
            fmt::print("  [{}] {}\n", describeRect(overlay.frame), escapedControls(overlay.translatedText));
    }
    void show(const Rect& frame) override { fmt::print("overlay shown at {}\n", describeRect(frame)); }
    void hide() override { fmt::print("overlay hidden\n"); }
    std::optional<std::uint32_t> windowNumber() const override { return std::nullopt; }
};

class PrintingFrame final : public SelectionFrameSurface {
public:
    void update(const Rect& selection, const Rect& bounds) override
    {
        fmt::print("selection frame {} on {}\n", describeRect(selection), describeRect(bounds));
    }
    void show() override { }
    void hide() override { fmt::print("selection frame hidden\n"); }
    std::optional<std::uint32_t> windowNumber() const override { return std::nullopt; }
};

class PrintingPicker final : public InitialSelectionPresenting {
public:
    void present() override { fmt::print("region picker shown: type region X,Y,W,H\n"); }
    void dismiss() override { fmt::print("region picker dismissed\n"); }
};

// A catalog in which the direction can be served: this command checks the coordinator, not the
// language catalog.
core::LanguageCatalogSnapshot servingCatalog(const core::LanguageDirection& direction)
{
    using core::LanguageAssetState;
    core::LanguageCatalogSnapshot snapshot;
    snapshot.generation = 1;
    snapshot.sourceEntries = {{direction.source,
                               direction.source.rawValue,
                               {},
                               LanguageAssetState::installed(),
                               false,
                               {core::LanguageSourceCapability::screenRecognition}}};
    snapshot.targetsBySourceKey[core::languageIdentityKey(direction.source.rawValue)] = {
        {direction.target, direction.target.rawValue, {}, LanguageAssetState::installed(), false, {}}};
    return snapshot;
}

}  // namespace

int runScreenSession(std::span<const std::string> arguments)
{
    std::optional<Rect> region;
    core::LanguageDirection direction{core::LanguageTag("en"), core::LanguageTag("es")};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i + 1 >= arguments.size())
            return printUsage("screen-session");
        const std::string_view argument = arguments[i];
        const std::string_view value = arguments[++i];
        if (argument == "--region") {
            region = regionArgument("screen-session", "--region", value);
            if (!region)
                return usageError;
        } else if (argument == "--from" || argument == "--to") {
            const auto tag = languageTagArgument("screen-session", argument, value);
            if (!tag)
                return usageError;
            (argument == "--from" ? direction.source : direction.target) = core::LanguageTag(*tag);
        } else {
            return printUsage("screen-session");
        }
    }

    // Interrupted, hung up or told to end, the session ends as after "quit": the temporary folder
    // with its consents goes with it.
    const StopSignalClaim claim;
    // A new folder (mkdtemp, 0700) that nobody else can have prepared.
    auto made = files::TemporaryFolder::make("velmora-screen-session");
    if (!made) {
        fmt::print(stderr, "velmora-dev screen-session: cannot make a temporary folder: {}\n", made.error().message());
        return 1;
    }
    const auto folder = made->path();
    boost::asio::io_context main;
    runtime::MainThread::bind(main.get_executor());
    runtime::WorkerPool pool(3);
    defaults::UserDefaults defaults(folder / "defaults.json");
    bool quit = false;
    const StopSignalClaim stopping([&main, &quit](int) { boost::asio::post(main, [&quit] { quit = true; }); });
    // Printed once a stop signal would remove it.
    fmt::print("settings: {} (removed at the end)\n", (folder / "defaults.json").string());
    std::fflush(stdout);

    auto displays = std::make_shared<SystemDisplayDirectory>();
    ScreenTranslationCoordinator::Surfaces surfaces;
    surfaces.displays = displays;
    surfaces.makeOverlay = [](const Rect&, const ScreenOverlayRoot&) { return std::make_shared<PrintingOverlay>(); };
    surfaces.makeSelectionFrame = [](const Rect&, const Rect&) { return std::make_shared<PrintingFrame>(); };
    surfaces.systemSources = systemStateSources(main.get_executor());
    auto environment = systemScreenEnvironment(surfaces, pool.executor());
    environment.currentDirection = [direction] { return direction; };
    environment.languageSnapshot = [direction] { return servingCatalog(direction); };
    std::shared_ptr<PrintingPicker> picker;
    environment.makeInitialSelectionController = [&picker] {
        picker = std::make_shared<PrintingPicker>();
        return picker;
    };
    environment.recordDiagnostic = [](const diagnostics::SafeDiagnosticEvent& event) {
        fmt::print("diagnostic: {}\n", boost::json::serialize(diagnostics::toJSON(event)));
    };
    auto coordinator = ScreenTranslationCoordinator::make(std::move(environment), defaults, surfaces);

    auto& store = coordinator->store();
    auto storeWatch = store.observation().observe({}, [&store](ScreenStoreProperty property) {
        switch (property) {
        case ScreenStoreProperty::state: fmt::print("state: {}\n", describeState(store.state())); break;
        case ScreenStoreProperty::usage:
            fmt::print("usage: {}/{} this session, {}/{} this minute\n", store.usage().requestsThisSession,
                       store.usage().sessionLimit, store.usage().requestsThisMinute, store.usage().minuteLimit);
            break;
        case ScreenStoreProperty::region:
            if (store.region())
                fmt::print("region: display {} {} epoch {}\n", store.region()->displayID,
                           describeRect(store.region()->rect), store.region()->epoch);
            else
                fmt::print("region: none\n");
            break;
        case ScreenStoreProperty::activity: fmt::print("activity: {}\n", describe(store.activity())); break;
        default: break;
        }
    });
    auto watch = coordinator->coordinatorObservation().observe({}, [&coordinator](ScreenCoordinatorProperty property) {
        switch (property) {
        case ScreenCoordinatorProperty::statusMessage:
            fmt::print("status: {}\n", coordinator->statusMessage().value_or("(none)"));
            break;
        case ScreenCoordinatorProperty::userWantsScreenTranslation:
            fmt::print("switch: {}\n", coordinator->userWantsScreenTranslation() ? "on" : "off");
            break;
        case ScreenCoordinatorProperty::currentRunID:
            fmt::print("run: {}\n", coordinator->currentRunID() ? "open" : "closed");
            break;
        case ScreenCoordinatorProperty::pipeline:
            fmt::print("pipeline: {}\n", coordinator->hasPipeline() ? "running" : "none");
            break;
        default: break;
        }
    });
    auto prompts = coordinator->observation().observe(
        {state::ScreenPanelProperty::screenConsentPresenting, state::ScreenPanelProperty::cloudConsentPresenting},
        [&coordinator](state::ScreenPanelProperty) {
            if (coordinator->isPresentingScreenConsent())
                fmt::print("prompt: screen consent (allow | deny)\n");
            if (coordinator->isPresentingCloudConsent())
                fmt::print("prompt: cloud consent (cloud-allow | cloud-deny)\n");
        });

    // A display list that cannot be read just now is reported, never a display of its own.
    const auto firstDisplay = [&]() -> std::optional<std::uint32_t> {
        try {
            for (const auto& info : platform::screen::listDisplays())
                return info.id;
        } catch (const platform::screen::ScreenPlatformError& error) {
            fmt::print("region not committed: the displays could not be read ({})\n", toString(error.code()));
            return std::nullopt;
        }
        fmt::print("region not committed: no display\n");
        return std::nullopt;
    };
    const auto commitRegion = [&](const Rect& rect) {
        const auto found = firstDisplay();
        if (!found)
            return;
        const auto displayID = *found;
        if (picker && picker->onCommit)
            picker->onCommit(rect, displayID);
        else if (coordinator->store().region())
            coordinator->handleSelectionCommitted(coordinator->globalFrame(rect, displayID));
        else
            coordinator->commitInitialSelection(rect, displayID);
    };

    const auto handle = [&](const std::string& line) {
        std::istringstream words(line);
        std::string command, value;
        words >> command >> value;
        auto* observer = coordinator->systemState();
        using Cause = ScreenSystemSuspensionCause;
        if (command == "start") {
            coordinator->start();
        } else if (command == "stop") {
            coordinator->stop();
        } else if (command == "allow" || command == "deny") {
            coordinator->resolveScreenConsent(command == "allow");
        } else if (command == "cloud-allow" || command == "cloud-deny") {
            coordinator->resolveCloudConsent(command == "cloud-allow");
        } else if (command == "continue") {
            coordinator->continueAfterUsageLimit();
        } else if (command == "revoke") {
            coordinator->revokeCloudConsent();
        } else if (command == "region") {
            if (const auto rect = regionArgument("screen-session", "region", value))
                commitRegion(*rect);
            else
                fmt::print("region X,Y,W,H\n");
        } else if (command == "reselect") {
            coordinator->reselectRegion();
        } else if (command == "lock" || command == "unlock") {
            command == "lock" ? observer->suspend(Cause::screenLocked) : observer->resume(Cause::screenLocked);
        } else if (command == "sleep" || command == "wake") {
            command == "sleep" ? observer->suspend(Cause::systemSleep) : observer->resume(Cause::systemSleep);
        } else if (command == "display") {
            observer->displayParametersChanged();
        } else if (command == "quit") {
            quit = true;
        } else if (!command.empty()) {
            fmt::print("commands: start stop allow deny cloud-allow cloud-deny continue revoke region X,Y,W,H "
                       "reselect lock unlock sleep wake display quit\n");
        }
        std::fflush(stdout);
    };

    // With a region given, the first activation that asks for one gets it.
    std::thread reader([&main, &handle, &quit] {
        std::string line;
        while (std::getline(std::cin, line))
            boost::asio::post(main, [&handle, line] { handle(line); });
        boost::asio::post(main, [&quit] { quit = true; });
    });
    if (region) {
        coordinator->environment().makeInitialSelectionController = [&picker, &region, &commitRegion] {
            picker = std::make_shared<PrintingPicker>();
            if (region) {
                const auto rect = *region;
                region.reset();
                boost::asio::post(runtime::MainThread::executor(), [&commitRegion, rect] { commitRegion(rect); });
            }
            return picker;
        };
    }
    auto guard = boost::asio::make_work_guard(main);
    // A failure of one handler is reported and the session goes on: the reader thread must be let
    // go and the temporary folder removed whatever happens.
    const auto runOne = [&](const auto& step) {
        try {
            step();
        } catch (const std::exception&) {
            fmt::print("error: a step failed\n");
            std::fflush(stdout);
        }
    };
    while (!quit)
        runOne([&] { main.run_one(); });
    coordinator->stop();
    auto tail = coordinator->chain();
    for (int i = 0; i < 300 && tail && !tail->isDone(); ++i)
        runOne([&] { main.run_one_for(std::chrono::milliseconds(10)); });
    reader.detach();
    // _Exit runs no destructor.
    made->remove();
    std::fflush(stdout);
    endOnStopSignal();
    std::_Exit(0);
}

}  // namespace velmora::dev
