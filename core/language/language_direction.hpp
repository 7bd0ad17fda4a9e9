// The language pair of a caption session: the spoken source language and the translation target.
#pragma once

#include "core/language/language_tag.hpp"
#include "platform/text/locale_language.hpp"

namespace velmora::core {

struct LanguageDirection {
    LanguageTag source;
    LanguageTag target;

    // English to Traditional Chinese: what the preferences give when nothing usable is stored.
    static LanguageDirection defaultDirection() { return {{"en"}, {"zh-Hant"}}; }

    // The locale for speech recognition of the source: its language with its likely region
    // (fr gives fr_FR, zh-Hant gives zh_TW); en_US when the source has no usable language.
    platform::text::Locale speechLocale() const;

    friend auto operator<=>(const LanguageDirection&, const LanguageDirection&) = default;
};

// JSON: {"source": tag, "target": tag}; both keys required.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LanguageDirection& direction);
LanguageDirection tag_invoke(const boost::json::value_to_tag<LanguageDirection>&, const boost::json::value& jv);

}  // namespace velmora::core

template <>
struct std::hash<velmora::core::LanguageDirection> {
    size_t operator()(const velmora::core::LanguageDirection& d) const noexcept
    {
        const std::hash<velmora::core::LanguageTag> h;
        return h(d.source) * 31 + h(d.target);
    }
};
