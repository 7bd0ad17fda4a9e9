// velmora-dev resolve: resolves the saved model selection as a caption session start would (or, with
// --screen, the translation stage as screen translation would), prints what each stage got or the
// refusal shown to the user, then gives everything back. The defaults are only read.

#include "consent/credentials/keychain_credential_store.hpp"
#include "core/preferences/preferences.hpp"
#include "engines/apple/factories/apple_engine_factories.hpp"
#include "models/session/session_engine_resolver.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/libsecret_keychain_backend.hpp"
#include "runtime/main_thread.hpp"
#include "tools/velmora-dev/subcommand.hpp"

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
    fmt::print("{:<14}{} ({}, revision {})\n", label, snapshot.safeDisplayName, a.profileID.rawValue, a.profileRevision);
    fmt::print("{:<14}provider {}, model {}, location {}\n", "", a.providerID.rawValue, a.modelID,
               models::toString(a.executionLocation));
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
runtime::Awaitable<int> resolveAndRetire(models::SessionEngineResolver& resolver, const core::LanguageDirection& direction,
                                         bool screen)
{
    const auto sessionID = platform::randomUuid();
    fmt::print("session:      {}\n", platform::uuidString(sessionID));
    std::optional<SessionEngineResolverError> refusal;
    try {
        if (screen) {
            // Screen translation has no stored consent to send screen text to the cloud yet.
            fmt::print("screen-text cloud consent: not given\n");
            auto preparing = resolver.resolveTranslationStage(sessionID, direction, false);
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
        fmt::print("refused:      {} ({})\n", refusal->userMessage(), models::toString(refusal->errorCase()));
        co_return 1;
    }
    fmt::print("retired:      engines torn down, leases released\n");
    co_return 0;
}

} // namespace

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
    const auto defaultsFile = files::AppFolders::fromEnvironment().defaultsFile();
    auto defaults = std::make_shared<defaults::UserDefaults>(
        defaultsFile, [](const std::filesystem::path&, std::string_view) -> std::expected<void, std::error_code> { return {}; });
    const core::Preferences preferences(defaults);

    boost::asio::io_context io;
    runtime::MainThread::bind(io.get_executor());
    runtime::WorkerPool pool(2);

    auto apple = engines::apple::AppleEngineEnvironment::live(pool.executor());
    const auto registry = providers::makeProviderRegistry(providers::ModelProviderDescriptor::builtIn(),
                                                          engines::apple::appleTranscriptionFactories(apple),
                                                          engines::apple::appleTranslationFactories(apple));
    models::ModelProfileStore store(*defaults, registry, [preferences] { return preferences.loadLanguageDirection(); });
    try {
        store.loadDocument();
    } catch (const models::ModelProfileStoreException&) {
        // Settings that could not be read leave the store not loaded, which resolution refuses.
    }
    auto authority = std::make_shared<models::SessionDirectionAuthority>(preferences);
    const auto direction = authority->sessionDirection();

    int status = 1;
    {
        auto keychain = std::make_shared<platform::keychain::DeadlineKeychainBackend>(
            std::make_shared<platform::keychain::LibsecretKeychainBackend>(platform::keychain::modelProviderService()),
            platform::keychain::defaultKeychainCallTimeout);
        models::SessionEngineResolver::Configuration configuration;
        configuration.configurationProvider = std::make_shared<models::ModelProfileStoreConfiguration>(store);
        configuration.registry = registry;
        configuration.credentialStore = std::make_shared<consent::KeychainCredentialStore>(keychain);
        configuration.cloudHostResolver =
            std::make_shared<providers::CloudHostResolver>(std::make_shared<providers::SystemDNSAddressLookup>());
        configuration.directionProvider = models::sessionDirectionProvider(authority);
        configuration.startAuthorityProvider = models::startModelAuthorityProvider(authority);
        configuration.executor = pool.executor();
        configuration.clock = std::make_shared<runtime::SystemClock>();
        models::SessionEngineResolver resolver(configuration);

        fmt::print("defaults:     {}\n", defaultsFile.string());
        fmt::print("direction:    {} → {}\n", direction.source.rawValue, direction.target.rawValue);
        fmt::print("document:     {}\n", describe(store.loadStatus()));
        bool finished = false;
        auto keepRunning = boost::asio::make_work_guard(io);
        boost::asio::co_spawn(
            io,
            [&]() -> runtime::Awaitable<void> {
                auto resolving = resolveAndRetire(resolver, direction, screen);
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

} // namespace velmora::dev
