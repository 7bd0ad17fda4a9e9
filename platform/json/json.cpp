#include "platform/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velmora::json {

DecodeError::DecodeError(DecodeErrorKind kind, std::string member, std::string description)
    : std::runtime_error(member.empty() ? "invalid JSON document" : "invalid JSON member " + member), kind_(kind),
      member_(std::move(member)), description_(std::move(description))
{
}

DecodeError DecodeError::within(std::string_view outer) const
{
    std::string path(outer);
    if (!member_.empty()) {
        path += '.';
        path += member_;
    }
    return DecodeError(kind_, std::move(path), description_);
}

namespace {

void writeSorted(const boost::json::value& value, std::string& out)
{
    if (value.is_object()) {
        const auto& object = value.get_object();
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object) {
            members.push_back(&member);
        }
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
        out += '{';
        bool first = true;
        for (const auto* member : members) {
            if (!first) {
                out += ',';
            }
            first = false;
            out += boost::json::serialize(boost::json::string(member->key()));
            out += ':';
            writeSorted(member->value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value.get_array()) {
            if (!first) {
                out += ',';
            }
            first = false;
            writeSorted(element, out);
        }
        out += ']';
    } else {
        out += boost::json::serialize(value);
    }
}

void writeString(std::string_view text, bool escapeSolidus, std::string& out)
{
    const std::string escaped = boost::json::serialize(boost::json::string_view(text.data(), text.size()));
    if (!escapeSolidus) {
        out += escaped;
        return;
    }
    // Boost.JSON never escapes "/" itself, so every "/" of its output is a character of the text
    // (after a backslash too: "\\/" is a backslash and a slash). The runs between them are copied
    // whole: Base64 audio is long and full of slashes.
    std::string_view rest(escaped);
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        out.append(rest.substr(0, slash));
        out += "\\/";
        rest.remove_prefix(slash + 1);
    }
    out.append(rest);
}

void writeForm(const boost::json::value& value, const SerializationForm& form, bool numberTextMember, std::string& out)
{
    switch (value.kind()) {
    case boost::json::kind::object: {
        const auto& object = value.get_object();
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object) {
            members.push_back(&member);
        }
        if (form.sortKeys) {
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
        }
        out += '{';
        bool first = true;
        for (const auto* member : members) {
            if (!first) {
                out += ',';
            }
            first = false;
            writeString(member->key(), form.escapeSolidus, out);
            out += ':';
            const bool holdsNumberText = std::find(form.numberTextMembers.begin(), form.numberTextMembers.end(),
                                                   std::string_view(member->key())) != form.numberTextMembers.end();
            writeForm(member->value(), form, holdsNumberText, out);
        }
        out += '}';
        break;
    }
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.get_array()) {
            if (!first) {
                out += ',';
            }
            first = false;
            writeForm(element, form, false, out);
        }
        out += ']';
        break;
    }
    case boost::json::kind::string:
        if (numberTextMember) {
            const std::string_view text = value.get_string();
            if (!isJSONNumberText(text)) {
                throw std::invalid_argument("not a JSON number");
            }
            out += text;
        } else {
            writeString(value.get_string(), form.escapeSolidus, out);
        }
        break;
    case boost::json::kind::double_:
        if (form.shortestDoubles) {
            const double number = value.get_double();
            if (!std::isfinite(number)) {
                throw std::invalid_argument("not a finite number");
            }
            char buffer[64];
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
            out.append(buffer, end);
        } else {
            out += boost::json::serialize(value);
        }
        break;
    default: out += boost::json::serialize(value); break;
    }
}

}  // namespace

std::string serializeSorted(const boost::json::value& value)
{
    std::string out;
    writeSorted(value, out);
    return out;
}

std::string serialize(const boost::json::value& value, const SerializationForm& form)
{
    std::string out;
    writeForm(value, form, false, out);
    return out;
}

bool isJSONNumberText(std::string_view text)
{
    std::size_t i = 0;
    const auto digitsFrom = [&](std::size_t from) {
        std::size_t j = from;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            ++j;
        }
        return j;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    if (text[i] == '0') {
        ++i;
    } else {
        const std::size_t end = digitsFrom(i);
        if (end == i) {
            return false;
        }
        i = end;
    }
    if (i < text.size() && text[i] == '.') {
        const std::size_t end = digitsFrom(i + 1);
        if (end == i + 1) {
            return false;
        }
        i = end;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        const std::size_t end = digitsFrom(i);
        if (end == i) {
            return false;
        }
        i = end;
    }
    return i == text.size();
}

std::optional<std::int64_t> exactInteger(double value)
{
    if (!std::isfinite(value) || std::trunc(value) != value) {
        return std::nullopt;
    }
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit || value < -limit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> integerValue(const boost::json::value& value)
{
    if (value.is_int64()) {
        return value.get_int64();
    }
    if (value.is_uint64()) {
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value.get_uint64());
    }
    if (value.is_double()) {
        return exactInteger(value.get_double());
    }
    return std::nullopt;
}

bool Decoder<bool>::decode(const boost::json::value& value)
{
    if (!value.is_bool()) {
        throw DecodeError(DecodeErrorKind::wrongType, "");
    }
    return value.get_bool();
}

std::int64_t Decoder<std::int64_t>::decode(const boost::json::value& value)
{
    if (!value.is_number()) {
        throw DecodeError(DecodeErrorKind::wrongType, "");
    }
    auto integer = integerValue(value);
    if (!integer) {
        throw DecodeError(DecodeErrorKind::outOfRange, "");
    }
    return *integer;
}

int Decoder<int>::decode(const boost::json::value& value)
{
    std::int64_t wide = Decoder<std::int64_t>::decode(value);
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        throw DecodeError(DecodeErrorKind::outOfRange, "");
    }
    return static_cast<int>(wide);
}

double Decoder<double>::decode(const boost::json::value& value)
{
    if (!value.is_number()) {
        throw DecodeError(DecodeErrorKind::wrongType, "");
    }
    return value.to_number<double>();
}

std::string Decoder<std::string>::decode(const boost::json::value& value)
{
    if (!value.is_string()) {
        throw DecodeError(DecodeErrorKind::wrongType, "");
    }
    return std::string(value.get_string());
}

Date Decoder<Date>::decode(const boost::json::value& value)
{
    double seconds = Decoder<double>::decode(value);
    if (!std::isfinite(seconds)) {
        throw DecodeError(DecodeErrorKind::outOfRange, "");
    }
    return Date{seconds};
}

const boost::json::object& asObject(const boost::json::value& value)
{
    if (!value.is_object()) {
        throw DecodeError(DecodeErrorKind::wrongType, "");
    }
    return value.get_object();
}

const boost::json::array& asArray(const boost::json::value& value)
{
    if (!value.is_array()) {
        throw DecodeError(DecodeErrorKind::wrongType, "");
    }
    return value.get_array();
}

boost::json::value dateValue(Date date) { return boost::json::value(date.secondsSinceReference); }

boost::json::value isoDateValue(Date date) { return boost::json::value(formatISO8601(date)); }

Date decodeISODate(const boost::json::value& value)
{
    if (!value.is_string()) {
        throw DecodeError(DecodeErrorKind::wrongType, "");
    }
    auto date = parseISO8601(std::string_view(value.get_string()));
    if (!date) {
        throw DecodeError(DecodeErrorKind::unknownValue, "");
    }
    return *date;
}

}  // namespace velmora::json

namespace velmora {

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Date& date)
{
    out = date.secondsSinceReference;
}

}  // namespace velmora
