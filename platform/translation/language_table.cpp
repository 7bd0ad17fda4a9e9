#include "platform/translation/language_table.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::platform::translation {
namespace {

constexpr std::array<ApertiumLanguage, 23> languages{{
    {"an", "Latn", "arg", "an"}, {"bg", "Cyrl", "bul", "bg"}, {"ca", "Latn", "cat", "ca"}, {"en", "Latn", "eng", "en"},
    {"eo", "Latn", "epo", "eo"}, {"es", "Latn", "spa", "es"}, {"eu", "Latn", "eus", "eu"}, {"fr", "Latn", "fra", "fr"},
    {"gl", "Latn", "glg", "gl"}, {"it", "Latn", "ita", "it"}, {"mk", "Cyrl", "mkd", "mk"}, {"nb", "Latn", "nob", "nb"},
    {"nn", "Latn", "nno", "nn"}, {"oc", "Latn", "oci", "oc"}, {"pt", "Latn", "por", "pt"}, {"ro", "Latn", "ron", "ro"},
    {"ru", "Cyrl", "rus", "ru"}, {"uk", "Cyrl", "ukr", "uk"}, {"ast", "Latn", "ast", ""},  {"sc", "Latn", "srd", "sc"},
    {"nl", "Latn", "nld", "nl"}, {"af", "Latn", "afr", "af"}, {"is", "Latn", "isl", "is"},
}};

// Directions as Debian 12 ships them. Most pair packages translate both ways; the Esperanto and
// Basque ones only one way.
constexpr std::array<PairPackage, 48> pairPackages{{
    {"apertium-eng-spa", "en", "es"},  {"apertium-eng-spa", "es", "en"}, {"apertium-eng-cat", "en", "ca"},
    {"apertium-eng-cat", "ca", "en"},  {"apertium-en-gl", "en", "gl"},   {"apertium-en-gl", "gl", "en"},
    {"apertium-spa-cat", "es", "ca"},  {"apertium-spa-cat", "ca", "es"}, {"apertium-fr-es", "fr", "es"},
    {"apertium-fr-es", "es", "fr"},    {"apertium-es-pt", "es", "pt"},   {"apertium-es-pt", "pt", "es"},
    {"apertium-spa-ita", "es", "it"},  {"apertium-spa-ita", "it", "es"}, {"apertium-es-gl", "es", "gl"},
    {"apertium-es-gl", "gl", "es"},    {"apertium-es-ro", "es", "ro"},   {"apertium-es-ro", "ro", "es"},
    {"apertium-fra-cat", "fr", "ca"},  {"apertium-fra-cat", "ca", "fr"}, {"apertium-por-cat", "pt", "ca"},
    {"apertium-por-cat", "ca", "pt"},  {"apertium-cat-ita", "ca", "it"}, {"apertium-cat-ita", "it", "ca"},
    {"apertium-pt-gl", "pt", "gl"},    {"apertium-pt-gl", "gl", "pt"},   {"apertium-oc-es", "oc", "es"},
    {"apertium-oc-es", "es", "oc"},    {"apertium-oc-ca", "oc", "ca"},   {"apertium-oc-ca", "ca", "oc"},
    {"apertium-oci-fra", "oc", "fr"},  {"apertium-oci-fra", "fr", "oc"}, {"apertium-nno-nob", "nn", "nb"},
    {"apertium-nno-nob", "nb", "nn"},  {"apertium-rus-ukr", "ru", "uk"}, {"apertium-rus-ukr", "uk", "ru"},
    {"apertium-mkd-bul", "mk", "bg"},  {"apertium-mkd-bul", "bg", "mk"}, {"apertium-afr-nld", "af", "nl"},
    {"apertium-afr-nld", "nl", "af"},  {"apertium-cat-srd", "ca", "sc"}, {"apertium-spa-arg", "es", "an"},
    {"apertium-spa-ast", "es", "ast"}, {"apertium-isl-eng", "is", "en"}, {"apertium-eo-en", "en", "eo"},
    {"apertium-eo-es", "es", "eo"},    {"apertium-eu-en", "eu", "en"},   {"apertium-eu-es", "eu", "es"},
}};

std::string lowered(std::string_view text)
{
    std::string result(text);
    std::ranges::transform(result, result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

bool isAlpha(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isalpha(c) != 0; });
}

std::vector<std::string_view> subtags(std::string_view tag)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= tag.size()) {
        const auto end = tag.find_first_of("-_", start);
        const auto stop = end == std::string_view::npos ? tag.size() : end;
        parts.push_back(tag.substr(start, stop - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::span<const ApertiumLanguage> apertiumLanguages() { return languages; }

std::span<const PairPackage> knownPairPackages() { return pairPackages; }

const ApertiumLanguage* apertiumLanguage(std::string_view bcp47Tag)
{
    const auto parts = subtags(bcp47Tag);
    if (parts.empty() || parts.front().size() < 2 || parts.front().size() > 3 || !isAlpha(parts.front())) {
        return nullptr;
    }
    for (const auto part : parts) {
        if (part.empty())
            return nullptr;
        // A private-use part makes the tag private; other extensions come after everything read here.
        if (part.size() == 1) {
            if (part == "x" || part == "X")
                return nullptr;
            break;
        }
    }
    const auto language = lowered(parts.front());
    const auto found = std::ranges::find(languages, std::string_view(language), &ApertiumLanguage::tag);
    if (found == languages.end())
        return nullptr;
    if (parts.size() > 1 && parts[1].size() == 4 && isAlpha(parts[1])) {
        if (lowered(parts[1]) != lowered(found->script))
            return nullptr;
    }
    return &*found;
}

const ApertiumLanguage* apertiumLanguageForCode(std::string_view code)
{
    for (const auto& language : languages) {
        if (language.code == code || (!language.shortCode.empty() && language.shortCode == code)) {
            return &language;
        }
    }
    return nullptr;
}

std::optional<std::string_view> pairPackage(const ApertiumLanguage& source, const ApertiumLanguage& target)
{
    for (const auto& entry : pairPackages) {
        if (entry.source == source.tag && entry.target == target.tag)
            return entry.package;
    }
    return std::nullopt;
}

std::vector<std::string> modeNameCandidates(const ApertiumLanguage& source, const ApertiumLanguage& target)
{
    std::vector<std::string> names;
    names.push_back(std::string(source.code) + "-" + std::string(target.code));
    if (!source.shortCode.empty() && !target.shortCode.empty()) {
        names.push_back(std::string(source.shortCode) + "-" + std::string(target.shortCode));
    }
    return names;
}

}  // namespace velmora::platform::translation
