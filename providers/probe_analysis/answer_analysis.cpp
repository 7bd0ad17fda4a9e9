#include "providers/probe_analysis/answer_analysis.hpp"

#include "core/language/language_keys.hpp"
#include "platform/text/term_pattern.hpp"
#include "platform/text/unicode_text.hpp"
#include "providers/probe_analysis/concept_matching.hpp"

#include <algorithm>

namespace velmora::providers {

namespace text = platform::text;

namespace {

constexpr std::size_t minimumAlphanumerics = 8;

std::size_t tokenCount(std::string_view token, std::string_view in)
{
    return text::patternMatches(text::boundedTermPattern(token), in).size();
}

const std::vector<std::string>& samplesFor(std::string_view sampleLanguageKey)
{
    const auto found = probeSamplesByLanguage().find(sampleLanguageKey);
    return found != probeSamplesByLanguage().end() ? found->second : englishProbeSamples();
}

}  // namespace

bool carriesSameNumberToken(std::string_view output, std::string_view input)
{
    const auto& tokens = probeNumberTokens();
    std::vector<std::string> once;
    for (const auto& token : tokens)
        if (tokenCount(token, input) == 1)
            once.push_back(token);
    if (once.size() != 1)
        return false;
    std::size_t inOutput = 0;
    for (const auto& token : tokens)
        inOutput += tokenCount(token, output);
    return inOutput == 1 && tokenCount(once.front(), output) == 1;
}

std::optional<ProbeSampleSelection> identifyProbeItems(const std::vector<std::string>& texts,
                                                       const core::LanguageTag& source)
{
    ProbeSampleSelection selection;
    selection.languageKey = core::languageIdentityKey(source.rawValue);
    selection.sampleLanguageKey =
        probeSamplesByLanguage().contains(selection.languageKey) ? selection.languageKey : "en-Latn";
    const auto& samples = samplesFor(selection.sampleLanguageKey);
    if (texts.empty() || texts.size() > 2 || texts.size() > samples.size())
        return std::nullopt;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (numberTokens(texts[i]) != std::vector<std::string>{probeNumberTokens()[i]})
            return std::nullopt;
        const std::string bare = removingNumberTokens(texts[i]);
        const auto sample =
            std::ranges::find_if(samples, [&](const std::string& s) { return probeTextsEqual(bare, s); });
        if (sample == samples.end())
            return std::nullopt;
        const int k = static_cast<int>(sample - samples.begin());
        if (std::ranges::find(selection.sampleIndices, k) != selection.sampleIndices.end())
            return std::nullopt;
        selection.sampleIndices.push_back(k);
    }
    selection.texts = texts;
    return selection;
}

ProbeAnswerVerdict verifyTranslationProbeAnswer(const std::vector<std::string>& rawOutputs,
                                                const std::vector<std::string>& rawInputs,
                                                const core::LanguageTag& source, const core::LanguageTag& target,
                                                bool knownCapability, const ProbeLanguageRecognizer& recognizer,
                                                ProbeAnalysisTrace* trace)
{
    using enum ProbeAnswerVerdict;
    const auto fail = [trace](const char* why, ProbeAnswerVerdict verdict = inconclusive) {
        traceNote(trace, std::string("verdict: ") + std::string(toString(verdict)) + " (" + why + ")");
        return verdict;
    };
    if (!core::LanguageTag::isWellFormed(source.rawValue) || !core::LanguageTag::isWellFormed(target.rawValue))
        return fail("a tag is not well formed");
    const std::string targetKey = core::languageIdentityKey(target.rawValue);
    if (core::languageIdentityKey(source.rawValue) == targetKey)
        return fail("source and target are one language");
    const auto trimmedAll = [](const std::vector<std::string>& texts) {
        std::vector<std::string> trimmed;
        for (const auto& t : texts)
            trimmed.emplace_back(text::trimmedWhitespace(t));
        return trimmed;
    };
    const auto outputs = trimmedAll(rawOutputs);
    const auto inputs = trimmedAll(rawInputs);
    const auto selection = identifyProbeItems(inputs, source);
    if (!selection)
        return fail("the inputs are not probe items");
    if (selection->languageKey != selection->sampleLanguageKey && !knownCapability)
        return fail("the source has no samples of its own and no known capability");
    const std::size_t n = outputs.size();
    if (n < 1 || n != inputs.size())
        return fail("item count");
    for (const auto& output : outputs) {
        const auto scalars = text::decodeScalars(removingNumberTokens(output));
        if (static_cast<std::size_t>(std::ranges::count_if(scalars, text::isAlphanumericScalar)) < minimumAlphanumerics)
            return fail("an item is too short");
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!carriesSameNumberToken(outputs[i], inputs[i]))
            return fail("an item lacks its own number token");
    for (std::size_t i = 0; i < n; ++i)
        if (probeTextsEqual(outputs[i], inputs[i])) {
            const bool sameBase =
                core::languageBaseKey(selection->sampleLanguageKey) == core::languageBaseKey(target.rawValue);
            return fail("an item echoes its input", sameBase ? inconclusive : rejected);
        }
    if (n >= 2) {
        const bool differentInputs = std::ranges::any_of(
            inputs, [&](const std::string& input) { return !probeTextsEqual(input, inputs.front()); });
        const std::string first = removingNumberTokens(outputs.front());
        const bool allSame = std::ranges::all_of(
            outputs, [&](const std::string& output) { return probeTextsEqual(removingNumberTokens(output), first); });
        if (differentInputs && allSame)
            return fail("different items came back as one text");
    }
    const std::string baseKey = core::languageBaseKey(target.rawValue);
    bool languageInconclusive = false;
    for (std::size_t i = 0; i < n; ++i) {
        traceNote(trace, "item " + std::to_string(i) + ": sample " + std::to_string(selection->sampleIndices[i]));
        const auto verdict = targetLanguageVerdict(outputs[i], selection->sampleIndices[i], target, baseKey, targetKey,
                                                   recognizer, trace);
        traceNote(trace, "item " + std::to_string(i) + ": language " + std::string(toString(verdict)));
        if (verdict == rejected)
            return fail("an item is in another language or script", rejected);
        languageInconclusive = languageInconclusive || verdict == inconclusive;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!matchesItemConcept(outputs[i], selection->sampleIndices[i], targetKey, trace))
            return fail("an item does not carry its sentence's concept");
    if (languageInconclusive)
        return fail("the language of an item could not be told");
    traceNote(trace, "verdict: accepted");
    return accepted;
}

}  // namespace velmora::providers
