// The pocketsphinx models installed on this machine: each model folder is one speech locale.
// A locale without a model is not recognised here; nothing is downloaded at run time.
#pragma once

#include "platform/speech/analyzer_input.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::speech {

struct SpeechModel {
    std::string locale;  // "en_US"
    std::filesystem::path acousticModel;
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;
    bool operator==(const SpeechModel&) const = default;
};

// "en-us", "en_US" and "EN-us" all give "en_US"; a name that is no locale gives an empty string.
std::string canonicalSpeechLocale(std::string_view name);

class SpeechModelCatalog {
public:
    static std::filesystem::path defaultRoot();

    explicit SpeechModelCatalog(std::filesystem::path root = defaultRoot());

    // Locales with a complete model, sorted. The folder is read on every call, so a model installed
    // while the application runs is seen.
    std::vector<std::string> installedLocales() const;
    std::optional<SpeechModel> model(std::string_view locale) const;
    // The analyzer's format when the locale has a model.
    std::optional<AudioFormat> bestAvailableAudioFormat(std::string_view locale) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace velmora::platform::speech
