#include "platform/uuid/uuid_text.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace velmora::platform {

std::string uuidString(const Uuid& uuid) { return boost::algorithm::to_upper_copy(boost::uuids::to_string(uuid)); }

std::string lowercaseUuidString(const Uuid& uuid) { return boost::uuids::to_string(uuid); }

std::optional<Uuid> parseUuid(std::string_view text)
{
    // Boost's parser also takes braces and missing hyphens, and throws; only the stored form passes.
    if (text.size() != 36)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hexDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphen ? c != '-' : !hexDigit)
            return std::nullopt;
    }
    return boost::uuids::string_generator()(text.begin(), text.end());
}

Uuid randomUuid()
{
    thread_local boost::uuids::random_generator generator;
    return generator();
}

}  // namespace velmora::platform

namespace velmora::json {

boost::uuids::uuid Decoder<boost::uuids::uuid>::decode(const boost::json::value& value)
{
    if (!value.is_string())
        throw DecodeError(DecodeErrorKind::wrongType, "");
    auto parsed = platform::parseUuid(std::string_view(value.as_string()));
    if (!parsed)
        throw DecodeError(DecodeErrorKind::unknownValue, "");
    return *parsed;
}

boost::json::value uuidValue(const boost::uuids::uuid& uuid) { return boost::json::value(platform::uuidString(uuid)); }

}  // namespace velmora::json
