#include "platform/ocr/text_recognizer.hpp"

#include "platform/ocr/text_recognition_languages.hpp"
#include "platform/text/locale_language.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <thread>

namespace velmora::platform::ocr {

namespace {

constexpr double upscaleBelowPixels = 2'000'000;

struct LanguageScript {
    std::string language;
    std::string script;
};

std::optional<LanguageScript> languageAndScript(const std::string& identifier)
{
    const text::LocaleLanguage maximal(text::LocaleLanguage(identifier).maximalIdentifier());
    const auto language = maximal.languageCode();
    const auto script = maximal.script();
    if (!language || !script)
        return std::nullopt;
    return LanguageScript{*language, *script};
}

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPointer = std::unique_ptr<Pix, PixDeleter>;

std::string ownedText(char* text)
{
    if (text == nullptr)
        return {};
    std::string result(text);
    delete[] text;
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return result;
}

struct Word {
    std::string text;
    float confidence = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct Line {
    std::string text;
    float confidence = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
    std::vector<Word> words;
};

// Splits a line at word gaps wider than `ratio` times its height; one line when there is none.
void emitLine(const Line& line, double ratio, double scale, std::vector<RecognizedTextLine>& out)
{
    const auto add = [&](std::string text, float confidence, int left, int top, int right, int bottom) {
        out.push_back({std::move(text), confidence, left / scale, top / scale, right / scale, bottom / scale});
    };
    const int height = line.bottom - line.top;
    std::vector<std::size_t> starts = {0};
    for (std::size_t i = 1; i < line.words.size(); ++i) {
        if (line.words[i].left - line.words[i - 1].right > ratio * height)
            starts.push_back(i);
    }
    if (starts.size() == 1) {
        add(line.text, line.confidence, line.left, line.top, line.right, line.bottom);
        return;
    }
    starts.push_back(line.words.size());
    for (std::size_t part = 0; part + 1 < starts.size(); ++part) {
        std::string text;
        float confidence = 0;
        int left = line.words[starts[part]].left, top = line.words[starts[part]].top;
        int right = line.words[starts[part]].right, bottom = line.words[starts[part]].bottom;
        for (std::size_t i = starts[part]; i < starts[part + 1]; ++i) {
            const Word& word = line.words[i];
            if (!text.empty())
                text += ' ';
            text += word.text;
            confidence += word.confidence;
            left = std::min(left, word.left);
            top = std::min(top, word.top);
            right = std::max(right, word.right);
            bottom = std::max(bottom, word.bottom);
        }
        add(std::move(text), confidence / static_cast<float>(starts[part + 1] - starts[part]), left, top, right,
            bottom);
    }
}

std::vector<int> textLineHeights(tesseract::TessBaseAPI& api)
{
    std::vector<int> heights;
    std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
    if (!it)
        return heights;
    it->Begin();
    do {
        int left = 0, top = 0, right = 0, bottom = 0;
        if (it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
            heights.push_back(bottom - top);
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return heights;
}

}  // namespace

bool needsUpscale(std::span<const int> lineHeights)
{
    constexpr int smallLineHeight = 10;
    const auto small =
        std::count_if(lineHeights.begin(), lineHeights.end(), [](int height) { return height <= smallLineHeight; });
    return lineHeights.empty() || 4 * small >= static_cast<std::ptrdiff_t>(lineHeights.size());
}

std::optional<ImageSize> readImageSize(std::span<const std::uint8_t> encoded)
{
    if (encoded.empty())
        return std::nullopt;
    l_int32 format = 0, width = 0, height = 0, bitsPerSample = 0, samplesPerPixel = 0, colormapped = 0;
    if (pixReadHeaderMem(encoded.data(), encoded.size(), &format, &width, &height, &bitsPerSample, &samplesPerPixel,
                         &colormapped) != 0)
        return std::nullopt;
    return ImageSize{width, height};
}

std::optional<std::vector<std::string>> tesseractCodesFor(const std::vector<std::string>& identifiers,
                                                          const std::vector<std::string>& installedCodes)
{
    const auto installed = [&](std::string_view code) {
        return std::find(installedCodes.begin(), installedCodes.end(), code) != installedCodes.end();
    };
    std::vector<std::string> codes;
    bool needsEnglish = false;
    const auto add = [&](std::string code) {
        if (std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(std::move(code));
    };
    for (const auto& identifier : identifiers) {
        const auto wanted = languageAndScript(identifier);
        if (!wanted)
            return std::nullopt;
        std::vector<std::string_view> candidates;
        for (const auto& entry : tesseractLanguages()) {
            const auto offered = languageAndScript(std::string(entry.tag));
            if (offered && offered->language == wanted->language && offered->script == wanted->script)
                candidates.push_back(entry.code);
        }
        std::stable_partition(candidates.begin(), candidates.end(),
                              [](std::string_view code) { return !code.ends_with("_vert"); });
        const auto chosen = std::find_if(candidates.begin(), candidates.end(), installed);
        if (chosen == candidates.end())
            return std::nullopt;
        add(std::string(*chosen));
        needsEnglish = needsEnglish || wanted->script != "Latn";
    }
    if (identifiers.empty() || (needsEnglish && installed("eng")))
        add("eng");
    return codes;
}

namespace {

// Tesseract's OpenMP threads spin while they wait: on a busy machine a recognition takes seconds
// or minutes instead of a fraction of one. No parallel region of this thread runs with more than
// one thread once its maximum of active levels is 0 (a setting of each thread, hence called on
// every thread that runs an engine). Looked up at run time: a Tesseract built without OpenMP has
// nothing to limit.
void runParallelRegionsSerially()
{
    using SetMaximumActiveLevels = void (*)(int);
    static const auto set =
        reinterpret_cast<SetMaximumActiveLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set != nullptr)
        set(0);
}

}  // namespace

struct TextRecognizer::Engine {
    tesseract::TessBaseAPI api;
    bool loaded = false;  // written by the loader, read after joining it
    std::thread loader;
};

namespace {

// Recognises one band (offset `top` pixels into the image) with an engine of its own.
std::optional<std::vector<RecognizedTextLine>> recognizeBand(TextRecognizer::Engine& engine, Pix* pix, int top,
                                                             bool mayUpscale, const RecognitionOptions& options)
{
    runParallelRegionsSerially();
    if (engine.loader.joinable())
        engine.loader.join();
    if (!engine.loaded)
        return std::nullopt;
    auto& api = engine.api;
    PixPointer scaled;
    // The engine lets go of the images before they are destroyed, whichever way this returns.
    struct Cleared {
        tesseract::TessBaseAPI& api;
        ~Cleared() { api.Clear(); }
    } cleared{api};
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(pix);
    // Recognition at 1× reuses the layout found for the decision.
    double scale = 1.0;
    if (mayUpscale && needsUpscale(textLineHeights(api))) {
        scaled.reset(pixScale(pix, 2.0f, 2.0f));
        if (scaled) {
            api.SetImage(scaled.get());
            scale = 2.0;
        }
    }
    if (api.Recognize(nullptr) != 0)
        return std::nullopt;

    std::vector<RecognizedTextLine> result;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it)
        return result;
    std::optional<Line> line;
    it->Begin();
    do {
        if (it->Empty(tesseract::RIL_WORD))
            continue;
        if (!line || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
            if (line)
                emitLine(*line, options.splitGapRatio, scale, result);
            line.emplace();
            line->text = ownedText(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            line->confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
            it->BoundingBox(tesseract::RIL_TEXTLINE, &line->left, &line->top, &line->right, &line->bottom);
        }
        Word word;
        word.text = ownedText(it->GetUTF8Text(tesseract::RIL_WORD));
        word.confidence = it->Confidence(tesseract::RIL_WORD) / 100.0f;
        it->BoundingBox(tesseract::RIL_WORD, &word.left, &word.top, &word.right, &word.bottom);
        line->words.push_back(std::move(word));
    } while (it->Next(tesseract::RIL_WORD));
    if (line)
        emitLine(*line, options.splitGapRatio, scale, result);
    for (auto& recognized : result) {
        recognized.top += top;
        recognized.bottom += top;
    }
    return result;
}

// Per row, the pixels more than a faint step away from the row's most common grey.
std::vector<int> inkPerRow(Pix* pix)
{
    PixPointer grey(pixConvertTo8(pix, 0));
    if (!grey)
        return {};
    const int width = pixGetWidth(grey.get());
    const int height = pixGetHeight(grey.get());
    std::vector<int> ink(static_cast<std::size_t>(height), 0);
    std::array<int, 256> histogram{};
    for (int y = 0; y < height; ++y) {
        const l_uint32* row = pixGetData(grey.get()) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(grey.get());
        histogram.fill(0);
        for (int x = 0; x < width; ++x)
            ++histogram[GET_DATA_BYTE(row, x)];
        const int background =
            static_cast<int>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
        for (int value = 0; value < 256; ++value) {
            if (std::abs(value - background) > 32)
                ink[static_cast<std::size_t>(y)] += histogram[static_cast<std::size_t>(value)];
        }
    }
    return ink;
}

// The default minimum x-height (10 px) drops or garbles the 12 and 13 pixel lines read at 1×. It is
// a process-wide variable of Tesseract's: set once, before any engine reads it.
void lowerMinimumXHeight()
{
    static const bool set = [] {
        tesseract::TessBaseAPI api;
        return api.SetVariable("textord_min_xheight", "5");
    }();
    (void)set;
}

// A file mapped read-only, for as long as an engine may still read it.
class MappedFile {
public:
    // Nothing when the file cannot be opened or mapped, is empty, or is too large for Tesseract's
    // int size; the engines then read the file themselves.
    static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        struct stat status { };
        void* data = MAP_FAILED;
        if (::fstat(fd, &status) == 0 && status.st_size > 0 && status.st_size <= std::numeric_limits<int>::max())
            data = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (data == MAP_FAILED)
            return nullptr;
        return std::shared_ptr<const MappedFile>(new MappedFile(data, static_cast<std::size_t>(status.st_size)));
    }
    ~MappedFile() { ::munmap(data_, size_); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return static_cast<const char*>(data_); }
    int size() const { return static_cast<int>(size_); }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) { }
    void* data_;
    std::size_t size_;
};

int availableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

}  // namespace

std::optional<int> bandCut(std::span<const int> inkPerRow)
{
    constexpr int blankInk = 2;
    constexpr std::size_t shortestRun = 3;
    long long total = 0;
    for (const int ink : inkPerRow)
        total += ink;
    std::optional<int> best;
    long long bestSmaller = 0;
    long long above = 0;
    std::size_t row = 0;
    while (row < inkPerRow.size()) {
        if (inkPerRow[row] > blankInk) {
            above += inkPerRow[row++];
            continue;
        }
        const std::size_t start = row;
        long long runInk = 0;
        while (row < inkPerRow.size() && inkPerRow[row] <= blankInk)
            runInk += inkPerRow[row++];
        if (row - start < shortestRun || start == 0 || row == inkPerRow.size()) {
            above += runInk;
            continue;
        }
        const long long smaller = std::min(above, total - above - runInk);
        if (!best || smaller > bestSmaller) {
            best = static_cast<int>(start + (row - start) / 2);
            bestSmaller = smaller;
        }
        above += runInk;
    }
    if (!best || 5 * bestSmaller < total)
        return std::nullopt;
    return best;
}

TextRecognizer::TextRecognizer(std::vector<std::string> codes, RecognitionOptions options)
    : options_(std::move(options))
{
    std::string languages;
    for (const auto& code : codes)
        languages += (languages.empty() ? "" : "+") + code;
    lowerMinimumXHeight();
    // One language's model is mapped once and read by every engine from memory, which spares each
    // a copy of the file; Tesseract finds further languages only beside a model it read from a file.
    std::shared_ptr<const MappedFile> model;
    if (codes.size() == 1)
        model = MappedFile::open(options_.dataDirectory / (codes.front() + ".traineddata"));
    const std::size_t count = options_.parallelBands && availableProcessors() >= 2 ? 2 : 1;
    for (std::size_t i = 0; i < count; ++i) {
        auto engine = std::make_unique<Engine>();
        engine->loader = std::thread([engine = engine.get(), languages, model, directory = options_.dataDirectory] {
            runParallelRegionsSerially();
            try {
                const int failed = model
                    ? engine->api.Init(model->data(), model->size(), languages.c_str(), tesseract::OEM_LSTM_ONLY,
                                       nullptr, 0, nullptr, nullptr, false, nullptr)
                    : engine->api.Init(directory.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY);
                engine->loaded = failed == 0;
            } catch (...) {
                // an engine that did not load fails the recognition that needs it
            }
        });
        engines_.push_back(std::move(engine));
    }
}

TextRecognizer::~TextRecognizer()
{
    for (auto& engine : engines_) {
        if (engine->loader.joinable())
            engine->loader.join();
    }
}

std::optional<std::vector<RecognizedTextLine>> TextRecognizer::recognize(std::span<const std::uint8_t> encoded)
{
    PixPointer pix(pixReadMem(encoded.data(), encoded.size()));
    if (!pix)
        return std::nullopt;
    const int width = pixGetWidth(pix.get());
    const int height = pixGetHeight(pix.get());
    // The size limit holds for the whole image, so that a full screen is never read at 2×.
    const bool mayUpscale = options_.upscaleSmallText && static_cast<double>(width) * height < upscaleBelowPixels;

    const auto cut = engines_.size() >= 2 ? bandCut(inkPerRow(pix.get())) : std::nullopt;
    if (!cut)
        return recognizeBand(*engines_[0], pix.get(), 0, mayUpscale, options_);
    BOX* upperBox = boxCreate(0, 0, width, *cut);
    BOX* lowerBox = boxCreate(0, *cut, width, height - *cut);
    PixPointer upper(pixClipRectangle(pix.get(), upperBox, nullptr));
    PixPointer lower(pixClipRectangle(pix.get(), lowerBox, nullptr));
    boxDestroy(&upperBox);
    boxDestroy(&lowerBox);
    if (!upper || !lower)
        return recognizeBand(*engines_[0], pix.get(), 0, mayUpscale, options_);
    // A failed band fails the whole recognition below.
    std::optional<std::vector<RecognizedTextLine>> lowerLines;
    std::thread worker([&] {
        try {
            lowerLines = recognizeBand(*engines_[1], lower.get(), *cut, mayUpscale, options_);
        } catch (...) {
        }
    });
    std::optional<std::vector<RecognizedTextLine>> lines;
    try {
        lines = recognizeBand(*engines_[0], upper.get(), 0, mayUpscale, options_);
    } catch (...) {
    }
    worker.join();
    if (!lines || !lowerLines)
        return std::nullopt;
    lines->insert(lines->end(), std::make_move_iterator(lowerLines->begin()),
                  std::make_move_iterator(lowerLines->end()));
    return lines;
}

std::optional<std::vector<RecognizedTextLine>> recognizeText(std::span<const std::uint8_t> encoded,
                                                             const std::vector<std::string>& codes,
                                                             const RecognitionOptions& options)
{
    return TextRecognizer(codes, options).recognize(encoded);
}

}  // namespace velmora::platform::ocr
