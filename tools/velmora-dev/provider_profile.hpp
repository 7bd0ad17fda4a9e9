// The profile file of velmora-dev's provider commands and of `check`: the provider, a
// user-configured origin, the models per stage, the direction, the variable that holds the key
// (never the key) and, for a TLS fake, where the host seam dials it.
#pragma once

#include "models/location/execution_location.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "providers/environment/provider_environment.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::providers::external {
class ExternalProviderTransportClient;
}

namespace velmora::dev {

// Where a TLS fake really listens: the host seam dials it under the profile's host name.
struct Dial {
    std::string address;
    std::int64_t port = 0;
    std::string caFile;
};

// The profile file every provider command reads.
struct DevProfile {
    std::string provider;
    std::optional<std::string> origin;  // user-configured services only
    models::ExecutionLocation executionLocation = models::ExecutionLocation::cloudService;
    std::map<std::string, std::string> models;  // stage name -> model
    std::string source = "en";
    std::string target = "zh-Hant";
    std::string keyEnvironmentVariable;  // empty: no key
    std::optional<Dial> dial;
};

boost::json::object profileJSON(const DevProfile& profile);
// A configured file whole: a regular file of at most files::kConfigurationFileLimit bytes. Throws
// naming the `kind` of file, the path and why (a FIFO or device, too large, missing).
std::string readFile(const std::filesystem::path& path, std::string_view kind);
// Throws naming the file and the offending member.
DevProfile readProfile(const std::filesystem::path& path);

// Creates a fake's profile file in `folder` (the fake's own new folder), for a TLS fake with the
// test authority beside it and the dial at `dialPort`, and prints the folder, the origin, the file,
// the mode and the dial. Throws when a file cannot be created new there.
void publishFakeProfile(DevProfile& profile, const std::filesystem::path& folder, const std::string& origin,
                        const std::string& mode, std::optional<std::uint16_t> dialPort);

// Where a command over a profile file sends: the live environment or, for a TLS fake, every name
// dialled at the fake through the host seam under the fake's authority, with the public origins at
// its port.
struct ProfileEnvironment {
    providers::ProviderEnvironment environment;
    providers::ValidatedProviderOrigin openAIOrigin;
    providers::ValidatedProviderOrigin geminiOrigin;
};
// `profile` may be null (no fake). Throws when the dial address is not an IP address or the
// authority cannot be read.
ProfileEnvironment profileEnvironment(const DevProfile* profile, runtime::Executor executor,
                                      std::shared_ptr<consent::LANHTTPConsentStore> lanConsents);

// An external transport client of its own over the environment.
std::shared_ptr<providers::external::ExternalProviderTransportClient>
externalClientOf(const providers::ProviderEnvironment& environment);

}  // namespace velmora::dev
