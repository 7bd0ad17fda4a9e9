#include "providers/probe_analysis/concept_matching.hpp"

#include "platform/text/collation.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <tuple>

namespace velmora::providers {

namespace text = platform::text;
using text::TextRange;

namespace {

constexpr std::u32string_view clauseBreaks = U".!?,;。！？、，；\n\r";
constexpr std::size_t negationCharactersBefore = 16;
constexpr std::size_t negationCharactersAfter = 10;

// Byte offsets of the clause's grapheme-cluster starts, with the clause's end last.
std::vector<std::size_t> clusterBoundaries(std::string_view clause)
{
    std::vector<std::size_t> boundaries;
    for (const std::string_view cluster : text::graphemeClusters(clause))
        boundaries.push_back(static_cast<std::size_t>(cluster.data() - clause.data()));
    boundaries.push_back(clause.size());
    return boundaries;
}

// The byte offset of the first (or last) white-space cluster of `window`, if any.
std::optional<std::size_t> whitespaceOffset(std::string_view window, bool last)
{
    std::optional<std::size_t> found;
    for (const auto& cluster : text::graphemes(window)) {
        if (!text::isWhitespace(cluster.first))
            continue;
        found = static_cast<std::size_t>(cluster.text.data() - window.data());
        if (!last)
            break;
    }
    return found;
}

std::string describe(const std::vector<std::tuple<std::size_t, int>>& order)
{
    std::string listed;
    for (const auto& [position, group] : order)
        listed += (listed.empty() ? "" : ",") + std::to_string(group);
    return "[" + listed + "]";
}

}  // namespace

std::string normalizedForMatching(std::string_view input, std::optional<std::string_view> languageKey)
{
    std::string lower;
    const auto& locales = lowercasingLocaleIdentifiers();
    const auto locale = languageKey ? locales.find(*languageKey) : locales.end();
    lower = locale != locales.end() ? text::lowercased(input, locale->second) : text::lowercased(input);
    return text::nfcNormalized(lower);
}

std::vector<std::string> probeClauses(std::string_view input)
{
    std::vector<std::string> clauses;
    std::u32string piece;
    const auto flush = [&] {
        const auto encoded = text::encodeScalars(piece);
        const auto trimmed = text::trimmedWhitespace(encoded);
        if (!trimmed.empty())
            clauses.emplace_back(trimmed);
        piece.clear();
    };
    for (const char32_t c : text::decodeScalars(input)) {
        if (clauseBreaks.find(c) != std::u32string_view::npos)
            flush();
        else
            piece += c;
    }
    flush();
    if (clauses.empty())
        clauses.emplace_back(input);
    return clauses;
}

std::vector<TextRange> termRanges(std::string_view term, std::string_view haystack, bool wholeToken,
                                  std::optional<std::string_view> languageKey)
{
    const std::string normalized = normalizedForMatching(term, languageKey);
    if (normalized.empty())
        return {};
    if (wholeToken)
        return text::patternMatches(text::boundedTermPattern(normalized), haystack);
    std::vector<TextRange> found;
    for (std::size_t from = 0; from <= haystack.size();) {
        const auto at = haystack.find(normalized, from);
        if (at == std::string_view::npos)
            break;
        found.push_back({at, at + normalized.size()});
        from = at + normalized.size();
    }
    return found;
}

bool isNegated(TextRange occurrence, std::string_view clause, std::string_view languageKey)
{
    const auto terms = negationTermsByLanguage().find(languageKey);
    if (terms == negationTermsByLanguage().end() || terms->second.empty())
        return false;
    const auto boundaries = clusterBoundaries(clause);
    const std::size_t clusters = boundaries.size() - 1;
    // Cluster index at or before the occurrence's start, and at or after its end.
    const auto startIndex = static_cast<std::size_t>(
        std::upper_bound(boundaries.begin(), boundaries.end(), occurrence.begin) - boundaries.begin() - 1);
    const auto endIndex = static_cast<std::size_t>(
        std::lower_bound(boundaries.begin(), boundaries.end(), occurrence.end) - boundaries.begin());

    const std::size_t beforeIndex = startIndex > negationCharactersBefore ? startIndex - negationCharactersBefore : 0;
    std::string_view before = clause.substr(boundaries[beforeIndex], occurrence.begin - boundaries[beforeIndex]);
    if (beforeIndex > 0)
        if (const auto space = whitespaceOffset(before, false))
            before.remove_prefix(*space + text::graphemeClusters(before.substr(*space)).front().size());

    const std::size_t afterIndex = std::min(clusters, endIndex + negationCharactersAfter);
    std::string_view after = clause.substr(occurrence.end, boundaries[afterIndex] - occurrence.end);
    if (afterIndex < clusters)
        if (const auto space = whitespaceOffset(after, true))
            after = after.substr(0, *space);

    const std::string context = std::string(before) + " " + std::string(after);
    const bool wholeToken = !unspacedScriptLanguageKeys().contains(languageKey);
    return std::ranges::any_of(terms->second, [&](const std::string& term) {
        return !termRanges(term, context, wholeToken, languageKey).empty();
    });
}

bool satisfiesChallenge(const CompositionalConceptChallenge& challenge, std::string_view clause,
                        std::string_view reference, std::string_view languageKey, bool enforceMandatory,
                        ProbeAnalysisTrace* trace)
{
    const bool wholeToken = languageKey.ends_with("-Latn");
    const auto earliest = [&](const SignalGroup& group, std::string_view in) {
        std::optional<TextRange> first;
        std::vector<TextRange> all;
        for (const auto& term : group)
            for (const auto& range : termRanges(term, in, wholeToken, languageKey)) {
                all.push_back(range);
                if (!first || range.begin < first->begin)
                    first = range;
            }
        return std::pair{first, all};
    };
    std::vector<std::pair<int, std::size_t>> recorded;
    for (std::size_t g = 0; g < challenge.signalGroups.size(); ++g) {
        const auto [first, all] = earliest(challenge.signalGroups[g], clause);
        if (enforceMandatory && challenge.mandatoryGroupIndices.contains(static_cast<int>(g))) {
            if (!first) {
                traceNote(trace, "  mandatory group " + std::to_string(g) + " missing");
                return false;
            }
            for (const auto& range : all)
                if (isNegated(range, clause, languageKey)) {
                    traceNote(trace,
                              "  mandatory group " + std::to_string(g) + " negated at byte " +
                                  std::to_string(range.begin));
                    return false;
                }
        }
        if (first) {
            recorded.emplace_back(static_cast<int>(g), first->begin);
            traceNote(trace, "  group " + std::to_string(g) + " at byte " + std::to_string(first->begin));
        }
    }
    if (static_cast<int>(recorded.size()) < challenge.minimumGroupMatches) {
        traceNote(trace,
                  "  " + std::to_string(recorded.size()) + " groups, " + std::to_string(challenge.minimumGroupMatches) +
                      " needed");
        return false;
    }
    if (challenge.signalGroups.size() < 4)
        return true;
    // A recorded group that the reference sentence does not hold has no place in its order: it is
    // left out of both lists.
    std::vector<std::tuple<std::size_t, int>> inClause;
    std::vector<std::tuple<std::size_t, int>> inReference;
    for (const auto& [group, position] : recorded) {
        const auto [first, all] = earliest(challenge.signalGroups[static_cast<std::size_t>(group)], reference);
        if (!first)
            continue;
        inClause.emplace_back(position, group);
        inReference.emplace_back(first->begin, group);
    }
    std::ranges::sort(inClause);
    std::ranges::sort(inReference);
    const auto groupsOf = [](const auto& list) {
        std::vector<int> groups;
        for (const auto& entry : list)
            groups.push_back(std::get<1>(entry));
        return groups;
    };
    const bool ordered = groupsOf(inClause) == groupsOf(inReference);
    traceNote(trace, "  order clause " + describe(inClause) + " reference " + describe(inReference));
    return ordered;
}

bool matchesItemConcept(std::string_view output, int sampleIndex, std::string_view languageKey,
                        ProbeAnalysisTrace* trace)
{
    const auto samples = probeSamplesByLanguage().find(languageKey);
    if (samples == probeSamplesByLanguage().end() || sampleIndex < 0 ||
        static_cast<std::size_t>(sampleIndex) >= samples->second.size()) {
        traceNote(trace, "concept: no sample " + std::to_string(sampleIndex) + " for the target");
        return false;
    }
    const auto prepared = [&](std::string_view textIn) {
        return normalizedForMatching(removingNumberTokens(textIn), languageKey);
    };
    std::string answer = prepared(output);
    if (languageKey == "zh-Hant")
        answer = text::hansToHant(answer);
    const std::string reference = prepared(samples->second[static_cast<std::size_t>(sampleIndex)]);
    if (probeTextsEqual(answer, reference)) {
        traceNote(trace, "concept: equals the reference sentence");
        return true;
    }
    const auto challenges = conceptChallengesByLanguage().find(languageKey);
    if (challenges == conceptChallengesByLanguage().end() ||
        static_cast<std::size_t>(sampleIndex) >= challenges->second.size()) {
        traceNote(trace, "concept: no challenge");
        return false;
    }
    const auto clauses = probeClauses(answer);
    const auto& own = challenges->second[static_cast<std::size_t>(sampleIndex)];
    bool satisfied = false;
    for (std::size_t c = 0; c < clauses.size() && !satisfied; ++c) {
        traceNote(trace, "concept: clause " + std::to_string(c) + " against sentence " + std::to_string(sampleIndex));
        satisfied = satisfiesChallenge(own, clauses[c], reference, languageKey, true, trace);
    }
    if (!satisfied) {
        traceNote(trace, "concept: no clause carries the sentence's concept");
        return false;
    }
    for (std::size_t j = 0; j < challenges->second.size() && j < samples->second.size(); ++j) {
        if (static_cast<int>(j) == sampleIndex)
            continue;
        const std::string otherReference = prepared(samples->second[j]);
        for (const auto& clause : clauses)
            if (satisfiesChallenge(challenges->second[j], clause, otherReference, languageKey, false)) {
                traceNote(trace, "concept: a clause also carries sentence " + std::to_string(j));
                return false;
            }
    }
    traceNote(trace, "concept: carried");
    return true;
}

}  // namespace velmora::providers
