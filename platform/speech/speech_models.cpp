#include "platform/speech/speech_models.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace velmora::platform::speech {
namespace fs = std::filesystem;

namespace {

bool allOf(std::string_view text, int (*predicate)(int))
{
    return !text.empty() &&
        std::all_of(text.begin(), text.end(), [&](char c) { return predicate(static_cast<unsigned char>(c)) != 0; });
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::vector<fs::path> sortedEntries(const fs::path& folder)
{
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool isFile(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool isAcousticModel(const fs::path& folder)
{
    std::error_code ec;
    return fs::is_directory(folder, ec) && isFile(folder / "mdef") && isFile(folder / "means") &&
        isFile(folder / "variances");
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A folder's own names come first ("en-us/en-us", "en-us/en-us.lm.bin"); otherwise the first
// fitting entry in name order, so the choice is stable.
std::optional<fs::path> findAcousticModel(const fs::path& folder, const std::vector<fs::path>& entries)
{
    if (isAcousticModel(folder / folder.filename())) {
        return folder / folder.filename();
    }
    for (const auto& entry : entries) {
        if (isAcousticModel(entry)) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> findLanguageModel(const fs::path& folder, const std::vector<fs::path>& entries)
{
    const fs::path own = folder / (folder.filename().string() + ".lm.bin");
    if (isFile(own)) {
        return own;
    }
    for (const auto& entry : entries) {
        const std::string name = lowered(entry.filename().string());
        // The phonetic model decodes phones, not words.
        if (name.find("-phone") != std::string::npos || !isFile(entry)) {
            continue;
        }
        if (endsWith(name, ".lm.bin") || endsWith(name, ".lm") || endsWith(name, ".lm.dmp")) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> findDictionary(const fs::path& folder, const std::vector<fs::path>& entries)
{
    const fs::path own = folder / ("cmudict-" + folder.filename().string() + ".dict");
    if (isFile(own)) {
        return own;
    }
    for (const auto& entry : entries) {
        if (endsWith(lowered(entry.filename().string()), ".dict") && isFile(entry)) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<SpeechModel> modelIn(const fs::path& folder)
{
    const std::string locale = canonicalSpeechLocale(folder.filename().string());
    if (locale.empty()) {
        return std::nullopt;
    }
    const auto entries = sortedEntries(folder);
    auto acoustic = findAcousticModel(folder, entries);
    auto language = findLanguageModel(folder, entries);
    auto dictionary = findDictionary(folder, entries);
    if (!acoustic || !language || !dictionary) {
        return std::nullopt;
    }
    return SpeechModel{locale, *acoustic, *language, *dictionary};
}

}  // namespace

std::string canonicalSpeechLocale(std::string_view name)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t stop = name.find_first_of("-_", start);
        const std::size_t end = stop == std::string_view::npos ? name.size() : stop;
        parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty() || parts.size() > 3 || parts[0].size() < 2 || parts[0].size() > 3 ||
        !allOf(parts[0], std::isalpha)) {
        return {};
    }
    std::string locale = lowered(parts[0]);
    bool hasScript = false;
    bool hasRegion = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto part = parts[i];
        if (!hasScript && !hasRegion && part.size() == 4 && allOf(part, std::isalpha)) {
            std::string script = lowered(part);
            script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script[0])));
            locale += "_" + script;
            hasScript = true;
        } else if (!hasRegion &&
                   ((part.size() == 2 && allOf(part, std::isalpha)) ||
                    (part.size() == 3 && allOf(part, std::isdigit)))) {
            std::string region(part);
            std::transform(region.begin(), region.end(), region.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            locale += "_" + region;
            hasRegion = true;
        } else {
            return {};
        }
    }
    return locale;
}

fs::path SpeechModelCatalog::defaultRoot() { return "/usr/share/pocketsphinx/model"; }

SpeechModelCatalog::SpeechModelCatalog(fs::path root) : root_(std::move(root)) { }

std::vector<std::string> SpeechModelCatalog::installedLocales() const
{
    std::vector<std::string> locales;
    for (const auto& entry : sortedEntries(root_)) {
        if (auto found = modelIn(entry)) {
            locales.push_back(found->locale);
        }
    }
    std::sort(locales.begin(), locales.end());
    locales.erase(std::unique(locales.begin(), locales.end()), locales.end());
    return locales;
}

std::optional<SpeechModel> SpeechModelCatalog::model(std::string_view locale) const
{
    const std::string wanted = canonicalSpeechLocale(locale);
    if (wanted.empty()) {
        return std::nullopt;
    }
    for (const auto& entry : sortedEntries(root_)) {
        if (canonicalSpeechLocale(entry.filename().string()) != wanted) {
            continue;
        }
        if (auto found = modelIn(entry)) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<AudioFormat> SpeechModelCatalog::bestAvailableAudioFormat(std::string_view locale) const
{
    if (!model(locale)) {
        return std::nullopt;
    }
    return analyzerAudioFormat;
}

}  // namespace velmora::platform::speech
