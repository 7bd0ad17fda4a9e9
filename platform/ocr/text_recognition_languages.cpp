#include "platform/ocr/text_recognition_languages.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

namespace velmora::platform::ocr {

namespace {

constexpr TesseractLanguage table[] = {
    {"afr", "af"},
    {"amh", "am"},
    {"ara", "ar"},
    {"asm", "as"},
    {"aze", "az"},
    {"aze_cyrl", "az-Cyrl"},
    {"bel", "be"},
    {"ben", "bn"},
    {"bod", "bo"},
    {"bos", "bs"},
    {"bre", "br"},
    {"bul", "bg"},
    {"cat", "ca"},
    {"ceb", "ceb"},
    {"ces", "cs"},
    {"chi_sim", "zh-Hans"},
    {"chi_sim_vert", "zh-Hans"},
    {"chi_tra", "zh-Hant"},
    {"chi_tra_vert", "zh-Hant"},
    {"chr", "chr"},
    {"cos", "co"},
    {"cym", "cy"},
    {"dan", "da"},
    {"deu", "de"},
    {"div", "dv"},
    {"dzo", "dz"},
    {"ell", "el"},
    {"eng", "en"},
    {"epo", "eo"},
    {"est", "et"},
    {"eus", "eu"},
    {"fao", "fo"},
    {"fas", "fa"},
    {"fil", "fil"},
    {"fin", "fi"},
    {"fra", "fr"},
    {"fry", "fy"},
    {"gla", "gd"},
    {"gle", "ga"},
    {"glg", "gl"},
    {"guj", "gu"},
    {"hat", "ht"},
    {"heb", "he"},
    {"hin", "hi"},
    {"hrv", "hr"},
    {"hun", "hu"},
    {"hye", "hy"},
    {"iku", "iu"},
    {"ind", "id"},
    {"isl", "is"},
    {"ita", "it"},
    {"jav", "jv"},
    {"jpn", "ja"},
    {"jpn_vert", "ja"},
    {"kan", "kn"},
    {"kat", "ka"},
    {"kaz", "kk"},
    {"khm", "km"},
    {"kir", "ky"},
    {"kmr", "ku"},
    {"kor", "ko"},
    {"kor_vert", "ko"},
    {"lao", "lo"},
    {"lat", "la"},
    {"lav", "lv"},
    {"lit", "lt"},
    {"ltz", "lb"},
    {"mal", "ml"},
    {"mar", "mr"},
    {"mkd", "mk"},
    {"mlt", "mt"},
    {"mon", "mn"},
    {"mri", "mi"},
    {"msa", "ms"},
    {"mya", "my"},
    {"nep", "ne"},
    {"nld", "nl"},
    {"nor", "no"},
    {"oci", "oc"},
    {"ori", "or"},
    {"pan", "pa"},
    {"pol", "pl"},
    {"por", "pt"},
    {"pus", "ps"},
    {"que", "qu"},
    {"ron", "ro"},
    {"rus", "ru"},
    {"san", "sa"},
    {"sin", "si"},
    {"slk", "sk"},
    {"slv", "sl"},
    {"snd", "sd"},
    {"spa", "es"},
    {"sqi", "sq"},
    {"srp", "sr"},
    {"srp_latn", "sr-Latn"},
    {"sun", "su"},
    {"swa", "sw"},
    {"swe", "sv"},
    {"syr", "syr"},
    {"tam", "ta"},
    {"tat", "tt"},
    {"tel", "te"},
    {"tgk", "tg"},
    {"tgl", "tl"},
    {"tha", "th"},
    {"tir", "ti"},
    {"ton", "to"},
    {"tur", "tr"},
    {"uig", "ug"},
    {"ukr", "uk"},
    {"urd", "ur"},
    {"uzb", "uz"},
    {"uzb_cyrl", "uz-Cyrl"},
    {"vie", "vi"},
    {"yid", "yi"},
    {"yor", "yo"},
    {"kur", "ku"},
    {"grc", "grc"},
};

constexpr std::string_view extension = ".traineddata";

}  // namespace

std::span<const TesseractLanguage> tesseractLanguages() { return table; }

std::optional<std::string_view> tagForTesseractCode(std::string_view code)
{
    auto it = std::find_if(std::begin(table), std::end(table),
                           [&](const TesseractLanguage& entry) { return entry.code == code; });
    if (it == std::end(table))
        return std::nullopt;
    return it->tag;
}

std::filesystem::path TextRecognitionLanguages::defaultDataDirectory()
{
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0')
        return prefix;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

TextRecognitionLanguages::TextRecognitionLanguages(std::filesystem::path dataDirectory)
    : dataDirectory_(std::move(dataDirectory))
{
}

std::vector<std::string> TextRecognitionLanguages::installedCodes() const
{
    std::vector<std::string> codes;
    std::error_code ec;
    std::filesystem::directory_iterator it(dataDirectory_, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= extension.size() || !name.ends_with(extension))
            continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError))
            continue;
        codes.push_back(name.substr(0, name.size() - extension.size()));
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

std::vector<std::string> TextRecognitionLanguages::languages() const
{
    std::set<std::string> tags;
    for (const auto& code : installedCodes()) {
        if (auto tag = tagForTesseractCode(code))
            tags.insert(std::string(*tag));
    }
    return {tags.begin(), tags.end()};
}

}  // namespace velmora::platform::ocr
