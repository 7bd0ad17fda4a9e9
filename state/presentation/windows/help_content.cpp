#include "state/presentation/windows/help_content.hpp"

#include "state/presentation/spoken_text.hpp"

#include <algorithm>

namespace velmora::presentation {

namespace {

constexpr std::string_view updateQuestionTitle = "第一次會問要不要檢查更新";
constexpr std::string_view updateDotTitle = "有新版時會有小圓點";
constexpr std::string_view updateInstallTitle = "安裝更新會停止字幕";
// Without updates the section keeps reports and release notes only.
constexpr std::string_view updatesSectionTitle = "更新與回報";
constexpr std::string_view reportsSectionTitle = "回報與改版資訊";

bool needsUpdateFeed(const HelpTopic& topic)
{
    return topic.title == updateQuestionTitle || topic.title == updateDotTitle || topic.title == updateInstallTitle;
}

}  // namespace

const std::vector<HelpSection>& builtInHelpSections()
{
    static const std::vector<HelpSection> sections{
        {"gettingStarted",
         "開始使用",
         "play.circle",
         true,
         {
             {"menubar.arrow.up.rectangle", "從系統匣打開控制面板",
              "Velmora沒有工作列圖示，所有操作都從系統匣的字幕圖示開始；沒有系統匣的桌面上，控制面板會以"
              "「Velmora」視窗開啟。"},
             {"arrow.down.circle", "首次使用先選好語言方向",
              "預設的英文→繁體中文無法在這台電腦上離線翻譯，面板會顯示「模型尚未就緒」。"
              "按面板的「語言方向」開啟「設定」的「語言」分頁，把「目標語系」改成其他語言，例如西班牙文；"
              "標示「需下載」的語言，按一次「下載」安裝。想看繁體中文字幕，請在面板的「模型」"
              "新增能翻成中文的模型服務並儲存：在預設的英文→繁體中文，Velmora會檢查它並選它負責翻譯；從其他方向，"
              "編輯器若說服務不提供目前的方向，按旁邊的「改用英文 → 繁體中文並儲存」，否則到「語言」分頁選擇繁體中文"
              "做為目標語系。檢查通過才會改用新方向。完成後不必重新開啟就能使用。"},
             {"speaker.wave.2", "選擇要翻譯哪裡的聲音",
              "展開「音訊來源」後三選一：「所有系統音訊」聽這台電腦正在播放的聲音，「指定 App」只聽某一個 "
              "App，「麥克風」聽現場說話。"},
             {"play.fill", "按「開始字幕」",
              "按下後就開始聽所選的聲音，不必另外授權；若來源無法使用，面板下方的狀態說明會告訴你原因。"},
             {"rectangle.on.rectangle", "字幕會蓋在其他視窗上方",
              "字幕不會搶走鍵盤焦點。其他 App 全螢幕播放時字幕是否仍在最上層，由視窗管理員決定。"},
         }},
        {"whileRunning",
         "字幕進行中",
         "waveform",
         false,
         {
             {"arrow.triangle.swap", "中途也能換來源",
              "在「音訊來源」選新的，再按「切換來源」。字幕不會中斷，「歷史」裡的記錄也會接續。"},
             {"escape", "按 Esc 可以停止", "控制面板開著、字幕進行中時，Esc 等同按「停止字幕」。"},
             {"text.append", "字幕分兩階段出現", "說話當下先出現一行較淡的原文，整句說完後才換成正式字幕並補上譯文。"},
             {"clock.arrow.circlepath", "「歷史」只留這一次",
              "可以回看目前這一次的字幕；按「停止字幕」後就會清空，不會存檔。"},
         }},
        {"overlay",
         "移動與縮放字幕",
         "arrow.up.left.and.arrow.down.right",
         false,
         {
             {"hand.draw", "拖曳可移動位置", "在黑色字幕底板上按住拖曳，就能把字幕移到想要的地方。"},
             {"arrow.left.and.right", "從左緣、右緣或下緣縮放",
              "把滑鼠移到底板的左緣、右緣、下緣，或左下、右下角，按住即可拖曳改變大小。"},
             {"arrow.up.to.line", "上緣不能縮放", "要把字幕拉高，請從下緣往下拖。"},
             {"hand.point.up.left", "透明區域會穿透",
              "底板以外的透明區域，滑鼠會直接穿到下層 App，不影響你操作其他視窗。"},
         }},
        {"troubleshooting",
         "遇到問題時",
         "lifepreserver",
         false,
         {
             {"play.slash", "「開始字幕」按不下去",
              "看面板下方的狀態說明。最常見是語言還沒下載（可按狀態說明旁的按鈕處理），或選了「指定 "
              "App」「麥克風」卻還沒挑一個項目。"},
             {"app.dashed", "選了「指定 App」卻沒聲音",
              "有些 App的聲音由系統代為播放，抓不到單一 App，請改選「所有系統音訊」。清單裡找不到想選的 App "
              "時，先讓它開始播放，清單會自動更新。"},
             {"pause.circle", "字幕停住不再更新", "大多會自動恢復；若一直沒有動靜，按「停止字幕」再重新開始一次。"},
             {"mic.slash", "麥克風沒有字幕", "確認麥克風沒有被靜音，也沒有被其他 App 佔用。"},
         }},
        {"preferences",
         "調整與設定",
         "slider.horizontal.3",
         false,
         {
             {"character.bubble", "換翻譯的語言",
              "在「設定」的「語言」分頁調整「翻譯方向」，預設是英文翻繁體中文。字幕進行中變更不會中斷，下次開始字幕時生"
              "效。"},
             {"textformat.size", "字幕的外觀",
              "在「設定」的「字幕顯示」分頁把「顯示模式」切換為「雙語」或「僅譯文」，並調整「字體大小」。"},
             {"rectangle.fill", "字幕底板出現雜訊",
              "全螢幕下若底板透出雜訊或文字疊影，在「字幕顯示」分頁打開「不透明字幕底板」。"},
             {"cpu", "進階：改用其他模型",
              "點面板的「模型」可改用雲端服務取代本機的地端模型；使用雲端前必須逐項閱讀並同意會傳送哪些資料，用量與費率"
              "在「使用量與價格」分頁查看。"},
         }},
        {"updates",
         std::string(updatesSectionTitle),
         "arrow.triangle.2.circlepath",
         false,
         {
             {"questionmark.app", std::string(updateQuestionTitle),
              "面板上會出現詢問，選「允許」才會連線，選「不要」就完全不會連線。之後可在「設定」的「更新」分頁切換「定期"
              "檢查更新」。"},
             {"bell.badge", std::string(updateDotTitle),
              "系統匣圖示右上角會出現一個小圓點。也可以隨時從「更多」選單按「檢查更新⋯」。"},
             {"exclamationmark.triangle", std::string(updateInstallTitle),
              "動作前會先詢問，取消不會影響正在進行的字幕。"},
             {"envelope", "回報問題",
              "從「更多」選單開啟「回報問題」。附上的診斷資訊不含音訊、字幕與翻譯內容，寄出前可以先預覽。"},
             {"list.bullet.rectangle", "看每一版改了什麼", "從「更多」選單開啟「改版資訊」。"},
         }},
    };
    return sections;
}

std::vector<HelpSection> helpSections(bool updateFeedConfigured)
{
    auto sections = builtInHelpSections();
    if (updateFeedConfigured)
        return sections;
    for (auto& section : sections) {
        std::erase_if(section.topics, needsUpdateFeed);
        if (section.title == updatesSectionTitle)
            section.title = reportsSectionTitle;
    }
    return sections;
}

std::string helpMarkerText(const HelpSection& section, std::size_t index)
{
    return section.isOrdered ? std::to_string(index + 1) : std::string();
}

std::string helpTopicAccessibilityLabel(const HelpSection& section, std::size_t index)
{
    std::string label;
    if (section.isOrdered)
        label += "步驟 " + std::to_string(index + 1) + "：";
    const auto& topic = section.topics.at(index);
    return label + state::joinedForAccessibility({topic.title, topic.detail.value_or("")});
}

}  // namespace velmora::presentation
