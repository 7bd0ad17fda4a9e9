#include "providers/probe_analysis/probe_tables.hpp"

#include "platform/text/collation.hpp"
#include "platform/text/term_pattern.hpp"
#include "platform/text/unicode_text.hpp"

#include <utility>

namespace velmora::providers {

namespace {

// Sample sentences per language: sentence 1 a semantic check of real-time subtitles (longer for the
// four confusable Latin targets), sentence 2 a quick hedgehog drinking warm tea under a fir tree.
const std::vector<std::pair<std::string, std::vector<std::string>>>& sampleRows()
{
    static const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        // Not "Velmora semantic probe.": translated, it lacks the word for subtitles that the first
        // concept group of most targets requires.
        {"en-Latn",
         {"Semantic check of real-time subtitles.", "A quick hedgehog drinks warm tea beneath the fir tree."}},
        {"zh-Hant", {"即時字幕語意探測。", "敏捷的刺蝟在冷杉樹下喝溫茶。"}},
        {"zh-Hans", {"实时字幕语义探测。", "敏捷的刺猬在冷杉树下喝温茶。"}},
        {"ja-Jpan", {"リアルタイム字幕の意味検証です。", "素早いハリネズミがモミの木の下で温かいお茶を飲みます。"}},
        {"ko-Kore", {"실시간 자막 의미 검증입니다.", "재빠른 고슴도치가 전나무 아래에서 따뜻한 차를 마십니다."}},
        {"de-Latn",
         {"Semantische Prüfung für Echtzeit-Untertitel.", "Ein schneller Igel trinkt warmen Tee unter der Tanne."}},
        {"fr-Latn",
         {"Vérification sémantique des sous-titres en direct.", "Un hérisson rapide boit du thé chaud sous le sapin."}},
        {"es-Latn",
         {"Comprobación semántica de subtítulos en directo.", "Un erizo veloz bebe té caliente bajo el abeto."}},
        {"pt-Latn",
         {"Verificação semântica de legendas em tempo real.", "Um ouriço veloz bebe chá quente sob o pinheiro."}},
        {"it-Latn",
         {"Verifica semantica dei sottotitoli in tempo reale.", "Un riccio veloce beve tè caldo sotto l'abete."}},
        {"ru-Cyrl", {"Семантическая проверка субтитров в реальном времени.", "Быстрый ёж пьёт тёплый чай под елью."}},
        {"kk-Cyrl",
         {"Нақты уақыттағы субтитрлердің семантикалық тексеруі.", "Жылдам кірпі шыршаның түбінде жылы шай ішеді."}},
        {"ar-Arab", {"فحص دلالي لترجمة فورية.", "يشرب قنفذ سريع شايًا دافئًا تحت شجرة التنوب."}},
        {"pa-Arab", {"فوری سب ٹائٹلاں دی معنوی جانچ۔", "تیز خارپشت صنوبر دے تھلے گرم چائے پیندا اے۔"}},
        {"pa-Guru", {"ਤੁਰੰਤ ਉਪਸਿਰਲੇਖਾਂ ਦੀ ਅਰਥ ਜਾਂਚ।", "ਤੇਜ਼ ਸੇਹੀ ਚੀੜ ਦੇ ਰੁੱਖ ਹੇਠ ਗਰਮ ਚਾਹ ਪੀਂਦੀ ਹੈ।"}},
        {"hi-Deva", {"रीयल-टाइम उपशीर्षक का शब्दार्थ परीक्षण।", "तेज़ साही देवदार के नीचे गरम चाय पीता है।"}},
        {"th-Thai", {"การตรวจสอบความหมายของคำบรรยายแบบเรียลไทม์", "เม่นแสนว่องไวกำลังดื่มชาอุ่นใต้ต้นสน"}},
        {"vi-Latn",
         {"Kiểm tra ngữ nghĩa phụ đề thời gian thực.", "Một chú nhím nhanh nhẹn uống trà ấm dưới cây thông."}},
        {"id-Latn",
         {"Pemeriksaan semantik subtitle waktu nyata.",
          "Seekor landak yang cepat minum teh hangat di bawah pohon cemara."}},
        {"ms-Latn",
         {"Ini ialah terjemahan ayat untuk semakan semantik sari kata masa nyata.",
          "Seekor landak pantas minum teh suam di bawah pokok cemara."}},
        {"nl-Latn",
         {"Semantische controle van live ondertiteling.", "Een snelle egel drinkt warme thee onder de dennenboom."}},
        {"nn-Latn",
         {"Dette er ei omsetjing av setninga for semantisk prøving av direkteteksting.",
          "Eit raskt piggsvin drikk varm te under grantreet."}},
        {"pl-Latn", {"Kontrola semantyczna napisów na żywo.", "Szybki jeż pije ciepłą herbatę pod jodłą."}},
        {"sr-Latn",
         {"Ovo je prevod rečenice za semantičku proveru titlova u realnom vremenu.",
          "Brzi jež pije topao čaj ispod smrče."}},
        {"sr-Cyrl", {"Семантичка провера титлова у реалном времену.", "Брзи јеж пије топао чај испод смрче."}},
        {"sv-Latn", {"Semantisk kontroll av direktextning.", "En snabb igelkott dricker varmt te under granen."}},
        {"fi-Latn",
         {"Reaaliaikaisten tekstitysten semanttinen tarkistus.", "Nopea siili juo lämmintä teetä kuusen alla."}},
        {"eo-Latn",
         {"Ĉi tio estas traduko de la frazo por semantika kontrolo de tujaj subtekstoj.",
          "Rapida erinaco trinkas varman teon sub la abio."}},
        {"tr-Latn",
         {"Gerçek zamanlı altyazı anlam denetimi.", "Hızlı bir kirpi köknar ağacının altında sıcak çay içer."}},
        {"uk-Cyrl", {"Семантична перевірка субтитрів у реальному часі.", "Швидкий їжак п’є теплий чай під ялиною."}},
    };
    return rows;
}

// Groups of alternative terms, in the order of each language's own sentence.
const std::vector<std::pair<std::string, std::vector<std::vector<SignalGroup>>>>& challengeRows()
{
    static const std::vector<std::pair<std::string, std::vector<std::vector<SignalGroup>>>> rows = {
        {"en-Latn",
         {{{"velmora", "real-time subtitles", "realtime subtitles", "live subtitles", "velmora captions",
            "real-time captions", "realtime captions", "live captions"},
           {"semantic", "meaning"},
           {"probe", "check", "test", "verification"}},
          {{"hedgehog"},
           {"quick", "fast", "swift", "rapid"},
           {"drinks", "drink", "sips", "sip"},
           {"warm tea", "hot tea"},
           {"beneath the fir tree", "under the fir tree", "below the fir tree", "beneath a fir tree",
            "under a fir tree", "below a fir tree", "beneath the fir", "under the fir"}}}},
        {"zh-Hant",
         {{{"即時字幕", "實時字幕"}, {"語意", "語義"}, {"探測", "檢查", "驗證"}},
          {{"刺蝟"}, {"敏捷", "快速"}, {"喝", "飲"}, {"溫茶", "熱茶"}, {"冷杉", "杉樹"}, {"樹下", "下面"}}}},
        {"zh-Hans",
         {{{"即时字幕", "实时字幕"}, {"语意", "语义"}, {"探测", "检查", "验证"}},
          {{"刺猬"}, {"敏捷", "快速"}, {"喝", "饮"}, {"温茶", "热茶"}, {"冷杉", "杉树"}, {"树下", "下面"}}}},
        {"ja-Jpan",
         {{{"字幕"}, {"意味", "セマンティック"}, {"検証", "チェック", "テスト"}},
          {{"ハリネズミ"},
           {"素早い", "速い"},
           {"飲み", "飲む"},
           {"温かいお茶", "暖かいお茶", "熱いお茶"},
           {"モミ", "樅"}}}},
        {"ko-Kore",
         {{{"자막"}, {"의미", "의미론"}, {"검증", "확인", "테스트"}},
          {{"고슴도치"},
           {"재빠른", "빠른"},
           {"마십", "마시"},
           {"따뜻한 차", "따뜻한차", "뜨거운 차"},
           {"전나무 아래", "전나무 밑"}}}},
        {"de-Latn",
         {{{"untertitel"}, {"semantische", "semantischer", "bedeutung"}, {"prüfung", "test", "kontrolle"}},
          {{"igel"},
           {"schneller", "schnelle", "flinker", "flinke"},
           {"trinkt", "trinken"},
           {"warmen tee", "warmer tee", "heißen tee"},
           {"unter der tanne", "unter einem tannenbaum"}}}},
        {"fr-Latn",
         {{{"sous-titres", "sous titres"}, {"sémantique", "sens"}, {"vérification", "test", "contrôle"}},
          {{"hérisson"},
           {"rapide", "vif"},
           {"boit", "boire"},
           {"thé chaud", "thé tiède"},
           {"sous le sapin", "sous un sapin"}}}},
        {"es-Latn",
         {{{"subtítulos"}, {"semántica", "significado"}, {"comprobación", "prueba", "verificación"}},
          {{"erizo"},
           {"veloz", "rápido"},
           {"bebe", "beber"},
           {"té caliente", "té tibio"},
           {"bajo el abeto", "debajo del abeto"}}}},
        {"pt-Latn",
         {{{"legendas"}, {"semântica", "significado"}, {"verificação", "teste"}},
          {{"ouriço"},
           {"veloz", "rápido"},
           {"bebe", "beber"},
           {"chá quente", "chá morno"},
           {"sob o pinheiro", "debaixo do pinheiro"}}}},
        {"it-Latn",
         {{{"sottotitoli"}, {"semantica", "significato"}, {"verifica", "controllo", "test"}},
          {{"riccio"},
           {"veloce", "rapido"},
           {"beve", "bere"},
           {"tè caldo", "tè tiepido"},
           {"sotto l'abete", "sotto un abete"}}}},
        {"ru-Cyrl",
         {{{"субтитров", "субтитры"},
           {"семантическая", "семантический", "смысла", "смысл"},
           {"проверка", "проверку", "тест", "тестирование"}},
          {{"ёж", "еж"},
           {"быстрый", "проворный"},
           {"пьёт", "пьет", "пить"},
           {"тёплый чай", "теплый чай", "горячий чай"},
           {"под елью", "под ёлкой", "под елкой"}}}},
        {"kk-Cyrl",
         {{{"субтитрлер"}, {"семантикалық", "мағыналық"}, {"тексеру", "тексеруі"}},
          {{"кірпі"}, {"жылдам", "тез"}, {"ішеді"}, {"жылы шай", "ыстық шай"}, {"шыршаның түбінде", "шырша астында"}}}},
        {"ar-Arab",
         {{{"ترجمة فورية"}, {"دلالي", "دلالية"}, {"فحص", "اختبار", "تحقق"}},
          {{"قنفذ"}, {"سريع"}, {"يشرب"}, {"شاي دافئ", "شاي ساخن"}, {"تحت شجرة التنوب", "تحت التنوب"}}}},
        {"pa-Arab",
         {{{"سب ٹائٹلاں"}, {"معنوی"}, {"جانچ"}},
          {{"خارپشت"}, {"تیز"}, {"پیندا"}, {"گرم چائے"}, {"صنوبر دے تھلے", "تھلے صنوبر"}}}},
        {"pa-Guru", {{{"ਉਪਸਿਰਲੇਖਾਂ"}, {"ਅਰਥ"}, {"ਜਾਂਚ"}}, {{"ਸੇਹੀ"}, {"ਤੇਜ਼"}, {"ਪੀਂਦੀ"}, {"ਗਰਮ ਚਾਹ"}, {"ਰੁੱਖ ਹੇਠ"}}}},
        {"hi-Deva",
         {{{"उपशीर्षक"}, {"शब्दार्थ", "अर्थ"}, {"परीक्षण", "जाँच"}},
          {{"साही"}, {"तेज़", "तेज"}, {"पीता"}, {"गरम चाय"}, {"देवदार के नीचे"}}}},
        {"th-Thai",
         {{{"คำบรรยาย"}, {"ความหมาย"}, {"ตรวจสอบ", "ทดสอบ"}},
          {{"เม่น"}, {"ว่องไว", "รวดเร็ว"}, {"ดื่ม"}, {"ชาอุ่น", "ชาร้อน"}, {"ใต้ต้นสน"}}}},
        {"vi-Latn",
         {{{"phụ đề"}, {"ngữ nghĩa", "ý nghĩa"}, {"kiểm tra"}},
          {{"nhím"}, {"nhanh nhẹn", "nhanh"}, {"uống"}, {"trà ấm", "trà nóng"}, {"dưới cây thông"}}}},
        {"id-Latn",
         {{{"subtitle", "sari kata"}, {"semantik", "makna"}, {"pemeriksaan", "pengecekan", "semakan"}},
          {{"landak"}, {"cepat", "pantas"}, {"minum"}, {"teh hangat", "teh suam"}, {"bawah pohon", "bawah pokok"}}}},
        {"ms-Latn",
         {{{"sari kata", "subtitle"}, {"semantik", "makna"}, {"semakan", "pemeriksaan"}},
          {{"landak"}, {"pantas", "cepat"}, {"minum"}, {"teh suam", "teh hangat"}, {"bawah pokok", "bawah pohon"}}}},
        {"nl-Latn",
         {{{"ondertiteling"}, {"semantische", "betekenis"}, {"controle", "test"}},
          {{"egel"},
           {"snelle", "vlugge"},
           {"drinkt"},
           {"warme thee", "hete thee"},
           {"onder de dennenboom", "onder een den"}}}},
        {"nn-Latn",
         {{{"direkteteksting"}, {"semantisk", "meining"}, {"prøving", "kontroll"}},
          {{"piggsvin"}, {"raskt", "rask"}, {"drikk"}, {"varm te"}, {"under grantreet"}}}},
        {"pl-Latn",
         {{{"napisów", "napisy"}, {"semantyczna", "znaczenia"}, {"kontrola", "test"}},
          {{"jeż"}, {"szybki"}, {"pije"}, {"ciepłą herbatę", "gorącą herbatę"}, {"pod jodłą"}}}},
        {"sr-Latn",
         {{{"titlova", "titlovi"}, {"semantičku", "semantička", "značenja"}, {"proveru", "provera"}},
          {{"jež"}, {"brzi", "brz"}, {"pije"}, {"topao čaj", "topli čaj"}, {"ispod smrče"}}}},
        {"sr-Cyrl",
         {{{"титлова", "титлови"}, {"семантичка", "значења"}, {"провера", "тест"}},
          {{"јеж"}, {"брзи", "брз"}, {"пије"}, {"топао чај", "топли чај"}, {"испод смрче"}}}},
        {"sv-Latn",
         {{{"direktextning", "textning"}, {"semantisk", "betydelse"}, {"kontroll", "test"}},
          {{"igelkott"}, {"snabb"}, {"dricker"}, {"varmt te", "hett te"}, {"under granen"}}}},
        {"fi-Latn",
         {{{"tekstitysten", "tekstitys"}, {"semanttinen", "merkityksen"}, {"tarkistus", "testi"}},
          {{"siili"}, {"nopea"}, {"juo"}, {"lämmintä teetä", "kuumaa teetä"}, {"kuusen alla"}}}},
        {"eo-Latn",
         {{{"subtekstoj"}, {"semantika", "signifo"}, {"kontrolo", "testo"}},
          {{"erinaco"}, {"rapida"}, {"trinkas"}, {"varman teon"}, {"sub la abio"}}}},
        {"tr-Latn",
         {{{"altyazı"}, {"anlam", "semantik"}, {"denetim", "kontrol", "test"}},
          {{"kirpi"}, {"hızlı"}, {"içer"}, {"sıcak çay", "ılık çay"}, {"köknar ağacının altında", "köknar altında"}}}},
        {"uk-Cyrl",
         {{{"субтитрів", "субтитри"}, {"семантична", "значення"}, {"перевірка", "тест"}},
          {{"їжак"}, {"швидкий"}, {"п’є", "п'є"}, {"теплий чай", "гарячий чай"}, {"під ялиною"}}}},
    };
    return rows;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& negationRows()
{
    static const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"en-Latn", {"not", "never", "without", "no", "cannot", "isn't", "doesn't", "don't", "didn't"}},
        {"zh-Hant", {"不", "沒", "未"}},
        {"zh-Hans", {"不", "没", "未"}},
        {"ja-Jpan", {"ない", "ません", "なかった"}},
        {"ko-Kore", {"않", "없"}},
        {"de-Latn", {"nicht", "kein", "keine", "keinen", "niemals", "ohne"}},
        {"fr-Latn", {"ne", "pas", "jamais", "sans"}},
        {"es-Latn", {"no", "nunca", "jamás", "sin"}},
        {"pt-Latn", {"não", "nunca", "jamais", "sem"}},
        {"it-Latn", {"non", "mai", "senza"}},
        {"ru-Cyrl", {"не", "нет", "без", "никогда"}},
        {"kk-Cyrl", {"емес", "жоқ"}},
        {"ar-Arab", {"لا", "لم", "لن", "ليس", "بدون"}},
        {"pa-Arab", {"نہیں", "نئیں", "بغیر"}},
        {"pa-Guru", {"ਨਹੀਂ", "ਨਾ", "ਬਿਨਾਂ"}},
        {"hi-Deva", {"नहीं", "ना", "बिना"}},
        {"th-Thai", {"ไม่"}},
        {"vi-Latn", {"không", "chẳng", "chưa"}},
        {"id-Latn", {"tidak", "bukan", "tanpa"}},
        {"ms-Latn", {"tidak", "bukan", "tanpa"}},
        {"nl-Latn", {"niet", "geen", "nooit", "zonder"}},
        {"nn-Latn", {"ikkje", "aldri", "utan"}},
        {"pl-Latn", {"nie", "bez", "nigdy"}},
        {"sr-Latn", {"ne", "nije", "bez", "nikad"}},
        {"sr-Cyrl", {"не", "није", "без", "никад"}},
        {"sv-Latn", {"inte", "aldrig", "utan"}},
        {"fi-Latn", {"ei", "ilman"}},
        {"eo-Latn", {"ne", "neniam", "sen"}},
        {"tr-Latn", {"değil", "asla", "olmadan"}},
        {"uk-Cyrl", {"не", "немає", "без"}},
    };
    return rows;
}

const std::set<std::string, std::less<>>& recognizerCodes()
{
    static const std::set<std::string, std::less<>> codes = {
        "am", "ar", "hy", "bn", "bg", "my", "ca", "chr", "hr", "cs", "da", "nl", "en", "fi",
        "fr", "ka", "de", "el", "gu", "he", "hi", "hu",  "is", "id", "it", "ja", "kn", "kk",
        "km", "ko", "lo", "ml", "mr", "mn", "nb", "or",  "fa", "pl", "pt", "pa", "ro", "ru",
        "zh", "si", "sk", "es", "sv", "ta", "te", "th",  "bo", "tr", "uk", "ur", "vi"};
    return codes;
}

template <class Value>
std::map<std::string, Value, std::less<>> keyed(const std::vector<std::pair<std::string, Value>>& rows)
{
    return {rows.begin(), rows.end()};
}

const std::set<int> thirdGroupMandatory = {2};

}  // namespace

const std::vector<std::string>& probeLanguageKeys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> made;
        for (const auto& row : sampleRows())
            made.push_back(row.first);
        return made;
    }();
    return keys;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& probeSamplesByLanguage()
{
    static const auto table = keyed(sampleRows());
    return table;
}

const std::vector<std::string>& englishProbeSamples()
{
    static const std::vector<std::string> samples = [] {
        const auto found = probeSamplesByLanguage().find("en-Latn");
        return found != probeSamplesByLanguage().end() ? found->second : sampleRows().front().second;
    }();
    return samples;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& confusableProbeSamples()
{
    static const auto table = [] {
        std::map<std::string, std::vector<std::string>, std::less<>> made;
        for (const char* key :
             {"ru-Cyrl", "kk-Cyrl", "ms-Latn", "nn-Latn", "sr-Latn", "sr-Cyrl", "pa-Arab", "pa-Guru", "eo-Latn"}) {
            const auto found = probeSamplesByLanguage().find(key);
            made[key] = found != probeSamplesByLanguage().end() ? found->second : std::vector<std::string>{};
        }
        return made;
    }();
    return table;
}

const std::map<std::string, std::vector<CompositionalConceptChallenge>, std::less<>>& conceptChallengesByLanguage()
{
    static const auto table = [] {
        std::map<std::string, std::vector<CompositionalConceptChallenge>, std::less<>> made;
        for (const auto& [key, sentences] : challengeRows()) {
            auto& challenges = made[key];
            for (const auto& groups : sentences) {
                // Sentence 1: 3 groups, all required; sentence 2: one group may be missing.
                const int minimum = groups.size() == 3 ? 3 : static_cast<int>(groups.size()) - 1;
                challenges.push_back({groups, minimum, thirdGroupMandatory});
            }
        }
        return made;
    }();
    return table;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& negationTermsByLanguage()
{
    static const auto table = keyed(negationRows());
    return table;
}

const std::map<std::string, std::string, std::less<>>& lowercasingLocaleIdentifiers()
{
    static const std::map<std::string, std::string, std::less<>> table = {{"tr-Latn", "tr"}, {"az-Latn", "az"}};
    return table;
}

const std::set<std::string, std::less<>>& unspacedScriptLanguageKeys()
{
    static const std::set<std::string, std::less<>> keys = {"zh-Hant", "zh-Hans", "ja-Jpan", "th-Thai", "ko-Kore"};
    return keys;
}

const std::set<std::string, std::less<>>& recognizerLanguageCodes() { return recognizerCodes(); }

const std::map<std::string, ConfusableTargetProfile, std::less<>>& confusableTargetProfiles()
{
    // Each alias set also holds the target's own code and the codes CLD2 gives the target's own
    // samples, so the detector's correct answer counts as the alias; the signal groups still decide
    // between the neighbours.
    //
    // CLD2 also reads short Spanish as Galician and short Swedish as Norwegian: the Spanish sentence 1
    // is Galician word for word, and the Swedish one differs from Bokmål in a single word. For these two
    // targets the neighbour's code is an alias too, and words decide: the positive groups hold terms
    // that every phrasing the concept check accepts contains, the negative ones terms only the
    // neighbours use.
    static const std::map<std::string, ConfusableTargetProfile, std::less<>> table = {
        {"ms-Latn",
         {{"id", "ms"},
          {{{"ialah"}, {"semakan"}, {"sari kata"}, {"masa nyata"}}, {{"pantas"}, {"suam"}, {"pokok"}}},
          {{{"waktu nyata"}, {"pengecekan"}}, {}},
          2,
          2}},
        {"sr-Latn",
         {{"hr", "sr", "bs"},
          {{{"prevod"}, {"proveru"}, {"realnom vremenu"}}, {{"topao"}, {"smrče"}, {"brzi"}}},
          {{{"prijevod"}, {"provjeru"}, {"stvarnom vremenu"}}, {{"topli"}, {"smreke"}, {"ispod smreke"}}},
          2,
          2}},
        {"nn-Latn",
         {{"nb", "nn"},
          {{{"omsetjing"}, {"setninga"}, {"direkteteksting"}}, {{"eit"}, {"drikk"}, {"piggsvin"}}},
          {{{"oversettelse"}, {"setningen"}, {"dette er en"}}, {{"et raskt"}, {"drikker"}, {"pinnsvin"}}},
          2,
          2}},
        {"es-Latn",
         {{"es", "gl"},
          {{{"subtítulos"}, {"semántica", "significado"}, {"comprobación", "prueba", "verificación"}},
           {{"erizo"}, {"veloz", "rápido"}, {"té caliente", "té tibio"}, {"bajo el abeto", "debajo del abeto"}}},
          {{{"tempo real"}, {"legendas"}, {"proba"}},
           {{"ourizo", "ouriço"}, {"quente", "morno"}, {"baixo o abeto", "debaixo do abeto"}}},
          2,
          2}},
        {"sv-Latn",
         {{"sv", "nb"},
          {{{"direktextning", "textning"}}, {{"igelkott"}, {"dricker"}, {"snabb"}}},
          {{{"direkteteksting", "teksting", "undertekster", "undertekstning", "sanntid", "sjekk"}},
           {{"pinnsvin", "pindsvin", "drikker"}}},
          1,
          1}},
        {"eo-Latn",
         {{"es", "ro", "eo"},
          {{{"ĉi tio"}, {"traduko"}, {"subtekstoj"}}, {{"erinaco"}, {"trinkas"}, {"abio"}}},
          {{{"traducción", "traducere"}, {"subtítulos", "subtitrări"}, {"semántica", "semantică"}},
           {{"erizo", "arici"}, {"bebe", "bea"}, {"abeto", "brad"}}},
          2,
          2}},
    };
    return table;
}

const std::set<std::string, std::less<>>& checkedScriptCodes()
{
    static const std::set<std::string, std::less<>> codes = {"Arab", "Guru", "Cyrl", "Latn", "Hans", "Hant"};
    return codes;
}

const std::set<std::string, std::less<>>& arabicPunjabiLanguageKeys()
{
    static const std::set<std::string, std::less<>> keys = {"pa-Arab"};
    return keys;
}

const std::vector<std::string>& probeNumberTokens()
{
    static const std::vector<std::string> tokens = {"17017", "42042"};
    return tokens;
}

std::vector<std::string> numberTokens(std::string_view text)
{
    std::vector<std::string> found;
    for (const auto& token : probeNumberTokens())
        if (!platform::text::patternMatches(platform::text::boundedTermPattern(token), text).empty())
            found.push_back(token);
    return found;
}

std::string removingNumberTokens(std::string_view text)
{
    std::string removed(text);
    for (const auto& token : probeNumberTokens())
        removed = platform::text::removingPatternMatches(platform::text::boundedTermPattern(token), removed);
    return std::string(platform::text::trimmedWhitespace(removed));
}

bool scalarBelongsToScript(char32_t scalar, std::string_view script)
{
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range arab[] = {
        {0x0600, 0x06FF}, {0x0750, 0x077F}, {0x08A0, 0x08FF}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFF}};
    static constexpr Range guru[] = {{0x0A00, 0x0A7F}};
    static constexpr Range cyrl[] = {{0x0400, 0x052F}, {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}};
    static constexpr Range latn[] = {{0x0041, 0x005A}, {0x0061, 0x007A}, {0x00C0, 0x024F}, {0x1E00, 0x1EFF}};
    static constexpr Range hani[] = {{0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}};
    const auto within = [scalar](const auto& ranges) {
        for (const Range& range : ranges)
            if (scalar >= range.first && scalar <= range.last)
                return true;
        return false;
    };
    if (script == "Arab")
        return within(arab);
    if (script == "Guru")
        return within(guru);
    if (script == "Cyrl")
        return within(cyrl);
    if (script == "Latn")
        return within(latn);
    if (script == "Hani")
        return within(hani);
    return false;
}

bool probeTextsEqual(std::string_view a, std::string_view b) { return platform::text::canonicallyEqual(a, b); }

}  // namespace velmora::providers
