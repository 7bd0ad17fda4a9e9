#include "tools/velmora-dev/provider_profile.hpp"

#include "platform/json/json.hpp"
#include "platform/net/test_certificates.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::dev {

namespace fs = std::filesystem;
using namespace providers;

namespace {

constexpr std::string_view openAIHost = "api.openai.com";
constexpr std::string_view geminiHost = "generativelanguage.googleapis.com";

// The host seam: every name a fake's profile uses is dialled at the fake.
struct DialLookup final : CloudHostAddressLookup, CloudHostResolving {
    ResolvedIPAddress address;
    explicit DialLookup(ResolvedIPAddress address) : address(std::move(address)) { }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        co_return std::vector{address};
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override { co_return std::vector{address}; }
};

}  // namespace

boost::json::object profileJSON(const DevProfile& profile)
{
    boost::json::object object{{"provider", profile.provider},
                               {"executionLocation", json::enumToString(profile.executionLocation)},
                               {"source", profile.source},
                               {"target", profile.target}};
    if (profile.origin)
        object["origin"] = *profile.origin;
    boost::json::object models;
    for (const auto& [stage, model] : profile.models)
        models[stage] = model;
    object["models"] = std::move(models);
    if (!profile.keyEnvironmentVariable.empty())
        object["keyEnvironmentVariable"] = profile.keyEnvironmentVariable;
    if (profile.dial)
        object["dial"] = boost::json::object{
            {"address", profile.dial->address}, {"port", profile.dial->port}, {"caFile", profile.dial->caFile}};
    return object;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

DevProfile readProfile(const fs::path& path)
{
    const auto document = json::parse(readFile(path)).as_object();
    DevProfile profile;
    profile.provider = document.at("provider").as_string();
    if (const auto* origin = document.if_contains("origin"))
        profile.origin = std::string(origin->as_string());
    profile.executionLocation =
        json::enumFromString<models::ExecutionLocation>(std::string_view(document.at("executionLocation").as_string()))
            .value();
    for (const auto& [stage, model] : document.at("models").as_object())
        profile.models[std::string(stage)] = model.as_string();
    if (const auto* source = document.if_contains("source"))
        profile.source = source->as_string();
    if (const auto* target = document.if_contains("target"))
        profile.target = target->as_string();
    if (const auto* key = document.if_contains("keyEnvironmentVariable"))
        profile.keyEnvironmentVariable = key->as_string();
    if (const auto* dial = document.if_contains("dial")) {
        const auto& object = dial->as_object();
        profile.dial = Dial{std::string(object.at("address").as_string()), object.at("port").as_int64(),
                            std::string(object.at("caFile").as_string())};
    }
    return profile;
}

void publishFakeProfile(DevProfile& profile, const fs::path& folder, const std::string& origin, const std::string& mode,
                        std::optional<std::uint16_t> dialPort)
{
    if (dialPort) {
        const auto caFile = folder / "test-ca.pem";
        std::ofstream(caFile) << platform::net::testing::TestCertificates::get().authorityPem;
        profile.dial = Dial{"127.0.0.1", *dialPort, caFile.string()};
    }
    const auto profileFile = folder / "profile.json";
    std::ofstream(profileFile) << boost::json::serialize(profileJSON(profile)) << "\n";
    fmt::print("origin: {}\nprofile: {}\nmode: {}\n", origin, profileFile.string(), mode);
    if (profile.dial)
        fmt::print("dial: 127.0.0.1:{} (certificate authority {})\n", profile.dial->port, profile.dial->caFile);
}

ProfileEnvironment profileEnvironment(const DevProfile* profile, runtime::Executor executor,
                                      std::shared_ptr<consent::LANHTTPConsentStore> lanConsents)
{
    ProfileEnvironment made{ProviderEnvironment::live(std::move(executor), std::move(lanConsents)),
                            openai::publicOpenAIProviderOrigin(), gemini::publicGeminiProviderOrigin()};
    if (profile == nullptr || !profile->dial)
        return made;
    const auto dialled = ResolvedIPAddress::fromLiteral(profile->dial->address);
    if (!dialled)
        throw std::runtime_error("the profile's dial address is not an IP address");
    auto lookup = std::make_shared<DialLookup>(*dialled);
    made.environment.cloudResolver = lookup;
    made.environment.hostLookup = lookup;
    made.environment.trust = {readFile(profile->dial->caFile)};
    made.openAIOrigin = ValidatedProviderOrigin::fromStored("https", openAIHost, profile->dial->port).value();
    made.geminiOrigin = ValidatedProviderOrigin::fromStored("https", geminiHost, profile->dial->port).value();
    return made;
}

std::shared_ptr<external::ExternalProviderTransportClient> externalClientOf(const ProviderEnvironment& environment)
{
    external::ExternalProviderTransportSettings settings;
    settings.executor = environment.executor;
    settings.trust = environment.trust;
    settings.cloudHostResolver = environment.cloudResolver;
    settings.hostLookup = environment.hostLookup;
    settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
    return std::make_shared<external::ExternalProviderTransportClient>(std::move(settings));
}

}  // namespace velmora::dev
