// The project's one UUID type, its one random generator and its one parser. The stored text form is
// 36 characters in 8-4-4-4-12 groups, written in upper case (lower case where a format asks for it)
// and read in either case; nothing looser (no braces, no missing hyphens) is read.
#pragma once

#include "platform/json/json.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

using Uuid = boost::uuids::uuid;

std::string uuidString(const Uuid& uuid);
// The lower-case text, as fresh identifiers of user profiles and diagnostics records are written.
std::string lowercaseUuidString(const Uuid& uuid);
std::optional<Uuid> parseUuid(std::string_view text);
// A fresh random (version 4) UUID; any thread may call it.
Uuid randomUuid();
// 00000000-0000-0000-0000-000000000000: an identifier that was never assigned.
inline constexpr Uuid nilUuid{};

}  // namespace velmora::platform

namespace velmora::json {

template <>
struct Decoder<boost::uuids::uuid> {
    static boost::uuids::uuid decode(const boost::json::value& value);
};

boost::json::value uuidValue(const boost::uuids::uuid& uuid);

}  // namespace velmora::json
