// The fixed multilingual data of the translation probes: sample sentences of 30 languages, the
// concepts a translation of each must carry, negation words, recognizer trust and confusable
// targets, the script ranges, and the number tokens that mark the probe items. Tables are keyed by
// language identity key ("zh-Hant"), built once on first read and never changed.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers {

using SignalGroup = std::vector<std::string>;

// What a correct translation of one sample sentence into one language must carry.
struct CompositionalConceptChallenge {
    std::vector<SignalGroup> signalGroups;  // in the order of that language's own sample sentence
    int minimumGroupMatches = 0;
    std::set<int> mandatoryGroupIndices;
    friend bool operator==(const CompositionalConceptChallenge&, const CompositionalConceptChallenge&) = default;
};

// The evidence that decides a target which the recognizer reports under a neighbour's code.
struct ConfusableTargetProfile {
    std::set<std::string> recognizerAliases;
    std::vector<std::vector<SignalGroup>> positiveSignalGroupsByItem;
    std::vector<std::vector<SignalGroup>> negativeSignalGroupsByItem;
    int minimumPositiveGroupMatches = 0;
    int minimumNegativeGroupMatches = 0;
};

// The 30 probe languages in table order.
const std::vector<std::string>& probeLanguageKeys();

const std::map<std::string, std::vector<std::string>, std::less<>>& probeSamplesByLanguage();
const std::vector<std::string>& englishProbeSamples();
const std::map<std::string, std::vector<std::string>, std::less<>>& confusableProbeSamples();
const std::map<std::string, std::vector<CompositionalConceptChallenge>, std::less<>>& conceptChallengesByLanguage();
const std::map<std::string, std::vector<std::string>, std::less<>>& negationTermsByLanguage();
const std::map<std::string, std::string, std::less<>>& lowercasingLocaleIdentifiers();
const std::set<std::string, std::less<>>& unspacedScriptLanguageKeys();
const std::set<std::string, std::less<>>& recognizerLanguageCodes();
const std::map<std::string, ConfusableTargetProfile, std::less<>>& confusableTargetProfiles();
const std::set<std::string, std::less<>>& checkedScriptCodes();
const std::set<std::string, std::less<>>& arabicPunjabiLanguageKeys();

// "17017" marks probe item 0 and "42042" item 1.
const std::vector<std::string>& probeNumberTokens();

// The probe samples of one translation probe.
struct ProbeSampleSelection {
    std::string languageKey;  // identity key of the source tag
    std::string sampleLanguageKey;  // languageKey when it has samples, else "en-Latn"
    std::vector<int> sampleIndices;
    std::vector<std::string> texts;
    friend bool operator==(const ProbeSampleSelection&, const ProbeSampleSelection&) = default;
};

// The number tokens, in list order, that occur in the text as whole tokens.
std::vector<std::string> numberTokens(std::string_view text);
// The text without whole-token occurrences of either number token, trimmed.
std::string removingNumberTokens(std::string_view text);

// Whether the scalar lies in the table's code-point ranges of the script code (compared exactly;
// "Hans" and "Hant" hold nothing, Han characters are "Hani").
bool scalarBelongsToScript(char32_t scalar, std::string_view script);

// Canonical equivalence without case folding: the probe analysis's text equality.
bool probeTextsEqual(std::string_view a, std::string_view b);

}  // namespace velmora::providers
