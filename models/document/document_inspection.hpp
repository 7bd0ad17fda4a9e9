// What can be learned from stored document bytes without decoding them: the stored version,
// member names that must never be stored (secrets, content), and a summary of the profiles for
// recovery. Also the completion of missing language capabilities. All pure.
#pragma once

#include "models/document/profile_document.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::models {

// Parses bytes as raw JSON whose top level is an object or an array; nothing otherwise.
std::optional<boost::json::value> parseRawDocument(std::string_view bytes);

// The integral "schemaVersion" of a top-level object, read with a checked conversion: a
// fraction, a string or a number outside the signed 64-bit range gives nothing.
std::optional<std::int64_t> storedSchemaVersion(std::string_view bytes);

// Whether a member name anywhere in the value, normalised to lower-case letters and digits,
// names a secret ("api_key", "Authorization", ...) or content ("sourceText", "payload", ...).
// Only member names are tested, never string values.
bool containsCredentialKey(const boost::json::value& value);
bool containsContentKey(const boost::json::value& value);

// The recovery summary of the stored profiles (empty when "profiles" is no array of objects)
// with the corrupt-document or the newer-document message.
ModelProfileRecoveryMetadata makeRecoveryMetadata(std::string_view bytes, bool isCorrupt);
std::optional<ModelProfileRecoveryProfile> recoveryProfile(const boost::json::object& object);
// A string, or an object whose "rawValue" is a string.
std::optional<std::string> identifierString(const boost::json::value* value);

// Fills each absent language capability that the known-capability catalog does not cover with
// the one the stage's languages describe.
std::vector<ModelProfile> completeLanguageCapabilities(std::vector<ModelProfile> profiles);

}  // namespace velmora::models
