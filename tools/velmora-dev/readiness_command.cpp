// velmora-dev readiness: whether a caption session could start now, for the language direction
// and the model selection saved in the user's defaults. The defaults are only read: the profile
// store's first-launch write goes nowhere.

#include "core/preferences/preferences.hpp"
#include "engines/apple/readiness/model_readiness_coordinator.hpp"
#include "platform/files/files.hpp"
#include "runtime/main_thread.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>

namespace velmora::dev {

namespace {

using engines::apple::ModelAssetState;
using engines::apple::ModelReadinessStageIdentity;

std::string describe(const ModelAssetState& state)
{
    switch (state.kind) {
    case ModelAssetState::Kind::ready: return "ready";
    case ModelAssetState::Kind::notReady: return fmt::format("not ready ({:.0f}%)", state.progress * 100);
    case ModelAssetState::Kind::failed: return "failed: " + state.reason.userMessage();
    }
    return "?";
}

std::string describe(const std::optional<ModelReadinessStageIdentity>& identity)
{
    if (!identity)
        return "-";
    return fmt::format("{} (revision {}, {}, {})", identity->profileID.rawValue, identity->revision,
                       identity->executionLocation ? std::string(models::toString(*identity->executionLocation))
                                                   : "not found",
                       identity->isSelectable ? "selectable" : "not selectable");
}

std::string_view describe(models::ModelProfileLoadStatus status)
{
    using enum models::ModelProfileLoadStatus;
    switch (status) {
    case notLoaded: return "notLoaded";
    case missing: return "missing";
    case valid: return "valid";
    case corrupt: return "corrupt";
    case unsupportedNewer: return "unsupportedNewer";
    }
    return "?";
}

}  // namespace

int runReadiness(std::span<const std::string> arguments)
{
    if (!arguments.empty()) {
        fmt::print(stderr, "usage: velmora-dev readiness\n");
        return usageError;
    }
    const auto defaultsFile = files::AppFolders::fromEnvironment().defaultsFile();
    auto defaults = std::make_shared<defaults::UserDefaults>(
        defaultsFile, defaults::UserDefaults::Options{.mode = defaults::UserDefaults::Mode::inMemory});
    const auto direction = core::Preferences(defaults).loadLanguageDirection();

    boost::asio::io_context io;
    runtime::MainThread::bind(io.get_executor());
    runtime::WorkerPool pool(2);
    models::ModelProfileStore store(*defaults, providers::ProviderDescriptorCatalog::builtIn(),
                                    [direction] { return direction; });
    try {
        store.loadDocument();
    } catch (const models::ModelProfileStoreException&) {
        // As in the application: settings that could not be read leave the store not loaded,
        // which readiness reports as the reason not to start.
    }

    auto preparation = engines::apple::AssetPreparation::make(direction,
                                                              [&pool](const core::LanguageDirection& wanted) {
                                                                  return engines::apple::makeAppleAssetEngines(
                                                                      wanted, pool.executor());
                                                              },
                                                              nullptr, {});
    auto coordinator = engines::apple::ModelReadinessCoordinator::make(preparation, [&store] {
        return engines::apple::OptionalSelection(engines::apple::ModelReadinessCoordinator::selectionState(store));
    });
    preparation->prepare(direction);
    coordinator->reevaluate();

    // The on-device checks only look at installed files; a minute is a guard, not an expectation.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!preparation->prepareTask()->isDone() && std::chrono::steady_clock::now() < giveUp)
        io.run_one_for(std::chrono::milliseconds(10));
    io.poll();

    const auto& selection = coordinator->currentSelection();
    const auto& state = coordinator->state();
    fmt::print("defaults:     {}\n", defaultsFile.string());
    fmt::print("direction:    {} → {}\n", escapedShortened(direction.source.rawValue, 64),
               escapedShortened(direction.target.rawValue, 64));
    fmt::print("document:     {}\n", describe(store.loadStatus()));
    fmt::print("transcription {}\n              assets: {}\n",
               describe(selection ? selection->transcription : std::nullopt),
               describe(preparation->stageStates().transcription));
    fmt::print("translation   {}\n              assets: {}\n",
               describe(selection ? selection->translation : std::nullopt),
               describe(preparation->stageStates().translation));
    fmt::print("readiness:    {}", engines::apple::toString(state.kind));
    if (state.kind == engines::apple::ModelReadinessState::Kind::preparing)
        fmt::print(" ({:.0f}%)", state.progress * 100);
    fmt::print("\n");
    if (state.kind == engines::apple::ModelReadinessState::Kind::blocked)
        fmt::print("reason:       {}\n", state.reason);
    runtime::MainThread::unbind();
    return state.kind == engines::apple::ModelReadinessState::Kind::ready ? 0 : 1;
}

}  // namespace velmora::dev
