// The About window's texts: the running version and the build's maker, contact and project page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::presentation {

namespace about_texts {
inline constexpr std::string_view productName = "Velmora";
inline constexpr std::string_view description = "即時把聽到的語音翻譯成字幕，預設英文翻繁體中文";
inline constexpr std::string_view versionLabel = "版本";
inline constexpr std::string_view makerLabel = "作者";
inline constexpr std::string_view contactLabel = "聯絡方式";
inline constexpr std::string_view projectLabel = "專案原始碼";
}  // namespace about_texts

// The version as stored, unchanged; "0.0.0" when there is none or it is empty.
std::string aboutVersionText(std::optional<std::string_view> shortVersion);
// The same for the running build's project version.
std::string aboutVersionText();

// Fixed by the build's settings.
struct AboutLinks {
    std::string makerName;
    std::string contactAddress;
    // "mailto:" and the contact address.
    std::string contactURL;
    std::string projectURL;
    // Names the site that hosts the project page.
    std::string projectLinkTitle;
};

const AboutLinks& aboutLinks();

}  // namespace velmora::presentation
