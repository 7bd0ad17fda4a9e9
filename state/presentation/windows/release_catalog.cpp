#include "state/presentation/windows/release_catalog.hpp"

#include "diagnostics/report/build_info.hpp"

#include <fmt/format.h>

#include <charconv>

namespace velmora::presentation {

namespace {

// One piece of a version: an optional sign and ASCII digits only, within range.
std::optional<std::int64_t> readPiece(std::string_view piece)
{
    if (piece.empty())
        return std::nullopt;
    if (piece.front() == '+') {
        piece.remove_prefix(1);
        if (piece.empty() || piece.front() == '-' || piece.front() == '+')
            return std::nullopt;
    }
    std::int64_t value = 0;
    const auto* end = piece.data() + piece.size();
    const auto [stop, error] = std::from_chars(piece.data(), end, value, 10);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text)
{
    std::int64_t numbers[3] = {};
    std::size_t count = 0;
    std::size_t begin = 0;
    while (true) {
        const auto dot = text.find('.', begin);
        const auto piece = text.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
        if (count == 3)
            return std::nullopt;
        const auto number = readPiece(piece);
        if (!number || *number < 0)
            return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos)
            break;
        begin = dot + 1;
    }
    if (count != 3)
        return std::nullopt;
    return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

std::optional<ReleaseVersion> ReleaseVersion::installed() { return parse(diagnostics::buildVersion()); }

std::string ReleaseVersion::description() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::string ReleaseDate::displayText() const { return fmt::format("{} 年 {} 月 {} 日", year, month, day); }

std::string_view categoryTitle(ChangeCategory category)
{
    switch (category) {
    case ChangeCategory::newFeature: return "新功能";
    case ChangeCategory::improvement: return "改善";
    case ChangeCategory::fix: return "修正";
    }
    return {};
}

std::string_view categorySymbol(ChangeCategory category)
{
    switch (category) {
    case ChangeCategory::newFeature: return "sparkles";
    case ChangeCategory::improvement: return "arrow.up.circle";
    case ChangeCategory::fix: return "wrench.adjustable";
    }
    return {};
}

Rgb categoryTint(ChangeCategory category, Appearance appearance)
{
    const bool dark = appearance == Appearance::dark;
    switch (category) {
    case ChangeCategory::newFeature: return dark ? Rgb{0.188, 0.82, 0.345} : Rgb{0.082, 0.451, 0.278};
    case ChangeCategory::improvement: return dark ? Rgb{0.0, 0.569, 1.0} : Rgb{0.043, 0.369, 0.843};
    case ChangeCategory::fix: return dark ? Rgb{0.78, 0.49, 1.0} : Rgb{0.494, 0.133, 0.808};
    }
    return {};
}

std::string releaseHeaderAccessibilityLabel(const ReleaseNote& release, const std::optional<ReleaseVersion>& installed)
{
    std::string label = "版本 " + release.version.description() + "，" + release.date.displayText();
    if (installed && *installed == release.version)
        label += "，目前使用中";
    return label;
}

std::string changeNoteAccessibilityLabel(const ChangeNote& note)
{
    return std::string(categoryTitle(note.category)) + "：" + note.text;
}

const std::vector<ReleaseNote>& releaseCatalog()
{
    using C = ChangeCategory;
    static const std::vector<ReleaseNote> catalog{
        {{2, 0, 0},
         {2026, 8, 16},
         {
             {C::newFeature, "新增「畫面翻譯」：框選影片、簡報或軟體介面中的文字，即可在原位置持續顯示譯文。"},
             {C::improvement,
              "選取範圍可隨時移動或調整大小，畫面內容穩定後會更新譯文；也可使用「按住檢視原文」暫時查看原文。"},
             {C::improvement,
              "「畫面翻譯」只讀取你框選的區域；使用本機地端模型時不外傳，雲端只傳辨識後文字並另行徵求同意，鎖定、睡眠或"
              "螢幕保護時停止讀取。"},
         }},
        {{1, 3, 3},
         {2026, 8, 9},
         {
             {C::fix, "修正停止字幕後，畫面可能短暫殘留一組按不動的「切換來源」，且來源選擇未回到實際使用中的來源。"},
         }},
        {{1, 3, 2},
         {2026, 8, 8},
         {
             {C::fix, "修正選擇特定麥克風時收不到聲音的問題，來源清單也不再出現系統自動產生的內部裝置。"},
             {C::fix, "修正擷取中切換來源後字幕不再出現、且怎麼操作都無法恢復的問題；切換的等待時間也明顯縮短。"},
             {C::improvement, "麥克風被拔除或音訊格式改變時會立即停止並提示下一步，不再停在無聲狀態。"},
         }},
        {{1, 3, 1},
         {2026, 8, 7},
         {
             {C::improvement, "使用說明大幅擴充：新增疑難排解，並補上語言下載、字幕縮放與更新等原本沒有說明的操作。"},
             {C::fix, "修正多處提示叫你按「開始」，但畫面上的按鈕其實是「開始字幕」。"},
         }},
        {{1, 3, 0},
         {2026, 8, 6},
         {
             {C::newFeature, "新增自動檢查更新：有新版本時會在控制面板提示，可直接下載安裝。"},
             {C::newFeature, "可從「更多」選單隨時手動檢查，並自行決定要不要開啟定期檢查。"},
         }},
        {{1, 2, 0},
         {2026, 8, 5},
         {
             {C::newFeature, "新增「改版資訊」，可從「更多」選單查看完整的更新歷程。"},
         }},
        {{1, 1, 0},
         {2026, 8, 5},
         {
             {C::newFeature, "新增問題回報：遇到當機或異常可直接送出診斷，內容不含字幕。"},
             {C::fix, "修正語言包下載完成後，仍要重開才能開始使用的問題。"},
             {C::fix, "修正全新電腦首次啟動時，已安裝的模型被誤判為未安裝。"},
         }},
        {{1, 0, 0},
         {2026, 8, 3},
         {
             {C::newFeature, "首次正式發佈：完成簽章與公證，可安心安裝於其他電腦。"},
         }},
        {{0, 0, 30},
         {2026, 8, 3},
         {
             {C::fix, "修正模型下載失敗後無法重試，以及狀態訊息互相蓋掉的問題。"},
             {C::improvement, "模型設定出錯時的說明更精確，能指出是哪一個環節出問題。"},
         }},
        {{0, 0, 29},
         {2026, 8, 2},
         {
             {C::improvement, "系統匣面板重新設計，設定移到獨立視窗，常用操作更好找。"},
             {C::fix, "修正剛開始擷取時，第一段語音可能對應到錯誤來源的問題。"},
         }},
        {{0, 0, 28},
         {2026, 7, 31},
         {
             {C::improvement, "連線中斷與重建的處理更嚴謹，換模型不會殘留上一次的連線。"},
         }},
        {{0, 0, 27},
         {2026, 7, 30},
         {
             {C::fix, "修正即時串流模型在長時間連線下可能漏字或重複的問題。"},
         }},
        {{0, 0, 26},
         {2026, 7, 30},
         {
             {C::improvement, "雲端與地端模型的可用性檢查更準確，錯誤說明也更具體。"},
         }},
        {{0, 0, 25},
         {2026, 7, 29},
         {
             {C::fix, "修正先切換語言、再挑選模型時會卡住不放行的問題。"},
             {C::improvement, "中文辨識結果統一為繁體，不再混入簡體字。"},
         }},
        {{0, 0, 24},
         {2026, 7, 29},
         {
             {C::improvement, "升級後既有的模型設定自動沿用，不需要重新設定一次。"},
         }},
        {{0, 0, 23},
         {2026, 7, 29},
         {
             {C::newFeature, "自訂模型可宣告支援的語言，選單只列出真正能用的組合。"},
         }},
        {{0, 0, 22},
         {2026, 7, 28},
         {
             {C::fix, "修正語言清單只顯示一個選項的問題，並可直接對調來源與目標。"},
             {C::fix, "語言包下載改為可真正取消，不會取消後仍繼續下載。"},
         }},
        {{0, 0, 21},
         {2026, 7, 28},
         {
             {C::newFeature, "新增語言設定：可自行選擇來源與翻譯語言，不再固定英翻中。"},
         }},
        {{0, 0, 20},
         {2026, 7, 27},
         {
             {C::fix, "修正換來源與裝置變動時的多項邊界問題，狀態顯示更貼近實情。"},
         }},
        {{0, 0, 19},
         {2026, 7, 27},
         {
             {C::newFeature, "選用系統預設麥克風時，換一支麥克風會自動跟著切換。"},
             {C::improvement, "電腦睡眠或來源中斷後的處理更明確，不會留下半開的狀態。"},
         }},
        {{0, 0, 18},
         {2026, 7, 27},
         {
             {C::newFeature, "擷取中換來源改為先選再確認，避免誤觸而中斷字幕。"},
             {C::improvement, "來源沒有送出聲音時明確告知，不再顯示誤導的辨識停滯訊息。"},
         }},
        {{0, 0, 17},
         {2026, 7, 26},
         {
             {C::newFeature, "可指定單一應用程式的聲音來翻譯，不再只能擷取全部系統音訊。"},
             {C::fix, "修正停止後更換來源、再次開始必定失敗的問題。"},
         }},
        {{0, 0, 16},
         {2026, 7, 26},
         {
             {C::improvement, "音訊來源清單改為即時偵測，只列出當下真的能擷取的項目。"},
         }},
        {{0, 0, 15},
         {2026, 7, 25},
         {
             {C::fix, "翻譯服務發生嚴重錯誤後，不再繼續把後續內容送出去。"},
         }},
        {{0, 0, 14},
         {2026, 7, 24},
         {
             {C::fix, "修正雲端模型設定無法保存，以及長段語音識別中途中斷的問題。"},
         }},
        {{0, 0, 13},
         {2026, 7, 23},
         {
             {C::improvement, "雲端模型設定更可靠，離開選單後設定不會遺失。"},
         }},
        {{0, 0, 12},
         {2026, 7, 22},
         {
             {C::improvement, "建立安裝檔的打包流程，安裝與更新變得更直接。"},
         }},
        {{0, 0, 11},
         {2026, 7, 21},
         {
             {C::fix, "修正長時間擷取後，字幕可能停住不再更新的問題。"},
         }},
        {{0, 0, 10},
         {2026, 7, 20},
         {
             {C::newFeature, "新增「說明」視窗，並更名為「Velmora」、換上新的圖示。"},
             {C::fix, "修正字幕停住後不會自行恢復，必須手動重開才能繼續的問題。"},
         }},
        {{0, 0, 9},
         {2026, 7, 19},
         {
             {C::newFeature, "新增模型設定：除了內建的地端模型，也可改用外部或雲端服務。"},
             {C::improvement, "加強長時間執行時的自我監控，為字幕停住的自動恢復鋪路。"},
         }},
        {{0, 0, 8},
         {2026, 7, 18},
         {
             {C::newFeature, "新增「關於」視窗，可查看目前版本與應用程式資訊。"},
         }},
        {{0, 0, 7},
         {2026, 7, 17},
         {
             {C::newFeature, "字幕浮窗可從邊角拖曳縮放，游標會提示目前可調整的方向。"},
             {C::improvement, "字幕行數隨浮窗高度自動調整，放大後能看到更多內容。"},
         }},
        {{0, 0, 6},
         {2026, 7, 17},
         {
             {C::fix, "修正切換來源時可能卡住、字幕不再更新的問題。"},
             {C::improvement, "切換來源時會先讓前一段話說完，再交棒給新的來源。"},
         }},
        {{0, 0, 5},
         {2026, 7, 17},
         {
             {C::fix, "語音識別中途失敗時自動停止並提示，不再停在毫無反應的狀態。"},
             {C::improvement, "按下停止一定會在數秒內結束，不會連帶把整個程式卡住。"},
         }},
        {{0, 0, 4},
         {2026, 7, 16},
         {
             {C::fix, "修正字幕浮窗完全穿透、導致無法用滑鼠拖曳移動的問題。"},
             {C::fix, "修正較長的中文字幕被截斷，以及譯文開頭出現多餘標點。"},
             {C::improvement, "切換來源時不再混入前一個來源的殘留語句。"},
         }},
        {{0, 0, 3},
         {2026, 7, 16},
         {
             {C::newFeature, "新增麥克風輸入，可翻譯現場對話，並支援擷取途中切換來源。"},
             {C::newFeature, "新增字幕外觀設定與歷史回看，可調整字級並回顧本次字幕。"},
             {C::fix, "修正停止後無法再次開始擷取的問題。"},
         }},
        {{0, 0, 2},
         {2026, 7, 16},
         {
             {C::improvement, "字幕顯示品質改善：換行、停留時間與更新時機更貼近實際觀看。"},
         }},
        {{0, 0, 1},
         {2026, 7, 15},
         {
             {C::newFeature, "首個可用版本：擷取系統音訊，即時顯示語音的繁體中文字幕。"},
         }},
    };
    return catalog;
}

}  // namespace velmora::presentation
