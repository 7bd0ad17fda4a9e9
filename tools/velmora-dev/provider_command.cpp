// velmora-dev provider: a provider family's loopback fake, and translations and model lists through
// the adapters against a profile file (the fake's, or a real service with the person's own key).
// The key is read from the environment variable the profile names and never printed.

#include "consent/credentials/keychain_credential_store.hpp"
#include "models/session/prepared_stage_resolver.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/descriptors/provider_descriptor.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/streaming/streaming_factory.hpp"
#include "providers/external/translation/translation_factory.hpp"
#include "providers/external/transport/default_transport.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/gemini/fake/gemini_fake.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/gemini/gemini_format.hpp"
#include "providers/ollama/fake/ollama_fake.hpp"
#include "providers/ollama/ollama_factory.hpp"
#include "providers/openai/factories/openai_transcription_factories.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "providers/openai/realtime/run_coordinator.hpp"
#include "providers/openai/wire/rest_formats.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/wire/output_guard.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/profile_engines.hpp"
#include "tools/velmora-dev/provider_profile.hpp"
#include "tools/velmora-dev/provider_transcribe.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/number_arguments.hpp"
#include "tools/velmora-dev/terminal_text.hpp"
#include "tools/velmora-dev/wav_input.hpp"
#include "usage/records/decimal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <future>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace velmora::dev {

namespace fs = std::filesystem;

namespace {

namespace fs = std::filesystem;
using models::ExecutionLocation;
using models::ModelStage;
using namespace providers;
using providers::openai::testing::FakeProtocol;

constexpr std::string_view fakeKeyVariable = "VELMORA_FAKE_API_KEY";

constexpr std::string_view geminiHost = "generativelanguage.googleapis.com";

// ---- serve-fake --------------------------------------------------------------------------------

// A fake's profile folder or a command's settings: made new (mkdtemp, 0700), so that nobody can
// have prepared it or a link in it, and removed when its owner ends however it ends.
files::TemporaryFolder temporaryFolder(std::string_view prefix)
{
    auto made = files::TemporaryFolder::make(prefix);
    if (!made)
        throw std::runtime_error(fmt::format("cannot make a temporary folder: {}", made.error().message()));
    return std::move(*made);
}

// The Gemini fake over TLS under the official host name (its profile dials it), or the Ollama fake
// over plain HTTP on 127.0.0.1.
int serveLLMFake(const std::string& protocol, std::uint16_t port, const std::string& mode, bool listModes)
{
    const bool gemini = protocol == "gemini";
    if (listModes) {
        if (gemini)
            for (const auto& known : gemini::testing::fakeModes())
                fmt::print("{:<22} {}\n", known.name, known.description);
        else
            for (const auto& known : ollama::testing::fakeModes())
                fmt::print("{:<22} {}\n", known.name, known.description);
        return 0;
    }
    if (gemini ? !gemini::testing::isFakeMode(mode) : !ollama::testing::isFakeMode(mode)) {
        fmt::print(stderr, "velmora-dev provider serve-fake: unknown mode \"{}\" (--list-modes lists them)\n", mode);
        return usageError;
    }
    // A stop signal is the fake's end; its folder goes on the way out.
    const StopSignalClaim claim;
    std::unique_ptr<gemini::testing::GeminiFakeService> geminiFake;
    std::unique_ptr<ollama::testing::OllamaFakeService> ollamaFake;
    std::uint16_t listening = 0;
    if (gemini) {
        geminiFake = std::make_unique<gemini::testing::GeminiFakeService>(mode, port);
        listening = geminiFake->port();
    } else {
        ollamaFake = std::make_unique<ollama::testing::OllamaFakeService>(mode, port);
        listening = ollamaFake->port();
    }
    const auto madeFolder = temporaryFolder(fmt::format("velmora-fake-{}-{}", protocol, listening));
    const auto& folder = madeFolder.path();
    DevProfile profile;
    std::string origin;
    if (gemini) {
        profile.provider = std::string(providerIDs::geminiOfficial);
        profile.executionLocation = ExecutionLocation::cloudService;
        profile.models["translation"] = gemini::testing::fakeModel;
        profile.keyEnvironmentVariable = fakeKeyVariable;
        origin = fmt::format("https://{}:{}", geminiHost, listening);
    } else {
        profile.provider = std::string(providerIDs::ollamaNative);
        profile.executionLocation = ExecutionLocation::localService;
        profile.models["translation"] = ollama::testing::fakeModel;
        origin = fmt::format("http://127.0.0.1:{}", listening);
        profile.origin = origin;
    }
    publishFakeProfile(profile, folder, origin, mode, gemini ? std::optional(listening) : std::nullopt);
    if (gemini)
        fmt::print("the fake takes only its own key: export {}={}\n", fakeKeyVariable, gemini::testing::fakeKey);
    fmt::print("serving until interrupted\n");
    std::fflush(stdout);
    waitForStopSignal();
    takeStopSignal();
    fmt::print("{} request(s) answered\n", gemini ? geminiFake->requests().size() : ollamaFake->requests().size());
    return 0;
}

// The external-compatible fake over plain HTTP on 127.0.0.1, or over TLS under `tlsHost`: the
// loopback literal is a local service on loopback HTTPS, a name of the test certificate a cloud
// service that the profile dials at 127.0.0.1. With `listen`, the fake listens on that address
// instead (a network of the caller's own where a public address stands on the loopback device).
int serveExternalFake(std::uint16_t port, const std::string& mode, bool listModes,
                      const std::optional<std::string>& tlsHost, const std::optional<std::string>& listen)
{
    namespace fake = external::testing;
    if (listModes) {
        for (const auto& known : fake::fakeModes())
            fmt::print("{:<22} {}\n", known.name, known.description);
        return 0;
    }
    if (!fake::isFakeMode(mode)) {
        fmt::print(stderr, "velmora-dev provider serve-fake: unknown mode \"{}\" (--list-modes lists them)\n", mode);
        return usageError;
    }
    const bool cloud = tlsHost && !platform::net::canonicalIPLiteral(*tlsHost);
    if (tlsHost && !cloud && *tlsHost != "127.0.0.1") {
        fmt::print(stderr, "velmora-dev provider serve-fake: a local TLS fake serves under 127.0.0.1\n");
        return usageError;
    }
    if (listen && !platform::net::canonicalIPLiteral(*listen)) {
        fmt::print(stderr, "velmora-dev provider serve-fake: --listen takes an IP address\n");
        return usageError;
    }
    const StopSignalClaim claim;
    fake::ExternalFakeService service(mode, tlsHost.has_value(), port, listen.value_or("127.0.0.1"));
    const auto madeFolder = temporaryFolder(fmt::format("velmora-fake-external-{}", service.port()));
    const auto& folder = madeFolder.path();
    DevProfile profile;
    profile.provider = std::string(providerIDs::externalCompatible);
    profile.executionLocation = cloud ? ExecutionLocation::cloudService : ExecutionLocation::localService;
    profile.models["translation"] = fake::fakeTranslationModel;
    profile.models["transcription"] = fake::fakeTranscriptionModel;
    const auto origin =
        fmt::format("{}://{}:{}", tlsHost ? "https" : "http", tlsHost.value_or("127.0.0.1"), service.port());
    profile.origin = origin;
    if (cloud)
        profile.keyEnvironmentVariable = fakeKeyVariable;
    publishFakeProfile(profile, folder, origin, mode, tlsHost ? std::optional(service.port()) : std::nullopt);
    if (cloud)
        fmt::print("the fake takes any key; for example: export {}=sk-fake\n", fakeKeyVariable);
    fmt::print("serving until interrupted\n");
    std::fflush(stdout);
    waitForStopSignal();
    takeStopSignal();
    fmt::print("{} request(s) answered, {} transcription socket(s) opened\n", service.requests().size(),
               service.socketConnections());
    return 0;
}

int runServeFake(std::span<const std::string> arguments)
{
    std::string protocol;
    std::uint16_t port = 0;
    std::string mode = "translate";
    std::optional<std::string> tlsHost;
    std::optional<std::string> listen;
    bool listModes = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--protocol" && hasValue)
            protocol = arguments[++i];
        else if (argument == "--port" && hasValue) {
            // 0, as when the option is left out: any free port.
            const auto number =
                boundedArgument<std::uint16_t>("provider serve-fake", "--port", arguments[++i], 0, 65535);
            if (!number)
                return usageError;
            port = *number;
        } else if (argument == "--mode" && hasValue)
            mode = arguments[++i];
        else if (argument == "--tls" && hasValue)
            tlsHost = arguments[++i];
        else if (argument == "--listen" && hasValue)
            listen = arguments[++i];
        else if (argument == "--list-modes")
            listModes = true;
        else
            return usageError;
    }
    if (protocol == "gemini" || protocol == "ollama")
        return serveLLMFake(protocol, port, mode, listModes);
    if (protocol == "external")
        return serveExternalFake(port, mode, listModes, tlsHost, listen);
    if (listen) {
        fmt::print(stderr, "velmora-dev provider serve-fake: --listen is for the external fake\n");
        return usageError;
    }
    if (protocol != "openai" && protocol != "compatible")
        return usageError;
    if (listModes) {
        for (const auto& known : openai::testing::fakeModes())
            fmt::print("{:<16} {}\n", known.name, known.description);
        return 0;
    }
    if (!openai::testing::isFakeMode(mode)) {
        fmt::print(stderr, "velmora-dev provider serve-fake: unknown mode \"{}\" (--list-modes lists them)\n", mode);
        return usageError;
    }
    const bool official = protocol == "openai";
    if (official && tlsHost && *tlsHost != "api.openai.com") {
        fmt::print(stderr, "velmora-dev provider serve-fake: the openai fake serves only under api.openai.com\n");
        return usageError;
    }
    // The egress rules refuse a name that resolves to a loopback address, so a compatible TLS fake
    // is reached under the loopback literal, which the test certificate names too.
    if (!official && tlsHost && *tlsHost != "127.0.0.1") {
        fmt::print(stderr, "velmora-dev provider serve-fake: a compatible TLS fake serves under 127.0.0.1\n");
        return usageError;
    }

    const StopSignalClaim claim;

    const bool tls = official || tlsHost.has_value();
    openai::testing::OpenAIFakeService fake(official ? FakeProtocol::openai : FakeProtocol::compatible, mode, tls,
                                            port);
    const auto madeFolder = temporaryFolder(fmt::format("velmora-fake-{}-{}", protocol, fake.port()));
    const auto& folder = madeFolder.path();

    DevProfile profile;
    profile.provider = official ? std::string(providerIDs::openAIOfficial) : std::string(providerIDs::openAICompatible);
    profile.executionLocation = official ? ExecutionLocation::cloudService : ExecutionLocation::localService;
    profile.models["translation"] = openai::testing::fakeTranslationModel;
    profile.models["transcription"] = "fake-transcribe-1";
    profile.keyEnvironmentVariable = fakeKeyVariable;
    const std::string host = official ? "api.openai.com" : tlsHost.value_or("127.0.0.1");
    const auto origin = fmt::format("{}://{}:{}", tls ? "https" : "http", host, fake.port());
    if (!official)
        profile.origin = origin;
    publishFakeProfile(profile, folder, origin, mode, tls ? std::optional(fake.port()) : std::nullopt);
    fmt::print("the fake takes any key; for example: export {}=sk-fake\nserving until interrupted\n", fakeKeyVariable);
    std::fflush(stdout);
    waitForStopSignal();
    takeStopSignal();
    fmt::print("{} request(s) answered\n", fake.requests().size());
    return 0;
}

// ---- the engine context, as the session resolver would make it ---------------------------------

// Developer use only: admits every valid runtime envelope of the session, as a consent given now,
// and prints each attempt the first time it is asked about it, with the wait since the previous one.
struct DeveloperEgressGate final : ProviderConsentEgressGate {
    platform::Uuid session;
    bool admits(const ProviderOperationEnvelope& envelope, Date) const override
    {
        std::lock_guard lock(mutex);
        if (!seen.insert(envelope.attemptID).second)
            return envelope.isValid();
        const auto now = std::chrono::steady_clock::now();
        if (previous)
            fmt::print("attempt {} after {} ms\n", envelope.attemptNumber,
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous).count());
        else
            fmt::print("attempt {}\n", envelope.attemptNumber);
        previous = now;
        return envelope.isValid();
    }
    std::optional<platform::Uuid> sessionID() const override { return session; }
    mutable std::mutex mutex;
    mutable std::set<platform::Uuid> seen;
    mutable std::optional<std::chrono::steady_clock::time_point> previous;
};

// Prints each usage record as it arrives.
struct PrintingUsageSink final : usage::ProviderUsageSink {
    runtime::Awaitable<void> record(usage::ProviderUsageRecord record) override
    {
        const auto& fields = record.fields();
        fmt::print("usage: {} {} {}\n", usage::toString(*fields.metric), usage::decimalText(*fields.value),
                   usage::toString(*fields.unit));
        co_return;
    }
};

// Everything one command builds and keeps alive while it runs.
struct Session {
    // Made first and so ended last: a stop signal while the session lives ends the command's wait
    // (runOn), and everything below goes as at any end.
    StopSignalClaim claim;
    DevProfile profile;
    boost::asio::io_context io;
    // Removed after everything below it.
    std::optional<files::TemporaryFolder> folder;
    std::unique_ptr<defaults::UserDefaults> defaults;
    ProviderEnvironment environment;
    ValidatedProviderOrigin officialOrigin = openai::publicOpenAIProviderOrigin();
    ValidatedProviderOrigin geminiOrigin = gemini::publicGeminiProviderOrigin();
    consent::KeychainCredentialStore credentials{std::make_shared<platform::keychain::InMemoryKeychainBackend>()};
    std::shared_ptr<consent::ModelCredentialLease> lease;
    std::optional<models::CredentialID> credentialID;
    std::shared_ptr<external::ExternalProviderTransportClient> externalClient;
    std::optional<external::ProviderCapabilitiesResponse> capabilities;
    ResolvedProviderContext context;
};

bool isOfficial(const DevProfile& profile) { return profile.provider == providerIDs::openAIOfficial; }
bool isGemini(const DevProfile& profile) { return profile.provider == providerIDs::geminiOfficial; }
bool isOllama(const DevProfile& profile) { return profile.provider == providerIDs::ollamaNative; }

bool isExternal(const DevProfile& profile) { return profile.provider == providerIDs::externalCompatible; }

// The temporary folder, the environment (dialling a TLS fake through the host seam) and the
// external client over it.
void setUp(Session& session)
{
    auto& profile = session.profile;
    session.folder = temporaryFolder("velmora-dev-provider");
    // A LAN plain-HTTP consent lives only in this temporary defaults file.
    session.defaults = std::make_unique<defaults::UserDefaults>(session.folder->path() / "defaults.json");
    auto made = profileEnvironment(&profile, session.io.get_executor(),
                                   std::make_shared<consent::LANHTTPConsentStore>(*session.defaults));
    session.environment = std::move(made.environment);
    session.officialOrigin = made.openAIOrigin;
    session.geminiOrigin = made.geminiOrigin;
    if (isExternal(profile))
        session.externalClient = external::makeExternalProviderTransport(session.environment);
}

// The key from the profile's variable, stored and leased as the session resolver would.
runtime::Awaitable<void> takeLease(Session& session, ModelStage stage)
{
    const auto& profile = session.profile;
    if (profile.keyEnvironmentVariable.empty())
        co_return;
    const char* key = std::getenv(profile.keyEnvironmentVariable.c_str());
    if (key == nullptr || *key == '\0')
        throw std::runtime_error("the key variable " + profile.keyEnvironmentVariable + " is not set");
    const models::CredentialID credential{platform::randomUuid()};
    auto secret =
        std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(key));
    auto storing = session.credentials.storeSecret(std::move(secret), credential);
    co_await std::move(storing);
    const models::CredentialReference reference{credential, models::CredentialKind::bearerToken, true, Date::now()};
    auto leasing = session.credentials.lease(reference, stage);
    session.lease = co_await std::move(leasing);
    session.credentialID = credential;
}

// A user-configured origin and what it classifies as for the profile's execution location; plain
// HTTP on the LAN gets this run's consent.
runtime::Awaitable<std::pair<ValidatedProviderOrigin, EndpointBoundaryClassification>>
configuredOrigin(Session& session)
{
    const auto& profile = session.profile;
    if (!profile.origin)
        throw std::runtime_error("a user-configured profile names its origin");
    auto origin = ValidatedProviderOrigin::fromURL(*profile.origin);
    if (!origin)
        throw std::runtime_error("the profile's origin is not a service origin");
    std::optional<std::vector<ResolvedIPAddress>> addresses;
    // A cloud name is admitted by the cloud resolver when a request dials it, not classified here.
    if (!platform::net::canonicalIPLiteral(origin->host) &&
        profile.executionLocation != ExecutionLocation::cloudService) {
        auto looking = session.environment.hostLookup->addresses(origin->host);
        addresses = co_await std::move(looking);
    }
    OptionalResolvedAddresses seen = std::nullopt;
    if (addresses)
        seen = std::span<const ResolvedIPAddress>(*addresses);
    auto classification =
        EndpointBoundaryClassification::classify(origin->scheme, origin->host, profile.executionLocation, seen);
    if (!classification)
        throw std::runtime_error("the profile's origin does not fit its execution location");
    if (classification->securityClass == EndpointSecurityClass::lanHTTP)
        consent::recordLANHTTPConsent(*session.environment.lanHTTPConsentStore, *origin,
                                      consent::currentLANHTTPPolicyVersion, Date::now());
    co_return std::pair{*origin, *classification};
}

runtime::Awaitable<void> prepare(Session& session, ModelStage stage)
{
    auto& profile = session.profile;
    const bool official = isOfficial(profile);
    if (!official && !isGemini(profile) && !isOllama(profile) && !isExternal(profile) &&
        profile.provider != providerIDs::openAICompatible)
        throw std::runtime_error("the profile names a provider these commands do not build: " +
                                 escapedControls(profile.provider));
    if (!session.folder)
        setUp(session);
    auto leasing = takeLease(session, stage);
    co_await std::move(leasing);

    ValidatedProviderRoute route;
    route.stage = stage;
    const auto model = profile.models.find(std::string(json::enumToString(stage)));
    if (model == profile.models.end())
        throw std::runtime_error(fmt::format("the profile names no {} model", json::enumToString(stage)));
    route.modelID = model->second;
    route.capabilityFingerprint = "velmora-dev";
    route.providerID = ProviderID{profile.provider};
    route.executionLocation = profile.executionLocation;
    route.validatedAt = Date::now();
    if (isGemini(profile)) {
        route.origin = gemini::publicGeminiProviderOrigin();
        route.rootAbsolutePath = "/v1beta/models/" + route.modelID + ":generateContent";
        route.protocolVersion = "gemini-generate-content-v1beta";
        route.boundary = ProcessingBoundary::publicCloud;
        route.securityClass = EndpointSecurityClass::cloudHTTPS;
    } else if (official) {
        route.origin = openai::publicOpenAIProviderOrigin();
        route.rootAbsolutePath = stage == ModelStage::translation ? "/v1/responses" : "/v1/realtime";
        route.protocolVersion = stage == ModelStage::translation ? "openai-responses-v1" : "openai-realtime-v1";
        route.boundary = ProcessingBoundary::publicCloud;
        route.securityClass = EndpointSecurityClass::cloudHTTPS;
    } else if (isExternal(profile)) {
        // Route and fingerprint from a fresh fetch, as the availability check derives them.
        auto locating = configuredOrigin(session);
        const auto [origin, classification] = co_await std::move(locating);
        auto fetching = session.externalClient->fetchCapabilities(origin, classification.securityClass, session.lease);
        session.capabilities = co_await std::move(fetching);
        const auto fingerprint = session.capabilities->capabilityFingerprint(stage, route.modelID);
        if (!fingerprint)
            throw std::runtime_error("the service does not offer the profile's model in exactly one stage entry");
        route = session.capabilities->validatedRoute(stage, route.modelID, origin, *fingerprint,
                                                     profile.executionLocation, classification);
    } else {
        auto locating = configuredOrigin(session);
        const auto [origin, classification] = co_await std::move(locating);
        route.origin = origin;
        if (isOllama(profile)) {
            route.rootAbsolutePath = "/api/chat";
            route.protocolVersion = "ollama-native-v1";
        } else {
            route.rootAbsolutePath = stage == ModelStage::translation ? "/v1/chat/completions" : "/v1/realtime";
            route.protocolVersion = "openai-compatible-v1";
        }
        route.boundary = classification.boundary;
        route.securityClass = classification.securityClass;
    }

    auto& assignment = session.context.snapshot.assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = stage;
    assignment.profileID = models::ModelProfileID{"velmora-dev"};
    assignment.profileRevision = 1;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = profile.executionLocation;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.validatedRoute = route;
    session.context.snapshot.safeDisplayName = "velmora-dev";
    session.context.direction = {{profile.source}, {profile.target}};
    session.context.usageSink = std::make_shared<PrintingUsageSink>();
    if (profile.executionLocation == ExecutionLocation::cloudService) {
        auto gate = std::make_shared<DeveloperEgressGate>();
        gate->session = platform::randomUuid();
        session.context.consentGate = gate;
    }
    if (session.lease) {
        assignment.credentialID = session.credentialID;
        assignment.credentialLeaseID = session.lease->leaseID();
        session.context.authorization = session.lease;
    }
}

template <class T>
T runOn(boost::asio::io_context& io, runtime::Awaitable<T> work)
{
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.restart();
    // A stop signal stops the loop (at once when it came before); the work is dropped with it.
    const StopSignalClaim stopping([&io](int) { io.stop(); });
    // Until the result is there, not until the loop runs dry: an engine may keep a socket open
    // (its preflight connection) that the next call goes on to use.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (io.run_one() == 0)
            break;
    throwIfStopSignal();
    return future.get();
}

void printFailure(const ModelProviderFailure& failure)
{
    std::string_view provenance = "none";
    if (failure.contentRejectionProvenance) {
        switch (*failure.contentRejectionProvenance) {
        case ProviderContentRejectionProvenance::providerSafety: provenance = "providerSafety"; break;
        case ProviderContentRejectionProvenance::appHeuristic: provenance = "appHeuristic"; break;
        case ProviderContentRejectionProvenance::opaque: provenance = "opaque"; break;
        }
    }
    fmt::print("failure: {} {} (provenance {})\n", toString(failure.code), failure.userMessage, provenance);
}

std::optional<fs::path> profileArgument(std::span<const std::string> arguments, std::vector<std::string>& rest)
{
    std::optional<fs::path> profile;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--profile" && i + 1 < arguments.size())
            profile = arguments[++i];
        else
            rest.push_back(arguments[i]);
    }
    return profile;
}

// ---- translate ---------------------------------------------------------------------------------

// The external client with each translate request's size and time printed as it ends.
struct TimedExternalTransport final : external::ExternalProviderTransport {
    explicit TimedExternalTransport(std::shared_ptr<external::ExternalProviderTransport> inner)
        : inner(std::move(inner))
    {
    }
    runtime::Awaitable<external::ProviderCapabilitiesResponse>
    fetchCapabilities(ValidatedProviderOrigin origin, EndpointSecurityClass securityClass,
                      external::AuthorizationLease authorization) override
    {
        auto fetching = inner->fetchCapabilities(std::move(origin), securityClass, std::move(authorization));
        co_return co_await std::move(fetching);
    }
    runtime::Awaitable<external::TranslationProviderResponse>
    translate(external::TranslationProviderRequest request, ValidatedProviderRoute route,
              external::AuthorizationLease authorization,
              std::shared_ptr<DataPlaneSubmissionLease> submissionLease) override
    {
        const auto number = ++requests;
        const auto segments = request.segments.size();
        const auto bytes = external::encodeTranslationRequest(request).size();
        const auto start = std::chrono::steady_clock::now();
        const auto report = [&](std::string_view outcome) {
            const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
            fmt::print("request {}: {} segment(s), {} bytes, {:.1f} ms, {}\n", number, segments, bytes, elapsed.count(),
                       outcome);
        };
        std::optional<external::TranslationProviderResponse> response;
        try {
            auto translating = inner->translate(std::move(request), std::move(route), std::move(authorization),
                                                std::move(submissionLease));
            response = co_await std::move(translating);
        } catch (const ExternalProviderTransportFailure& failure) {
            report(failure.what());
            throw;
        }
        report("answered");
        co_return std::move(*response);
    }
    runtime::Awaitable<external::TranslationProviderResponse>
    translateSemanticProbe(external::TranslationProviderRequest request, ValidatedProviderRoute route,
                           external::AuthorizationLease authorization,
                           std::shared_ptr<SemanticValidationContentRecording> registration) override
    {
        auto translating = inner->translateSemanticProbe(std::move(request), std::move(route), std::move(authorization),
                                                         std::move(registration));
        co_return co_await std::move(translating);
    }
    runtime::Awaitable<std::shared_ptr<external::ExternalASRConnection>>
    openASRConnection(ASRStreamConfiguration configuration, ValidatedProviderRoute route,
                      external::AuthorizationLease authorization,
                      std::shared_ptr<SemanticValidationContentRecording> registration) override
    {
        auto opening = inner->openASRConnection(std::move(configuration), std::move(route), std::move(authorization),
                                                std::move(registration));
        co_return co_await std::move(opening);
    }
    runtime::Awaitable<VettedEndpoint> validateRoute(ValidatedProviderOrigin origin,
                                                     EndpointSecurityClass securityClass) override
    {
        auto validating = inner->validateRoute(std::move(origin), securityClass);
        co_return co_await std::move(validating);
    }

    std::shared_ptr<external::ExternalProviderTransport> inner;
    int requests = 0;
};

runtime::Awaitable<core::TranslationBatchResult> translateThroughRegistry(Session& session,
                                                                          core::TranslationBatch batch)
{
    auto factories = openai::openAITranslationFactories(session.environment, session.officialOrigin);
    factories.merge(gemini::geminiTranslationFactories(session.environment, session.geminiOrigin));
    factories.merge(ollama::ollamaTranslationFactories(session.environment));
    if (session.externalClient)
        factories.merge(external::externalTranslationFactories(
            std::make_shared<TimedExternalTransport>(session.externalClient), session.environment));
    const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {}, std::move(factories));
    auto making = registry.makeTranslationEngine(session.context);
    auto engine = co_await std::move(making);
    auto translating = engine->translate(std::move(batch));
    co_return co_await std::move(translating);
}

int runProviderTranslate(std::span<const std::string> arguments)
{
    std::vector<std::string> rest;
    const auto profilePath = profileArgument(arguments, rest);
    Session session;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if ((rest[i] == "--from" || rest[i] == "--to") && i + 1 < rest.size()) {
            auto tag = languageTagArgument("provider translate", rest[i], rest[i + 1]);
            if (!tag)
                return usageError;
            (rest[i] == "--from" ? from : to) = std::move(tag);
            ++i;
        } else if (rest[i].starts_with("--"))
            return usageError;
        else
            texts.push_back(rest[i]);
    }
    if (!profilePath)
        return usageError;
    if (texts.empty()) {
        fmt::print(stderr, "velmora-dev provider translate: no text to translate (TEXT... after the options)\n");
        return usageError;
    }
    session.profile = readProfile(*profilePath);
    if (from)
        session.profile.source = *from;
    if (to)
        session.profile.target = *to;
    try {
        try {
            runOn(session.io, prepare(session, ModelStage::translation));
        } catch (const ExternalProviderTransportFailure&) {
            // The route's own fetch failed: reported as the engine's preflight would.
            throw ModelProviderFailure::fromError(std::current_exception(), ModelStage::translation,
                                                  models::ModelProfileID{"velmora-dev"},
                                                  ProviderID{std::string(providerIDs::externalCompatible)});
        } catch (const ExternalProviderProtocolViolation&) {
            throw ModelProviderFailure::fromError(std::current_exception(), ModelStage::translation,
                                                  models::ModelProfileID{"velmora-dev"},
                                                  ProviderID{std::string(providerIDs::externalCompatible)});
        }
        const auto generate = platform::randomUuid;
        core::TranslationBatch batch{generate(),
                                     generate(),
                                     generate(),
                                     1,
                                     session.context.assignment().assignmentID,
                                     {session.profile.source},
                                     {session.profile.target},
                                     {}};
        for (std::size_t i = 0; i < texts.size(); ++i)
            batch.items.push_back({generate(), 1, static_cast<std::int64_t>(i + 1), texts[i]});
        const auto result = runOn(session.io, translateThroughRegistry(session, batch));
        // The caption pipeline's check of every result, which the external engine leaves to it:
        // what is printed is what the card would show.
        std::vector<core::TranslationOutput> shown;
        try {
            shown = validateTranslationOutputs(result.outputs, batch);
        } catch (const ProviderWireContractError& refused) {
            const bool content = refused.kind() == ProviderWireContractError::Case::translationContentRejected;
            auto failure = ModelProviderFailure::fromTemplate(
                content ? ModelProviderFailureCategory::contentRejected
                        : ModelProviderFailureCategory::protocolViolation,
                ModelStage::translation, models::ModelProfileID{"velmora-dev"}, ProviderID{session.profile.provider});
            if (content)
                failure.contentRejectionProvenance = refused.provenance();
            throw failure;
        }
        for (const auto& output : shown)
            fmt::print("{}\n", escapedControls(output.text));
    } catch (const ModelProviderFailure& failure) {
        printFailure(failure);
        return 1;
    }
    return 0;
}

// ---- realtime-check ----------------------------------------------------------------------------

// Starts one realtime run as the engine would and reports how its start ended, then shuts it down.
template <class Policy>
runtime::Awaitable<int> checkRealtime(Session& session, std::shared_ptr<const typename Policy::Transport> transport)
{
    using Coordinator = openai::RealtimeRunCoordinator<Policy>;
    const auto& assignment = session.context.assignment();
    openai::RealtimeRunCoordinatorConfiguration<Policy> c;
    c.runID = core::TranscriptionRunID{platform::randomUuid()};
    c.sessionID = platform::randomUuid();
    c.transport = std::move(transport);
    c.route = *assignment.validatedRoute;
    c.configuration.modelID = assignment.modelID;
    c.configuration.language = core::LanguageTag{session.profile.source};
    c.authorization = session.lease;
    c.profileID = assignment.profileID;
    c.profileRevision = assignment.profileRevision;
    c.assignmentID = assignment.assignmentID;
    c.consentGate = session.context.consentGate;
    c.requiresCloudConsent =
        !Policy::compatible || session.profile.executionLocation == ExecutionLocation::cloudService;
    c.executor = session.environment.executor;
    auto [coordinator, events] = Coordinator::make(std::move(c));
    const auto started = std::chrono::steady_clock::now();
    auto starting = coordinator->start();
    co_await std::move(starting);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    bool ready = false;
    std::string subprotocol;
    std::optional<openai::OpenAIRealtimeEffectiveSessionConfiguration> echoed;
    auto reading = coordinator->onCoordinator([&](Coordinator& run) {
        ready = run.sessionReady() && !run.terminated();
        subprotocol = run.connectionSubprotocol();
        echoed = run.echoedSession();
    });
    co_await std::move(reading);
    if (ready)
        fmt::print("subprotocol: {}\n", subprotocol.empty() ? "(none)" : escapedControls(subprotocol));
    if (echoed)
        fmt::print("session: type={} format={} rate={} model={} language={}\n", escapedControls(echoed->sessionType),
                   escapedControls(echoed->audioInputFormatType), echoed->audioInputSampleRate,
                   escapedControls(echoed->transcriptionModel), escapedControls(echoed->language));
    int status = 0;
    if (ready) {
        fmt::print("ready after {:.2f} s\n", elapsed);
        auto ending = coordinator->shutdown(nullptr);
        co_await std::move(ending);
    } else {
        fmt::print("start ended after {:.2f} s\n", elapsed);
        status = 1;
    }
    // What the run produced before it ended (the fake sends a transcript unprompted), then its end.
    try {
        while (true) {
            auto next = events.next();
            auto event = co_await std::move(next);
            if (!event)
                break;
            fmt::print("{} {}\n", event->isFinal() ? "final:" : "…", escapedControls(event->text()));
        }
        fmt::print("run ended\n");
    } catch (const ModelProviderFailure& failure) {
        printFailure(failure);
        status = 1;
    }
    co_return status;
}

int runProviderRealtimeCheck(std::span<const std::string> arguments)
{
    std::vector<std::string> rest;
    const auto profilePath = profileArgument(arguments, rest);
    if (!profilePath || !rest.empty())
        return usageError;
    Session session;
    session.profile = readProfile(*profilePath);
    if (!isOfficial(session.profile) && session.profile.provider != providerIDs::openAICompatible) {
        fmt::print(stderr, "velmora-dev provider realtime-check: only OpenAI and OpenAI-compatible profiles\n");
        return 1;
    }
    runOn(session.io, prepare(session, ModelStage::transcription));
    const auto& environment = session.environment;
    const auto& route = *session.context.assignment().validatedRoute;
    openai::OpenAITransportSettings settings;
    settings.executor = environment.executor;
    settings.trust = environment.trust;
    settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
        environment.executor, ProviderBoundedHTTPTransportConfiguration{30, 60}, environment.trust);
    settings.resolver = environment.cloudResolver;
    settings.hostLookup = environment.hostLookup;
    settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
    fmt::print("endpoint: {}{}\n", (isOfficial(session.profile) ? session.officialOrigin : route.origin).url(),
               route.rootAbsolutePath);
    if (isOfficial(session.profile)) {
        settings.origin = session.officialOrigin;
        settings.configuration = openai::officialTransportConfiguration();
        auto transport = std::make_shared<const openai::OpenAITransport>(std::move(settings));
        return runOn(session.io, checkRealtime<openai::OpenAIRealtimeCoordinatorPolicy>(session, std::move(transport)));
    }
    settings.origin = route.origin;
    settings.configuration = openai::compatibleTransportConfiguration();
    settings.expectedSecurityClass = route.securityClass;
    auto transport = std::make_shared<const openai::OpenAICompatibleTransport>(std::move(settings));
    return runOn(session.io,
                 checkRealtime<openai::OpenAICompatibleRealtimeCoordinatorPolicy>(session, std::move(transport)));
}

// ---- transcribe --------------------------------------------------------------------------------

int runProviderTranscribe(std::span<const std::string> arguments)
{
    std::vector<std::string> rest;
    const auto profilePath = profileArgument(arguments, rest);
    EngineStreamOptions options;
    std::optional<std::string> wavPath;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const bool valued = i + 1 < rest.size();
        // A speed as transcribe takes it, but never all at once (a realtime service is fed in
        // time); the moments lie within the longest WAV the reader takes (30 minutes).
        if (rest[i] == "--speed" && valued) {
            const auto speed = boundedArgument("provider transcribe", "--speed", rest[++i], 0.1, 100.0);
            if (!speed)
                return usageError;
            options.speed = *speed;
        } else if ((rest[i] == "--drain-at" || rest[i] == "--switch-at") && valued) {
            const auto& argument = rest[i];
            const auto at = boundedArgument("provider transcribe", argument, rest[++i], 0.0, 1800.0);
            if (!at)
                return usageError;
            (argument == "--drain-at" ? options.drainAt : options.switchAt) = *at;
        } else if (!wavPath && !rest[i].starts_with("--"))
            wavPath = rest[i];
        else
            return usageError;
    }
    if (!profilePath || !wavPath)
        return usageError;
    std::string problem;
    auto samples = readWav(*wavPath, problem);
    if (!samples) {
        fmt::print(stderr, "velmora-dev provider transcribe: {}\n", problem);
        return 1;
    }
    Session session;
    session.profile = readProfile(*profilePath);
    if (!isOfficial(session.profile) && !isExternal(session.profile) &&
        session.profile.provider != providerIDs::openAICompatible) {
        fmt::print(
            stderr,
            "velmora-dev provider transcribe: only OpenAI, OpenAI-compatible and external-compatible profiles\n");
        return 1;
    }
    runOn(session.io, prepare(session, ModelStage::transcription));
    std::shared_ptr<core::TranscriptionEngine> engine;
    try {
        if (isOfficial(session.profile))
            engine = runOn(session.io,
                           openai::makeOpenAIRealtimeTranscriptionEngine(session.context, session.environment,
                                                                         session.officialOrigin));
        else if (isExternal(session.profile))
            engine = runOn(session.io,
                           external::makeExternalStreamingTranscriptionEngine(session.context, session.externalClient,
                                                                              session.environment));
        else
            engine =
                runOn(session.io,
                      openai::makeOpenAICompatibleRealtimeTranscriptionEngine(session.context, session.environment));
    } catch (const ModelProviderFailure& failure) {
        printFailure(failure);
        return 1;
    }
    const auto& route = *session.context.assignment().validatedRoute;
    fmt::print("endpoint: {}{}\n", (isOfficial(session.profile) ? session.officialOrigin : route.origin).url(),
               route.rootAbsolutePath);
    fmt::print("audio: {:.2f} s, speed {}\n", static_cast<double>(samples->size()) / 16000, options.speed);
    return runOn(session.io,
                 streamThroughEngine(session.environment.executor, std::move(engine), std::move(*samples), options));
}

// ---- capabilities ------------------------------------------------------------------------------

std::string tagList(const std::vector<core::LanguageTag>& tags)
{
    std::vector<std::string> texts;
    for (const auto& tag : tags)
        texts.push_back(escapedControls(tag.rawValue));
    return texts.empty() ? std::string("-") : fmt::format("{}", fmt::join(texts, " "));
}

std::string flagList(const external::ExternalProviderModelCapabilities& flags)
{
    std::vector<std::string_view> names;
    const std::pair<bool, std::string_view> all[] = {{flags.volatileResults, "volatileResults"},
                                                     {flags.finalResults, "finalResults"},
                                                     {flags.sequenceAcknowledgement, "sequenceAcknowledgement"},
                                                     {flags.snapshotFinalize, "snapshotFinalize"},
                                                     {flags.finalizeThroughSequence, "finalizeThroughSequence"},
                                                     {flags.batch, "batch"},
                                                     {flags.segmentIdentity, "segmentIdentity"},
                                                     {flags.idempotency, "idempotency"},
                                                     {flags.cancellation, "cancellation"}};
    for (const auto& [set, name] : all)
        if (set)
            names.push_back(name);
    return names.empty() ? std::string("-") : fmt::format("{}", fmt::join(names, " "));
}

runtime::Awaitable<external::ProviderCapabilitiesResponse> fetchCapabilitiesOf(Session& session)
{
    setUp(session);
    auto leasing = takeLease(session, ModelStage::translation);
    co_await std::move(leasing);
    auto locating = configuredOrigin(session);
    const auto [origin, classification] = co_await std::move(locating);
    fmt::print("origin: {} ({})\n", origin.url(), toString(classification.securityClass));
    auto fetching = session.externalClient->fetchCapabilities(origin, classification.securityClass, session.lease);
    co_return co_await std::move(fetching);
}

int runProviderCapabilities(std::span<const std::string> arguments)
{
    std::vector<std::string> rest;
    const auto profilePath = profileArgument(arguments, rest);
    if (!profilePath || !rest.empty())
        return usageError;
    Session session;
    session.profile = readProfile(*profilePath);
    if (!isExternal(session.profile)) {
        fmt::print(stderr, "velmora-dev provider capabilities: only external-compatible profiles announce them\n");
        return 1;
    }
    external::ProviderCapabilitiesResponse document;
    try {
        document = runOn(session.io, fetchCapabilitiesOf(session));
    } catch (const ExternalProviderTransportFailure& failure) {
        fmt::print("failure: {}\n", failure.what());
        return 1;
    }
    fmt::print("protocol version: {}\nservice: {}\n", escapedControls(document.protocolVersion),
               escapedControls(document.serviceID.value_or("-")));
    for (const auto& stage : document.stages) {
        fmt::print("stage {}: {}\n", json::enumToString(stage.stage), escapedControls(stage.path));
        for (const auto& model : stage.models) {
            fmt::print("  model {}\n", escapedControls(model.modelID));
            fmt::print("    languages: {}\n", tagList(model.languages));
            std::vector<std::string> pairs;
            for (const auto& pair : model.languagePairs)
                pairs.push_back(escapedControls(pair.source.rawValue + ">" + pair.target.rawValue));
            fmt::print("    pairs: {}\n", pairs.empty() ? std::string("-") : fmt::format("{}", fmt::join(pairs, " ")));
            if (model.audio)
                fmt::print("    audio: {} Hz, {} channel(s), {}\n", model.audio->sampleRate, model.audio->channels,
                           escapedControls(model.audio->encoding));
            fmt::print("    flags: {}\n", flagList(model.capabilities));
            if (model.limits)
                fmt::print("    limits: {} segment(s), {} UTF-8 bytes per request\n",
                           model.limits->maxSegmentsPerRequest, model.limits->maxUTF8BytesPerRequest);
            else
                fmt::print("    limits: -\n");
            const auto fingerprint = document.capabilityFingerprint(stage.stage, model.modelID);
            fmt::print("    fingerprint: {}\n", fingerprint.value_or("none (the model is not in exactly one entry)"));
        }
    }
    return 0;
}

// ---- models ------------------------------------------------------------------------------------

template <class Transport>
runtime::Awaitable<std::vector<ProviderModelCandidate>>
listModels(const Transport& transport, openai::AuthorizationLease lease, ProviderID providerID)
{
    auto performing = transport.perform(
        {ProviderWireRequest::Method::get, std::string(openai::modelsPath), std::nullopt}, std::move(lease), nullptr);
    const auto body = co_await std::move(performing);
    const ProviderWireResponseContext context{ProviderOperationEnvelope{},
                                              std::make_shared<ProviderOperationGenerationGate>()};
    co_return openai::decodeModelListResponse(body, providerID, context);
}

// A model list that is not JSON: where it came from and what was expected, where the parser
// alone would say only that the document is invalid.
int modelListNotJSON(const std::string& url, std::string_view expected)
{
    fmt::print("failure: the model list from {} is not JSON (expected an object whose {})\n", url, expected);
    return 1;
}

int runProviderModels(std::span<const std::string> arguments)
{
    std::vector<std::string> rest;
    const auto profilePath = profileArgument(arguments, rest);
    if (!profilePath || !rest.empty())
        return usageError;
    Session session;
    session.profile = readProfile(*profilePath);
    runOn(session.io, prepare(session, ModelStage::translation));
    const auto& environment = session.environment;
    const auto& route = *session.context.assignment().validatedRoute;
    openai::OpenAITransportSettings settings;
    settings.executor = environment.executor;
    settings.trust = environment.trust;
    settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
        environment.executor, ProviderBoundedHTTPTransportConfiguration{30, 60}, environment.trust);
    settings.resolver = environment.cloudResolver;
    settings.hostLookup = environment.hostLookup;
    settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
    const auto& providerID = route.providerID;
    std::vector<ProviderModelCandidate> candidates;
    if (isGemini(session.profile)) {
        gemini::GeminiTransportSettings geminiSettings;
        geminiSettings.origin = session.geminiOrigin;
        geminiSettings.configuration = gemini::geminiTransportConfiguration();
        geminiSettings.httpTransport = settings.httpTransport;
        geminiSettings.resolver = environment.cloudResolver;
        const gemini::GeminiTransport transport(std::move(geminiSettings));
        auto listing = [](const gemini::GeminiTransport& transport,
                          gemini::AuthorizationLease lease) -> runtime::Awaitable<std::vector<ProviderModelCandidate>> {
            auto performing = transport.perform(
                {ProviderWireRequest::Method::get, std::string(gemini::geminiModelsPath), std::nullopt},
                std::move(lease), nullptr);
            const auto body = co_await std::move(performing);
            const ProviderWireResponseContext context{ProviderOperationEnvelope{},
                                                      std::make_shared<ProviderOperationGenerationGate>()};
            co_return gemini::decodeGeminiModelList(body, context);
        };
        try {
            candidates = runOn(session.io, listing(transport, session.lease));
        } catch (const gemini::GeminiTransportFailure& failure) {
            if (const auto& carried = failure.carriedFailure())
                fmt::print("failure: {} {}\n", failure.what(), toString(carried->code));
            else
                fmt::print("failure: {}\n", failure.what());
            return 1;
        } catch (const ProviderWireContractError& failure) {
            fmt::print("failure: {}\n", failure.what());
            return 1;
        } catch (const json::DecodeError&) {
            return modelListNotJSON(session.geminiOrigin.url() + std::string(gemini::geminiModelsPath),
                                    "\"models\" array lists the models");
        }
        for (const auto& candidate : candidates)
            fmt::print("{}\n", escapedControls(candidate.modelID));
        fmt::print("-- {} model(s)\n", candidates.size());
        return 0;
    }
    if (isOllama(session.profile)) {
        fmt::print(stderr, "velmora-dev provider models: Ollama's model list is not read\n");
        return 1;
    }
    const auto& listedOrigin = isOfficial(session.profile) ? session.officialOrigin : route.origin;
    try {
        if (isOfficial(session.profile)) {
            settings.origin = session.officialOrigin;
            settings.configuration = openai::officialTransportConfiguration();
            const openai::OpenAITransport transport(std::move(settings));
            candidates = runOn(session.io, listModels(transport, session.lease, providerID));
        } else {
            settings.origin = route.origin;
            settings.configuration = openai::compatibleTransportConfiguration();
            settings.expectedSecurityClass = route.securityClass;
            const openai::OpenAICompatibleTransport transport(std::move(settings));
            candidates = runOn(session.io, listModels(transport, session.lease, providerID));
        }
    } catch (const OpenAIFamilyTransportFailure& failure) {
        if (const auto& carried = failure.carriedFailure())
            fmt::print("failure: {} {}\n", failure.what(), toString(carried->code));
        else if (failure.value() == OpenAIFamilyTransportFailure::Case::httpStatus)
            fmt::print("failure: {} {}\n", failure.what(), failure.statusCode());
        else
            fmt::print("failure: {}\n", failure.what());
        return 1;
    } catch (const ProviderWireContractError& failure) {
        fmt::print("failure: {}\n", failure.what());
        return 1;
    } catch (const json::DecodeError&) {
        return modelListNotJSON(listedOrigin.url() + std::string(openai::modelsPath),
                                "\"data\" array lists the models");
    }
    for (const auto& candidate : candidates)
        fmt::print("{}\n", escapedControls(candidate.modelID));
    fmt::print("-- {} model(s)\n", candidates.size());
    return 0;
}

}  // namespace

// ---- the engines of a caption session ----------------------------------------------------------

struct ProfileEngines::State {
    Session session;
    providers::ResolvedProviderContext transcription;
    providers::ResolvedProviderContext translation;
    std::shared_ptr<models::SessionEngineResolving> resolver;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread loop;

    ~State()
    {
        work.reset();
        session.io.stop();
        if (loop.joinable())
            loop.join();
    }
};

std::unique_ptr<ProfileEngines> ProfileEngines::load(const fs::path& path, runtime::Executor executor)
{
    auto state = std::make_unique<State>();
    auto& session = state->session;
    session.profile = readProfile(path);
    if (isGemini(session.profile) || isOllama(session.profile))
        throw std::runtime_error("a caption session needs a transcription stage, which " + session.profile.provider +
                                 " profiles do not have");
    for (const auto stage : {ModelStage::transcription, ModelStage::translation})
        if (!session.profile.models.contains(std::string(json::enumToString(stage))))
            throw std::runtime_error("the profile names no " + std::string(json::enumToString(stage)) + " model");
    runOn(session.io, prepare(session, ModelStage::transcription));
    state->transcription = session.context;
    runOn(session.io, prepare(session, ModelStage::translation));
    state->translation = session.context;

    // The provider commands' factories: the host seam's official origin, one external client.
    auto transcriptionFactories = openai::openAITranscriptionFactories(session.environment, session.officialOrigin);
    auto translationFactories = openai::openAITranslationFactories(session.environment, session.officialOrigin);
    if (session.externalClient) {
        transcriptionFactories.merge(
            external::externalTranscriptionFactories(session.externalClient, session.environment));
        translationFactories.merge(external::externalTranslationFactories(session.externalClient, session.environment));
    }
    state->resolver =
        std::make_shared<models::PreparedStageEngineResolver>(models::PreparedStageEngineResolver::Configuration{
            ProviderRegistry::make(ModelProviderDescriptor::builtIn(), std::move(transcriptionFactories),
                                   std::move(translationFactories)),
            state->transcription, state->translation, std::move(executor)});

    state->work.emplace(session.io.get_executor());
    session.io.restart();
    state->loop = std::thread([&io = session.io] { io.run(); });
    return std::unique_ptr<ProfileEngines>(new ProfileEngines(std::move(state)));
}

ProfileEngines::ProfileEngines(std::unique_ptr<State> state) : state_(std::move(state)) { }

ProfileEngines::~ProfileEngines() = default;

std::shared_ptr<models::SessionEngineResolving> ProfileEngines::resolver() const { return state_->resolver; }

core::LanguageDirection ProfileEngines::direction() const { return state_->translation.direction; }

std::string ProfileEngines::description() const
{
    const auto& session = state_->session;
    std::string text = "provider: " + session.profile.provider;
    for (const auto* context : {&state_->transcription, &state_->translation}) {
        const auto& assignment = context->assignment();
        const auto& route = *assignment.validatedRoute;
        text += fmt::format("\n{}: {} at {}{}", json::enumToString(assignment.stage), assignment.modelID,
                            (isOfficial(session.profile) ? session.officialOrigin : route.origin).url(),
                            route.rootAbsolutePath);
    }
    return text;
}

int runProvider(std::span<const std::string> arguments)
{
    if (arguments.empty()) {
        fmt::print(
            stderr,
            "usage: velmora-dev provider serve-fake|translate|models|capabilities|realtime-check|transcribe ...\n");
        return usageError;
    }
    const auto rest = arguments.subspan(1);
    int status = usageError;
    if (arguments[0] == "serve-fake")
        status = runServeFake(rest);
    else if (arguments[0] == "translate")
        status = runProviderTranslate(rest);
    else if (arguments[0] == "models")
        status = runProviderModels(rest);
    else if (arguments[0] == "capabilities")
        status = runProviderCapabilities(rest);
    else if (arguments[0] == "realtime-check")
        status = runProviderRealtimeCheck(rest);
    else if (arguments[0] == "transcribe")
        status = runProviderTranscribe(rest);
    if (status == usageError)
        fmt::print(
            stderr,
            "usage: velmora-dev provider serve-fake --protocol openai|compatible|external|gemini|ollama [--port N] "
            "[--mode M | --list-modes] [--tls HOST] [--listen ADDRESS]\n"
            "       velmora-dev provider translate --profile FILE [--from en --to zh-Hant] TEXT...\n"
            "       velmora-dev provider models --profile FILE\n"
            "       velmora-dev provider capabilities --profile FILE\n"
            "       velmora-dev provider realtime-check --profile FILE\n"
            "       velmora-dev provider transcribe --profile FILE [--speed N] [--drain-at S] [--switch-at S] "
            "AUDIO.wav\n");
    return status;
}

}  // namespace velmora::dev
