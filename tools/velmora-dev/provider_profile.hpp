// The profile file of velmora-dev's provider commands and of `check`: the provider, a
// user-configured origin, the models per stage, the direction, the variable that holds the key
// (never the key) and, for a TLS fake, where the host seam dials it.
#pragma once

#include "models/location/execution_location.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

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
std::string readFile(const std::filesystem::path& path);
DevProfile readProfile(const std::filesystem::path& path);

}  // namespace velmora::dev
