#pragma once
// The fixed table between BCP 47 language tags and Apertium's language codes, and the Debian
// packages known to carry each translation direction. Mode names are only ever built from it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::translation {

struct ApertiumLanguage {
    std::string_view tag;  // BCP 47 language subtag offered to the rest of the system
    std::string_view script;  // the language's usual script; a tag naming another one does not match
    std::string_view code;  // ISO 639-3 code of current mode names ("eng" in "eng-spa")
    std::string_view shortCode;  // two-letter code of older mode names ("en" in "en-es"); may be empty
};

// One translation direction a Debian package installs.
struct PairPackage {
    std::string_view package;
    std::string_view source;  // BCP 47 language subtag
    std::string_view target;
};

std::span<const ApertiumLanguage> apertiumLanguages();
std::span<const PairPackage> knownPairPackages();

// The table's language for a tag ("en", "en-US", "pt_BR", "ru-Cyrl"), or nullptr for a tag outside
// the table, a malformed or private-use tag, or one naming a script the language is not written in.
const ApertiumLanguage* apertiumLanguage(std::string_view bcp47Tag);

// The table's language for a code as written in mode names ("eng" or "en").
const ApertiumLanguage* apertiumLanguageForCode(std::string_view code);

// The package that installs the direction, if one is known.
std::optional<std::string_view> pairPackage(const ApertiumLanguage& source, const ApertiumLanguage& target);

// The mode names under which the direction may be installed, newest naming first.
std::vector<std::string> modeNameCandidates(const ApertiumLanguage& source, const ApertiumLanguage& target);

}  // namespace velmora::platform::translation
