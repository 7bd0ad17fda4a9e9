#include "core/translation/translation_batch.hpp"

#include "core/language/language_keys.hpp"
#include "platform/text/unicode_text.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <algorithm>
#include <unordered_set>

namespace velmora::core {

bool TranslationBatch::isValid() const
{
    if (items.empty() || items.size() > maximumItemCount)
        return false;
    size_t bytes = 0;
    for (const auto& item : items)
        bytes += item.text.size();
    if (bytes > maximumTextBytes)
        return false;
    std::unordered_set<boost::uuids::uuid> identifiers;
    for (const auto& item : items)
        identifiers.insert(item.segmentID);
    if (identifiers.size() != items.size())
        return false;
    return std::none_of(items.begin(), items.end(),
                        [](const TranslationInput& item) { return platform::text::isBlank(item.text); });
}

std::vector<boost::uuids::uuid> TranslationBatch::segmentIDs() const
{
    std::vector<boost::uuids::uuid> identifiers;
    identifiers.reserve(items.size());
    for (const auto& item : items)
        identifiers.push_back(item.segmentID);
    return identifiers;
}

TranslationBatchResult TranslationBatchResult::answering(const TranslationBatch& batch,
                                                         std::vector<TranslationOutput> outputs)
{
    return {batch.operationID,  batch.workID,       batch.sessionID,
            batch.sessionEpoch, batch.assignmentID, std::move(outputs)};
}

TranslationEngineError::TranslationEngineError(Case kind) : case_(kind)
{
    switch (kind) {
    case Case::missingResponse: break;
    case Case::pairUnsupported: break;
    case Case::pairNotInstalled: description_ = "翻譯語言包尚未下載"; break;
    case Case::invalidBatchIdentity: description_ = "翻譯批次 identity 不符合目前工作階段"; break;
    case Case::legacyInterfaceUnavailable: description_ = "翻譯引擎未提供舊版文字批次接縫"; break;
    }
}

TranslationEngineError TranslationEngineError::missingResponse(std::int64_t index)
{
    TranslationEngineError error(Case::missingResponse);
    error.index_ = index;
    error.description_ = "批次翻譯缺少第 " + std::to_string(index + 1) + " 句的回應";
    return error;
}

TranslationEngineError TranslationEngineError::pairUnsupported(LanguageDirection pair)
{
    TranslationEngineError error(Case::pairUnsupported);
    error.description_ = "此裝置不支援" + languageDisplayName(pair.source.rawValue) + "→" +
        languageDisplayName(pair.target.rawValue) + "離線翻譯";
    error.pair_ = std::move(pair);
    return error;
}

}  // namespace velmora::core
