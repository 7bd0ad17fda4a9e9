// The display and updates tabs' texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::state::settings {

inline constexpr double fontSizeMinimum = 20;
inline constexpr double fontSizeMaximum = 44;

// The stored size truncated toward zero; a size outside [0, 1000] is clamped first and NaN gives
// 0, since the stored value is any positive number the defaults held.
std::int64_t fontSizePoints(double size);
// "28 pt": the size text and the slider's spoken value.
std::string fontSizeText(double size);

inline constexpr std::string_view opaqueFallbackNote = "全螢幕下若字幕底板透出雜訊或出現文字疊影，可改用不透明底板。";

inline constexpr std::string_view automaticUpdateChecksNote =
    "只會傳送版本資訊，不含字幕、音訊或翻譯內容。關閉後仍可隨時從「更多」選單手動檢查。";

// The switch's change could not be saved: scheduled checks stay off for this run either way.
inline constexpr std::string_view updateConsentNotSaved =
    "無法保存自動檢查更新的設定，本次執行期間不會自動檢查。請確認設定檔可以寫入後再試。";

}  // namespace velmora::state::settings
