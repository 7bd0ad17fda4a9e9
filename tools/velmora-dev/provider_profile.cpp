#include "tools/velmora-dev/provider_profile.hpp"

#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/net/test_certificates.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <optional>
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

std::string readFile(const fs::path& path, std::string_view kind)
{
    auto bytes = files::readFile(path, files::kConfigurationFileLimit);
    if (bytes)
        return std::move(*bytes);
    std::string reason = bytes.error().message();
    if (bytes.error() == files::ReadError::tooLarge)
        reason += fmt::format(" (over {} MiB)", files::kConfigurationFileLimit >> 20);
    throw std::runtime_error(fmt::format("cannot read the {} {}: {}", kind, path.string(), reason));
}

namespace {

// The reader's refusals name the file and the member, never the library's own words.
class ProfileReader {
public:
    explicit ProfileReader(fs::path path) : path_(std::move(path)) { }

    [[noreturn]] void refuse(std::string_view reason) const
    {
        throw std::runtime_error(fmt::format("profile file {}: {}", path_.string(), reason));
    }

    // Member names come from the file: `path` is escaped where a refusal quotes it.
    // The member at the end of the dotted `path` ("dial.port": "port").
    const boost::json::value& required(const boost::json::object& object, std::string_view path) const
    {
        const auto* found = object.if_contains(path.substr(path.rfind('.') + 1));
        if (found == nullptr)
            refuse(fmt::format("the member \"{}\" is missing", escapedControls(path)));
        return *found;
    }
    std::string string(const boost::json::value& value, std::string_view path) const
    {
        if (!value.is_string())
            refuse(fmt::format("the member \"{}\" must be a string", escapedControls(path)));
        return std::string(value.get_string());
    }
    const boost::json::object& object(const boost::json::value& value, std::string_view path) const
    {
        if (!value.is_object())
            refuse(fmt::format("the member \"{}\" must be an object", escapedControls(path)));
        return value.get_object();
    }

private:
    fs::path path_;
};

}  // namespace

DevProfile readProfile(const fs::path& path)
{
    const auto text = readFile(path, "profile file");
    const ProfileReader reader(path);
    // Read as the stores read: an object that names a member twice is refused, not resolved.
    std::optional<json::NumberTextDocument> parsed;
    try {
        parsed.emplace(text);
    } catch (const json::DecodeError& error) {
        reader.refuse(error.description() == json::duplicateMemberDescription ? "an object names a member twice"
                                                                              : "not valid JSON");
    }
    if (!parsed->root().is_object())
        reader.refuse("the file must hold one JSON object");
    const auto& document = parsed->root().get_object();
    DevProfile profile;
    profile.provider = reader.string(reader.required(document, "provider"), "provider");
    if (const auto* origin = document.if_contains("origin"))
        profile.origin = reader.string(*origin, "origin");
    const auto location = reader.string(reader.required(document, "executionLocation"), "executionLocation");
    const auto known = json::enumFromString<models::ExecutionLocation>(location);
    if (!known)
        reader.refuse("the member \"executionLocation\" must be appleOnDevice, localService or cloudService");
    profile.executionLocation = *known;
    for (const auto& [stage, model] : reader.object(reader.required(document, "models"), "models"))
        profile.models[std::string(stage)] = reader.string(model, fmt::format("models.{}", std::string_view(stage)));
    if (const auto* source = document.if_contains("source"))
        profile.source = reader.string(*source, "source");
    if (const auto* target = document.if_contains("target"))
        profile.target = reader.string(*target, "target");
    if (const auto* key = document.if_contains("keyEnvironmentVariable"))
        profile.keyEnvironmentVariable = reader.string(*key, "keyEnvironmentVariable");
    if (const auto* dialValue = document.if_contains("dial")) {
        const auto& dial = reader.object(*dialValue, "dial");
        Dial read;
        read.address = reader.string(reader.required(dial, "dial.address"), "dial.address");
        const auto port = json::integerValue(reader.required(dial, "dial.port"));
        if (!port || *port < 1 || *port > 65535)
            reader.refuse("the member \"dial.port\" must be an integer from 1 to 65535");
        read.port = *port;
        read.caFile = reader.string(reader.required(dial, "dial.caFile"), "dial.caFile");
        profile.dial = std::move(read);
    }
    return profile;
}

void publishFakeProfile(DevProfile& profile, const fs::path& folder, const std::string& origin, const std::string& mode,
                        std::optional<std::uint16_t> dialPort)
{
    // Created new, never written through a file or link already there.
    const auto create = [](const fs::path& file, std::string_view bytes) {
        if (auto written = files::writeNewFile(file, bytes, 0600); !written)
            throw std::runtime_error(fmt::format("cannot write {}: {}", file.string(), written.error().message()));
    };
    if (dialPort) {
        const auto caFile = folder / "test-ca.pem";
        create(caFile, platform::net::testing::TestCertificates::get().authorityPem);
        profile.dial = Dial{"127.0.0.1", *dialPort, caFile.string()};
    }
    const auto profileFile = folder / "profile.json";
    create(profileFile, boost::json::serialize(profileJSON(profile)) + "\n");
    fmt::print("folder: {} (its own, removed when the fake ends)\norigin: {}\nprofile: {}\nmode: {}\n", folder.string(),
               origin, profileFile.string(), mode);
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
    // Read straight into the trust (moving a local string there trips GCC 12's -O2 bounds check).
    const auto& authorities = made.environment.trust.certificateAuthorityPem.emplace(
        readFile(profile->dial->caFile, "certificate authority file"));
    // Refused here, naming the file: the TLS library would refuse it only at the first connection,
    // in its own words.
    const auto begin = authorities.find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string::npos || authorities.find("-----END CERTIFICATE-----", begin) == std::string::npos)
        throw std::runtime_error(fmt::format("the certificate authority file {} holds no PEM certificate "
                                             "(-----BEGIN CERTIFICATE----- ... -----END CERTIFICATE-----)",
                                             profile->dial->caFile));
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
