// velmora-dev resolve: resolves the saved model selection as a caption session start would (or, with
// --screen, the translation stage as screen translation would), prints what each stage got or the
// refusal shown to the user, then gives everything back. The defaults are only read.

#include "runtime/main_thread.hpp"
#include "state/records/failure_texts.hpp"
#include "tools/velmora-dev/saved_settings_resolver.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace velmora::dev {

namespace {

using models::SessionEngineResolverError;

void printStage(std::string_view label, const providers::ResolvedStageSnapshot& snapshot)
{
    const auto& a = snapshot.assignment;
    // Names and identifiers come from the saved settings: printed escaped.
    fmt::print("{:<14}{} ({}, revision {})\n", label, escapedControls(snapshot.safeDisplayName),
               escapedControls(a.profileID.rawValue), a.profileRevision);
    fmt::print("{:<14}provider {}, model {}, location {}\n", "", escapedControls(a.providerID.rawValue),
               escapedControls(a.modelID), models::toString(a.executionLocation));
    fmt::print("{:<14}route boundary {}, lease {}\n", "",
               a.validatedRoute ? std::string(providers::toString(a.validatedRoute->boundary)) : std::string("-"),
               a.credentialLeaseID ? platform::uuidString(*a.credentialLeaseID) : std::string("none"));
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

// Resolves, prints and retires; the exit status.
runtime::Awaitable<int> resolveAndRetire(models::SessionEngineResolver& resolver,
                                         const core::LanguageDirection& direction, bool screen, bool screenCloudConsent)
{
    const auto sessionID = platform::randomUuid();
    fmt::print("session:      {}\n", platform::uuidString(sessionID));
    std::optional<SessionEngineResolverError> refusal;
    try {
        if (screen) {
            // The consent screen translation stores, read as it reads it.
            fmt::print("screen-text cloud consent: {}\n", screenCloudConsent ? "given" : "not given");
            auto preparing = resolver.resolveTranslationStage(sessionID, direction, screenCloudConsent);
            const auto prepared = co_await std::move(preparing);
            printStage("translation", prepared.snapshot);
            auto retiring = prepared.retire();
            co_await std::move(retiring);
        } else {
            auto resolving = resolver.resolveSession(sessionID);
            const auto pair = co_await std::move(resolving);
            printStage("transcription", pair.snapshot.transcription());
            printStage("translation", pair.snapshot.translation());
            std::string onDevice;
            for (const auto stage : pair.snapshot.appleOnDeviceStages())
                onDevice += (onDevice.empty() ? "" : ", ") + std::string(models::toString(stage));
            fmt::print("on device:    {}\n", onDevice.empty() ? "none" : onDevice);
            // The session never starts: its engines are torn down and its leases ended.
            auto tearing = pair.teardownUnstartedEngines();
            co_await std::move(tearing);
            auto retiring = pair.credentialRetirement->retireAll();
            co_await std::move(retiring);
        }
    } catch (const SessionEngineResolverError& error) {
        refusal = error;
    }
    if (refusal) {
        // What the panel says of a start refused so: the keyring's state or a key that does not
        // open, where it was the cause, in place of the generic text of a missing credential.
        const auto text = state::resolverFailureStatusText(*refusal);
        fmt::print("refused:      {} ({})\n", text.value_or(refusal->userMessage()),
                   models::toString(refusal->errorCase()));
        if (text)
            fmt::print("panel says:   {}\n", *text);
        co_return 1;
    }
    fmt::print("retired:      engines torn down, leases released\n");
    co_return 0;
}

}  // namespace

int runResolve(std::span<const std::string> arguments)
{
    bool screen = false;
    for (const auto& argument : arguments) {
        if (argument != "--screen") {
            fmt::print(stderr, "usage: velmora-dev resolve [--screen]\n");
            return usageError;
        }
        screen = true;
    }
    boost::asio::io_context io;
    runtime::MainThread::bind(io.get_executor());
    runtime::WorkerPool pool(2);

    int status = 1;
    {
        SavedSettingsResolver saved(pool.executor());
        auto& resolver = saved.resolver();
        const auto direction = saved.direction();
        fmt::print("defaults:     {}\n", saved.defaultsFile().string());
        fmt::print("direction:    {} → {}\n", escapedShortened(direction.source.rawValue, 64),
                   escapedShortened(direction.target.rawValue, 64));
        fmt::print("document:     {}\n", describe(saved.documentStatus()));
        bool finished = false;
        auto keepRunning = boost::asio::make_work_guard(io);
        boost::asio::co_spawn(
            io,
            [&]() -> runtime::Awaitable<void> {
                auto resolving = resolveAndRetire(resolver, direction, screen, saved.screenCloudConsentGiven());
                status = co_await std::move(resolving);
                finished = true;
            },
            boost::asio::detached);
        // The resolution bounds itself with its preflight deadline; the loop ends when it does.
        while (!finished)
            io.run_one();
        keepRunning.reset();
    }
    pool.join();
    runtime::MainThread::unbind();
    return status;
}

}  // namespace velmora::dev
