#include "platform/json/outline.hpp"

#include <cstddef>
#include <string>

namespace velmora::json {

namespace {

char at(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

size_t skipSpace(std::string_view text, size_t i)
{
    while (at(text, i) == ' ' || at(text, i) == '\t' || at(text, i) == '\n' || at(text, i) == '\r') {
        ++i;
    }
    return i;
}

// From an opening quote to just past its closing one; nothing when the text ends first.
std::optional<size_t> skipString(std::string_view text, size_t i)
{
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::optional<size_t> skipValue(std::string_view text, size_t i)
{
    if (at(text, i) == '"') {
        return skipString(text, i);
    }
    if (at(text, i) == '{' || at(text, i) == '[') {
        std::string open;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                auto end = skipString(text, i);
                if (!end) {
                    return std::nullopt;
                }
                i = *end;
                continue;
            }
            ++i;
            if (c == '{' || c == '[') {
                open += c;
            } else if (c == '}' || c == ']') {
                if (open.empty() || open.back() != (c == '}' ? '{' : '[')) {
                    return std::nullopt;
                }
                open.pop_back();
                if (open.empty()) {
                    return i;
                }
            }
        }
        return std::nullopt;
    }
    // A number, true, false or null.
    const size_t start = i;
    while (i < text.size() && std::string_view(",:{}[]\" \t\n\r").find(text[i]) == std::string_view::npos) {
        ++i;
    }
    return i > start ? std::optional(i) : std::nullopt;
}

}  // namespace

std::optional<std::vector<MemberText>> objectMembers(std::string_view text)
{
    std::vector<MemberText> members;
    size_t i = skipSpace(text, 0);
    if (at(text, i) != '{') {
        return std::nullopt;
    }
    i = skipSpace(text, i + 1);
    if (at(text, i) == '}') {
        return skipSpace(text, i + 1) == text.size() ? std::optional(members) : std::nullopt;
    }
    while (true) {
        if (at(text, i) != '"') {
            return std::nullopt;
        }
        const size_t start = i;
        const auto keyEnd = skipString(text, i);
        if (!keyEnd) {
            return std::nullopt;
        }
        i = skipSpace(text, *keyEnd);
        if (at(text, i) != ':') {
            return std::nullopt;
        }
        const auto valueEnd = skipValue(text, skipSpace(text, i + 1));
        if (!valueEnd) {
            return std::nullopt;
        }
        members.push_back({text.substr(start, *valueEnd - start), text.substr(start, *keyEnd - start)});
        i = skipSpace(text, *valueEnd);
        if (at(text, i) == ',') {
            i = skipSpace(text, i + 1);
            continue;
        }
        if (at(text, i) == '}' && skipSpace(text, i + 1) == text.size()) {
            return members;
        }
        return std::nullopt;
    }
}

}  // namespace velmora::json
