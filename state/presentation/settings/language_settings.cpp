#include "state/presentation/settings/language_settings.hpp"

#include "core/catalog/offered_targets.hpp"
#include "core/language/language_keys.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::state::settings {

namespace {

using Kind = core::LanguageAssetState::Kind;

std::string key(std::string_view tag) { return core::languageIdentityKey(tag); }

const core::SupportedLanguageEntry* findLanguage(const std::vector<core::SupportedLanguageEntry>& entries,
                                                 const std::string& wantedKey)
{
    const auto found =
        std::ranges::find_if(entries, [&](const auto& entry) { return key(entry.tag.rawValue) == wantedKey; });
    return found == entries.end() ? nullptr : &*found;
}

const std::vector<core::SupportedLanguageEntry>* targetsOf(const core::LanguageCatalogSnapshot& snapshot,
                                                           const core::LanguageTag& source)
{
    const auto found = snapshot.targetsBySourceKey.find(key(source.rawValue));
    return found == snapshot.targetsBySourceKey.end() ? nullptr : &found->second;
}

LanguagePicker makePicker(const std::vector<core::SupportedLanguageEntry>& entries, const core::LanguageTag& stored,
                          const core::LanguageTag& otherSide, std::string_view swapMark)
{
    LanguagePicker picker;
    const auto otherKey = key(otherSide.rawValue);
    for (const auto& entry : entries) {
        std::string label = entry.displayName + pickerSuffix(entry);
        if (key(entry.tag.rawValue) == otherKey)
            label += swapMark;
        picker.rows.push_back({entry.tag.rawValue, std::move(label)});
    }
    picker.selectedTag = pickerSelectionTag(stored, entries);
    return picker;
}

}  // namespace

std::int64_t downloadPercent(double progress)
{
    // p × 100 of a non-finite or huge p has no integer.
    if (std::isnan(progress))
        return 0;
    const double percent = std::clamp(progress * 100, 0.0, 100.0);
    return static_cast<std::int64_t>(percent);
}

std::string pickerSuffix(const core::SupportedLanguageEntry& entry)
{
    if (!entry.assetState)
        return entry.viaCustomModelOnly ? "（自訂模型）" : "";
    switch (entry.assetState->kind) {
    case Kind::installed: return "";
    case Kind::downloadable: return "（需下載）";
    case Kind::downloading: return "（下載中 " + std::to_string(downloadPercent(entry.assetState->progress)) + "%）";
    case Kind::failed: return "（下載失敗）";
    case Kind::unsupported: break;
    }
    return "（不再受支援）";
}

std::vector<core::SupportedLanguageEntry> entriesIncludingSelection(std::vector<core::SupportedLanguageEntry> entries,
                                                                    const core::LanguageTag& selectedTag,
                                                                    core::LanguageRole role, const LanguageName& name,
                                                                    bool marksMissing)
{
    if (findLanguage(entries, key(selectedTag.rawValue)))
        return entries;
    core::SupportedLanguageEntry placeholder;
    placeholder.tag = selectedTag;
    placeholder.displayName = name(selectedTag.rawValue);
    placeholder.roles = {role};
    if (marksMissing && !entries.empty())
        placeholder.assetState = core::LanguageAssetState::unsupported();
    entries.insert(entries.begin(), std::move(placeholder));
    return entries;
}

std::string pickerSelectionTag(const core::LanguageTag& stored,
                               const std::vector<core::SupportedLanguageEntry>& entries)
{
    if (const auto* entry = findLanguage(entries, key(stored.rawValue)))
        return entry->tag.rawValue;
    return stored.rawValue;
}

LanguagePickers languagePickers(const std::optional<core::LanguageCatalogSnapshot>& snapshot,
                                const core::LanguageDirection& direction,
                                const std::optional<core::SupportedLanguageEntry>& swapEntry, const LanguageName& name,
                                bool untouchedDefault, bool anyLanguageModel)
{
    std::vector<core::SupportedLanguageEntry> sources;
    std::vector<core::SupportedLanguageEntry> targets;
    if (snapshot) {
        sources = snapshot->sourceEntries;
        targets = core::offeredTargets(*snapshot, direction.source, anyLanguageModel);
    }
    sources = entriesIncludingSelection(std::move(sources), direction.source, core::LanguageRole::source, name,
                                        !untouchedDefault);
    targets = entriesIncludingSelection(std::move(targets), direction.target, core::LanguageRole::target, name,
                                        !untouchedDefault);
    if (snapshot && swapEntry)
        targets.push_back(*swapEntry);
    return {makePicker(sources, direction.source, direction.target, "（與目標互換）"),
            makePicker(targets, direction.target, direction.source, "（與來源互換）")};
}

std::optional<core::SupportedLanguageEntry>
currentSourceEntry(const std::optional<core::LanguageCatalogSnapshot>& snapshot,
                   const core::LanguageDirection& direction)
{
    if (!snapshot)
        return std::nullopt;
    if (const auto* entry = findLanguage(snapshot->sourceEntries, key(direction.source.rawValue)))
        return *entry;
    return std::nullopt;
}

std::optional<core::SupportedLanguageEntry>
currentTargetEntry(const std::optional<core::LanguageCatalogSnapshot>& snapshot,
                   const core::LanguageDirection& direction)
{
    if (!snapshot)
        return std::nullopt;
    const auto* targets = targetsOf(*snapshot, direction.source);
    if (!targets)
        return std::nullopt;
    if (const auto* entry = findLanguage(*targets, key(direction.target.rawValue)))
        return *entry;
    return std::nullopt;
}

std::optional<CatalogStatusLine> catalogStatusLine(const std::optional<core::LanguageCatalogSnapshot>& snapshot)
{
    if (!snapshot)
        return CatalogStatusLine{catalogLoadingText, false};
    if (snapshot->isStale)
        return CatalogStatusLine{catalogStaleText, true};
    return std::nullopt;
}

std::optional<SpeechAssetRow> speechAssetRow(const std::optional<core::SupportedLanguageEntry>& sourceEntry)
{
    if (!sourceEntry || !sourceEntry->assetState)
        return std::nullopt;
    const auto& state = *sourceEntry->assetState;
    switch (state.kind) {
    case Kind::downloadable:
        return SpeechAssetRow{SpeechAssetRow::Kind::download, 0, "此語言的聽寫資產尚未下載。", "下載"};
    case Kind::downloading:
        return SpeechAssetRow{SpeechAssetRow::Kind::downloading, state.progress, "下載聽寫資產中…", "取消"};
    case Kind::failed: return SpeechAssetRow{SpeechAssetRow::Kind::failed, 0, "聽寫資產下載失敗。", "重試"};
    case Kind::installed:
    case Kind::unsupported: break;
    }
    return std::nullopt;
}

bool offersPairDownload(const std::optional<core::SupportedLanguageEntry>& targetEntry)
{
    return targetEntry && targetEntry->assetState && targetEntry->assetState->kind == Kind::downloadable;
}

namespace {

std::string pairFailureText(const PairInstallStatus& install)
{
    // A package name is Latin text: a space sets it apart from the Chinese before it.
    const std::string package = install.package.empty() ? std::string("這個翻譯語言配對的套件") : " " + install.package;
    switch (install.phase) {
    case PairInstallPhase::refused:
        return "沒有取得安裝授權，翻譯語言配對未安裝。請按「重試」，並在系統詢問時輸入密碼。";
    case PairInstallPhase::notFound:
        return "系統的套件來源找不到" + package + "。請更新套件清單（sudo apt update）後按「重試」。";
    case PairInstallPhase::noService:
        return "這台電腦沒有套件管理服務（PackageKit），無法從這裡安裝。請用系統的套件管理工具安裝" + package +
            "，完成後重新開啟「語言」分頁。";
    case PairInstallPhase::installing:
    case PairInstallPhase::failed: break;
    }
    return "翻譯語言配對安裝失敗。請確認網路連線與磁碟空間後按「重試」。";
}

}  // namespace

std::optional<PairRow> pairRow(const std::optional<core::SupportedLanguageEntry>& targetEntry,
                               const std::optional<PairInstallStatus>& install)
{
    if (install && install->phase == PairInstallPhase::installing)
        return PairRow{PairRow::Kind::installing, "正在安裝翻譯語言配對…系統可能會要求輸入密碼。", {}};
    if (!offersPairDownload(targetEntry))
        return std::nullopt;
    if (install)
        return PairRow{PairRow::Kind::failed, pairFailureText(*install), "重試"};
    return PairRow{PairRow::Kind::download, std::string(pairNotDownloadedText), "下載"};
}

std::string languageGateText(const std::string& gateMessage, const std::optional<std::string>& adopting)
{
    static constexpr std::string_view noSwitch = "系統不會自動改用其他模型。";
    if (!adopting || !gateMessage.ends_with(noSwitch))
        return gateMessage;
    return gateMessage.substr(0, gateMessage.size() - noSwitch.size()) + "已儲存的「" + *adopting +
        "」支援此方向：選擇此語言方向時，系統會檢查並改用它。";
}

bool showsSavedNote(const std::optional<core::LanguageDirection>& effective, const core::LanguageDirection& stored)
{
    return effective &&
        (effective->source.rawValue != stored.source.rawValue || effective->target.rawValue != stored.target.rawValue);
}

}  // namespace velmora::state::settings
