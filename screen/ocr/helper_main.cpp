#include "screen/ocr/helper_main.hpp"

#include "platform/ocr/text_recognition_languages.hpp"
#include "platform/ocr/text_recognizer.hpp"
#include "screen/ocr/wire.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace velmora::screen {

namespace {

[[noreturn]] void fail() { std::_Exit(70); }

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

bool isDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isHelperInvocation(int argc, const char* const* argv)
{
    return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == helperFlag;
}

std::optional<std::int64_t> parseDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!isDigits(text))
        return std::nullopt;
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<HelperArguments> parseHelperArguments(int argc, const char* const* argv)
{
    if (!isHelperInvocation(argc, argv) || argc < 6)
        return std::nullopt;
    const auto input = parseDecimal(argv[2]);
    const auto output = parseDecimal(argv[3]);
    const auto pixels = parseDecimal(argv[4]);
    if (!input || !output || !pixels || std::string_view(argv[5]) != "--")
        return std::nullopt;
    HelperArguments arguments;
    arguments.maximumInputBytes = std::clamp<std::int64_t>(*input, 1, maximumHelperInputBytes);
    arguments.maximumOutputBytes = std::clamp<std::int64_t>(*output, 1, maximumHelperOutputBytes);
    arguments.maximumPixels = std::clamp<std::int64_t>(*pixels, 1, maximumHelperPixels);
    for (int i = 6; i < argc; ++i)
        arguments.languages.emplace_back(argv[i]);
    return arguments;
}

std::int64_t helperDelayMilliseconds(const char* text)
{
    if (text == nullptr)
        return 0;
    std::string_view value(text);
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (!isDigits(value))
        return 0;
    std::uint64_t milliseconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    // A minus sign is read only on zero; an overflowing value is no delay.
    if (error != std::errc() || end != value.data() + value.size() || negative)
        return 0;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(milliseconds, std::uint64_t{1} << 40));
}

bool runScreenOCRHelper(int argc, const char* const* argv)
{
    if (!isHelperInvocation(argc, argv))
        return false;
    // A parent that went away gives a write error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const auto arguments = parseHelperArguments(argc, argv);
    if (!arguments)
        fail();

    // The engines load while the image arrives; languages without a model fail once it has.
    const platform::ocr::TextRecognitionLanguages installed;
    const auto codes = platform::ocr::tesseractCodesFor(arguments->languages, installed.installedCodes());
    platform::ocr::RecognitionOptions options;
    options.dataDirectory = installed.dataDirectory();
    std::optional<platform::ocr::TextRecognizer> recognizer;
    if (codes)
        recognizer.emplace(*codes, options);

    const auto input = readAll(STDIN_FILENO, arguments->maximumInputBytes);
    if (!input)
        fail();
    ::close(STDIN_FILENO);

    // The size comes from the header, so an oversized image is refused before it is decoded.
    const auto size = platform::ocr::readImageSize(*input);
    if (!size || size->width < 1 || size->height < 1 || arguments->maximumPixels / size->height < size->width)
        fail();

    if (const auto delay = helperDelayMilliseconds(std::getenv(helperDelayVariable)); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    if (!recognizer)
        fail();
    const auto recognized = recognizer->recognize(*input);
    if (!recognized)
        fail();

    const double width = static_cast<double>(size->width);
    const double height = static_cast<double>(size->height);
    std::vector<WireObservation> observations;
    observations.reserve(recognized->size());
    for (const auto& line : *recognized) {
        observations.push_back({line.text, line.left / width, 1.0 - line.bottom / height,
                                (line.right - line.left) / width, (line.bottom - line.top) / height, line.confidence});
    }
    const auto lines = makeWireLines(observations, arguments->maximumOutputBytes);
    if (!lines)
        fail();
    const auto encoded = encodeWireLines(*lines);
    if (!encoded || static_cast<std::int64_t>(encoded->size()) > arguments->maximumOutputBytes)
        fail();
    if (!writeAll(STDOUT_FILENO, *encoded) || ::close(STDOUT_FILENO) != 0)
        fail();
    // The parent waits for the exit status: tearing down the engines and the rest of the process
    // would only delay it.
    std::_Exit(0);
}

}  // namespace velmora::screen
