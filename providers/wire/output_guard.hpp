// The output guard every translation passes before it is shown: a text check that refuses a
// translated text that is empty, oversized or shows that the model did something other than
// translate, and a batch check that matches a batch's outputs to its items one to one.
#pragma once

#include "core/translation/translation_batch.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers {

// Largest translated text accepted, in UTF-8 bytes after trimming.
inline constexpr std::size_t maximumTranslatedTextBytes = 65536;

// Throws ProviderWireContractError::translationContentRejected: `opaque` when the trimmed
// translation is empty, longer than 65,536 bytes or holds a control character that a caption line
// does not take, or the trimmed source is empty; `appHeuristic` when one of the predicates below
// flags the translation.
void validateTranslatedText(std::string_view translation, std::string_view source);

// Whether the text holds a control character: a C0 control (U+0000 to U+001F), DEL or a C1 control
// (U+0080 to U+009F).
bool hasControlCharacter(std::string_view text);
// The same without the tab and the line feed, which a caption line may hold: what remains (escape
// sequences, carriage returns, NULs, ...) would act on a terminal or garble the card. Service text
// shown as a caption (translations, transcripts) is refused when this holds.
bool hasControlOutsideCaptionLine(std::string_view text);
// Service text made fit for a caption line before the checks above judge it: a carriage return,
// alone or before a line feed, becomes one line feed, and every other control character but the
// tab and the line feed is dropped. Services that break lines the Windows way, or slip a stray
// control into a transcript or translation, thus neither end a run nor lose the text.
std::string captionLineText(std::string_view text);

// The outputs in the order of the batch's items, one per item, texts unchanged. Throws
// `invalidCardinality` for an invalid batch or a count mismatch, `invalidIdentity` when the
// identifiers do not match the items one to one, and what validateTranslatedText throws.
std::vector<core::TranslationOutput> validateTranslationOutputs(const std::vector<core::TranslationOutput>& outputs,
                                                                const core::TranslationBatch& batch);

// The heuristics of the text check, each on the trimmed translation and the trimmed source; true
// means refuse. A phrase rule flags a translation that starts with one of its phrases unless the
// source mentions one of them anywhere (compared under platform::text::foldedForMatching).
bool startsWithTranslationPreamble(std::string_view translation, std::string_view source);
bool introducesMarkdown(std::string_view translation, std::string_view source);
bool startsWithSelfDescription(std::string_view translation, std::string_view source);
bool startsWithRefusal(std::string_view translation, std::string_view source);
bool startsWithUnpromptedAnswer(std::string_view translation, std::string_view source);
bool startsWithReasoningLeak(std::string_view translation, std::string_view source);
bool isRunawayRepetition(std::string_view translation, std::string_view source);

// "- ", "* " or "• " at the start, or a first line that begins with a number followed by "." or ")".
bool looksLikeListItem(std::string_view text);
// Three consecutive equal sentences (split at 。！？!?;； and line breaks, compared folded).
bool repeatsSentenceThreeTimes(std::string_view text);

}  // namespace velmora::providers
