#include "platform/uuid/uuid_text.hpp"

#include <boost/uuid/random_generator.hpp>

#include <cctype>

namespace velmora::platform {

namespace {

constexpr std::size_t groupEnds[] = {8, 13, 18, 23};

std::string format(const Uuid& uuid, const char* digits)
{
    std::string text;
    text.reserve(36);
    std::size_t index = 0;
    for (const auto byte : uuid) {
        if (index == 4 || index == 6 || index == 8 || index == 10)
            text.push_back('-');
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
        ++index;
    }
    return text;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string uuidString(const Uuid& uuid) { return format(uuid, "0123456789ABCDEF"); }

std::string lowercaseUuidString(const Uuid& uuid) { return format(uuid, "0123456789abcdef"); }

std::optional<Uuid> parseUuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid uuid{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == groupEnds[0] || i == groupEnds[1] || i == groupEnds[2] || i == groupEnds[3]) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        uuid.data[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

Uuid randomUuid()
{
    thread_local boost::uuids::random_generator generator;
    return generator();
}

} // namespace velmora::platform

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

} // namespace velmora::json
