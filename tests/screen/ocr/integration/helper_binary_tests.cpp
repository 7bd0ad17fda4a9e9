// The helper as a program: its command line, its input and its exit status.

#include "platform/image/png.hpp"
#include "platform/process/process_pipeline.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace velmora::screen {
namespace {

struct Run {
    int status = -1;
    std::string output;
};

// Runs this program with `arguments`, `input` on its standard input.
Run runSelf(const std::vector<std::string>& arguments, const std::vector<std::uint8_t>& input)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.emplace_back("VELMORA_HELPER_PROBE=1");
    const platform::process::ProcessCommand command{std::filesystem::read_symlink("/proc/self/exe"), arguments};
    platform::process::ProcessPipeline process(std::span(&command, 1), environment);
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < input.size()) {
            const auto count = ::send(process.input(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (count < 0 && errno == EAGAIN) {
                pollfd entry{process.input(), POLLOUT, 0};
                ::poll(&entry, 1, 1000);
                continue;
            }
            if (count <= 0)
                break;
            sent += static_cast<std::size_t>(count);
        }
        process.closeInput();
    });
    Run run;
    char buffer[4096];
    for (;;) {
        pollfd entry{process.output(), POLLIN, 0};
        ::poll(&entry, 1, 60000);
        const auto count = ::read(process.output(), buffer, sizeof buffer);
        if (count > 0) {
            run.output.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EAGAIN) {
            break;
        }
    }
    writer.join();
    run.status = process.waitForExit().status();
    return run;
}

std::vector<std::uint8_t> whitePng(int width = 64, int height = 32)
{
    return platform::image::encodePNG(platform::image::Image(
        width, height, std::vector<std::uint8_t>(4 * static_cast<std::size_t>(width) * height, 255)));
}

TEST(HelperProgram, TheCommandLineDecidesBetweenHelperModeAndTheApplication)
{
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--screen-ocr-helper", "134217728", "16777216", "67108864", "--", "en"}, 0},
        {{"--screen-ocr-helper", "+134217728", "16777216", "67108864", "--"}, 0},
        {{"--screen-ocr-helper=x", "134217728", "16777216", "67108864", "--"}, 3},
        {{"en", "--screen-ocr-helper", "134217728", "16777216", "67108864", "--"}, 3},
        {{"--screen-ocr-helper", " 5", "16777216", "67108864", "--"}, 70},
        {{"--screen-ocr-helper", "0x5", "16777216", "67108864", "--"}, 70},
        {{"--screen-ocr-helper", "", "16777216", "67108864", "--"}, 70},
        {{"--screen-ocr-helper", "134217728", "16777216", "67108864"}, 70},
        {{"--screen-ocr-helper", "134217728", "1", "67108864", "--"}, 70},  // no room even for "[]"
        {{"--screen-ocr-helper", "134217728", "16777216", "67108864", "--", "tlh"}, 70},  // no such model
    };
    for (const auto& [arguments, status] : cases) {
        const auto run = runSelf(arguments, whitePng());
        EXPECT_EQ(run.status, status) << arguments[0] << " " << arguments[1];
        if (status == 0) {
            EXPECT_EQ(run.output, "[]") << "an image without text";
        } else if (status == 70) {
            EXPECT_TRUE(run.output.empty());
        }
    }
}

TEST(HelperProgram, InputsItCannotReadEndWithStatus70)
{
    const std::vector<std::string> arguments = {"--screen-ocr-helper", "134217728", "16777216", "67108864", "--", "en"};
    // 9000 × 9000 pixels declared, nothing to decode: refused from the header.
    const std::vector<std::uint8_t> huge = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,    0, 0,    13,
                                            'I',  'H', 'D', 'R', 0,    0,    0x23, 0x28, 0,    0, 0x23, 0x28,
                                            8,    2,   0,   0,   0,    0x00, 0x00, 0x00, 0x00, 0, 0,    0,
                                            0,    'I', 'E', 'N', 'D',  0xAE, 0x42, 0x60, 0x82};
    const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
        {huge, "over the pixel limit"},
        {{}, "empty"},
        {{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, "not an image"},
    };
    for (const auto& [input, name] : cases) {
        const auto run = runSelf(arguments, input);
        EXPECT_EQ(run.status, 70) << name;
        EXPECT_TRUE(run.output.empty()) << name;
    }
    const auto small = whitePng();
    const auto overInput =
        runSelf({"--screen-ocr-helper", std::to_string(small.size() - 1), "16777216", "67108864", "--"}, small);
    EXPECT_EQ(overInput.status, 70);
}

}  // namespace
}  // namespace velmora::screen
