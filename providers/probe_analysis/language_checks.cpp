#include "providers/probe_analysis/language_checks.hpp"

#include "core/language/language_keys.hpp"
#include "pipeline/text/caption_text.hpp"
#include "platform/language/language_recognizer.hpp"
#include "platform/text/collation.hpp"
#include "platform/text/locale_language.hpp"
#include "platform/text/term_pattern.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <map>

namespace velmora::providers {

namespace text = platform::text;

namespace {

constexpr double acceptLevel = 0.55;
constexpr double lead = 0.15;
constexpr double absenceLevel = 0.2;
constexpr double strongOtherLevel = 0.75;
constexpr std::size_t scriptCount = 3;  // more than this many scalars decide
constexpr std::u32string_view kazakhLetters = U"әғқңөұүһӘҒҚҢӨҰҮҺ";
constexpr std::u32string_view lettersForeignToRussian = U"ўіЎІ";

std::size_t countScript(const std::u32string& scalars, std::string_view script)
{
    return static_cast<std::size_t>(
        std::ranges::count_if(scalars, [&](char32_t c) { return scalarBelongsToScript(c, script); }));
}

bool containsAny(std::string_view item, std::u32string_view letters)
{
    return std::ranges::any_of(text::decodeScalars(item),
                               [&](char32_t c) { return letters.find(c) != std::u32string_view::npos; });
}

std::string formatScore(double score)
{
    auto written = std::to_string(score);
    return written.substr(0, std::min<std::size_t>(written.size(), 4));
}

}  // namespace

std::string_view toString(ProbeAnswerVerdict verdict)
{
    switch (verdict) {
    case ProbeAnswerVerdict::accepted: return "accepted";
    case ProbeAnswerVerdict::rejected: return "rejected";
    case ProbeAnswerVerdict::inconclusive: return "inconclusive";
    }
    return "inconclusive";
}

ProbeLanguageRecognizer defaultProbeLanguageRecognizer()
{
    return [](std::string_view input) {
        std::vector<RecognizerHypothesis> found;
        for (const auto& hypothesis : platform::language::hypotheses(input))
            found.push_back({hypothesis.code, hypothesis.probability});
        return found;
    };
}

std::optional<ProbeAnswerVerdict> scriptVerdict(std::string_view item, const core::LanguageTag& target,
                                                ProbeAnalysisTrace* trace)
{
    const auto script = core::languageScriptSubtag(target.rawValue);
    if (!script || !checkedScriptCodes().contains(*script))
        return std::nullopt;
    const std::string t = removingNumberTokens(item);
    const std::u32string scalars = text::decodeScalars(t);
    const std::size_t han = countScript(scalars, "Hani");
    if (*script == "Hans") {
        const auto simplified = text::hantToHans(t);
        if (!simplified || !probeTextsEqual(*simplified, t)) {
            traceNote(trace, "script: Traditional characters in a Simplified target");
            return ProbeAnswerVerdict::rejected;
        }
    }
    if (*script == "Hans" || *script == "Hant") {
        traceNote(trace, "script: " + std::to_string(han) + " Han characters");
        return han > scriptCount ? ProbeAnswerVerdict::accepted : ProbeAnswerVerdict::inconclusive;
    }
    const std::size_t own = countScript(scalars, *script);
    traceNote(trace, "script: " + std::to_string(own) + " " + *script + " characters");
    if (own > scriptCount)
        return ProbeAnswerVerdict::accepted;
    std::size_t otherCount = 0;
    for (const auto& code : checkedScriptCodes())
        if (code != *script && code != "Hans" && code != "Hant")
            otherCount = std::max(otherCount, countScript(scalars, code));
    traceNote(trace, "script: at most " + std::to_string(otherCount) + " characters of another script");
    return otherCount > scriptCount ? ProbeAnswerVerdict::rejected : ProbeAnswerVerdict::inconclusive;
}

int matchedSignalGroupCount(const std::vector<SignalGroup>& groups, std::string_view input)
{
    const auto normalized = [](std::string_view in) { return text::nfcNormalized(text::lowercased(in)); };
    const std::string haystack = normalized(input);
    int matched = 0;
    for (const auto& group : groups) {
        for (const auto& term : group) {
            const std::string needle = normalized(term);
            if (!needle.empty() && !text::patternMatches(text::boundedTermPattern(needle), haystack).empty()) {
                ++matched;
                break;
            }
        }
    }
    return matched;
}

bool equalsConfusableSample(std::string_view item, int sampleIndex, std::string_view languageKey)
{
    const auto samples = confusableProbeSamples().find(languageKey);
    if (samples == confusableProbeSamples().end() || sampleIndex < 0 ||
        static_cast<std::size_t>(sampleIndex) >= samples->second.size())
        return false;
    // removingNumberTokens trims as well.
    const std::string own = removingNumberTokens(item);
    const std::string sample = removingNumberTokens(samples->second[static_cast<std::size_t>(sampleIndex)]);
    return !own.empty() && probeTextsEqual(own, sample);
}

ProbeAnswerVerdict targetLanguageVerdict(std::string_view item, int sampleIndex, const core::LanguageTag& target,
                                         std::string_view baseKey, std::string_view languageKey,
                                         const ProbeLanguageRecognizer& recognizer, ProbeAnalysisTrace* trace)
{
    using enum ProbeAnswerVerdict;
    if (const auto script = scriptVerdict(item, target, trace); script && *script != accepted)
        return *script;
    if (equalsConfusableSample(item, sampleIndex, languageKey)) {
        traceNote(trace, "language: the target's own sample sentence");
        return accepted;
    }
    if ((languageKey == "ru-Cyrl" && equalsConfusableSample(item, sampleIndex, "kk-Cyrl")) ||
        (languageKey == "kk-Cyrl" && equalsConfusableSample(item, sampleIndex, "ru-Cyrl"))) {
        traceNote(trace, "language: the neighbour's sample sentence");
        return rejected;
    }
    if (languageKey == "kk-Cyrl" && !containsAny(item, kazakhLetters)) {
        traceNote(trace, "language: no Kazakh letter");
        return inconclusive;
    }
    if (languageKey == "ru-Cyrl" && containsAny(item, lettersForeignToRussian)) {
        traceNote(trace, "language: a letter foreign to Russian");
        return rejected;
    }
    const std::string input = pipeline::convertToTraditionalChineseIfNeeded(item, target);
    std::map<std::string, double> scores;
    for (const auto& hypothesis : recognizer ? recognizer(input) : std::vector<RecognizerHypothesis>{}) {
        const auto code = text::LocaleLanguage(hypothesis.identifier).languageCode();
        if (!code || code->empty() || *code == "und")
            continue;
        auto& score = scores[*code];
        score = std::max(score, hypothesis.probability);
    }
    if (trace) {
        std::string listed;
        for (const auto& [code, score] : scores)
            listed += " " + code + "=" + formatScore(score);
        traceNote(trace, "language: scores" + (listed.empty() ? std::string(" none") : listed));
    }
    if (scores.empty())
        return inconclusive;

    if (const auto profile = confusableTargetProfiles().find(languageKey);
        profile != confusableTargetProfiles().end()) {
        double alias = 0;
        double other = 0;
        for (const auto& [code, score] : scores) {
            double& slot = profile->second.recognizerAliases.contains(code) ? alias : other;
            slot = std::max(slot, score);
        }
        const auto groupsAt = [&](const std::vector<std::vector<SignalGroup>>& byItem) {
            return sampleIndex >= 0 && static_cast<std::size_t>(sampleIndex) < byItem.size()
                ? byItem[static_cast<std::size_t>(sampleIndex)]
                : std::vector<SignalGroup>{};
        };
        const int positive = matchedSignalGroupCount(groupsAt(profile->second.positiveSignalGroupsByItem), item);
        const int negative = matchedSignalGroupCount(groupsAt(profile->second.negativeSignalGroupsByItem), item);
        traceNote(trace,
                  "language: profile alias=" + formatScore(alias) + " other=" + formatScore(other) +
                      " positive=" + std::to_string(positive) + " negative=" + std::to_string(negative));
        if (negative >= profile->second.minimumNegativeGroupMatches)
            return rejected;
        if (alias >= acceptLevel && alias - other >= lead && positive >= profile->second.minimumPositiveGroupMatches)
            return accepted;
        if (alias < absenceLevel && other >= strongOtherLevel)
            return rejected;
        return inconclusive;
    }
    if (!recognizerLanguageCodes().contains(baseKey)) {
        traceNote(trace, "language: the recognizer is not trusted for the target");
        return inconclusive;
    }
    double own = 0;
    double other = 0;
    for (const auto& [code, score] : scores) {
        double& slot = code == baseKey ? own : other;
        slot = std::max(slot, score);
    }
    if (own >= acceptLevel && own - other >= lead)
        return accepted;
    if (other >= strongOtherLevel && own < absenceLevel)
        return arabicPunjabiLanguageKeys().contains(languageKey) ? inconclusive : rejected;
    return inconclusive;
}

}  // namespace velmora::providers
