// Stands in for the recognition helper in the parent-side tests. What it does comes from
// VELMORA_FAKE_HELPER_MODE (the parent hands its environment on):
//   echo            answers one line whose text is the number of bytes read and the arguments
//   fds             answers one line listing its open descriptors
//   environment     answers one line with the delay variable's value, or "absent"
//   hang            reads its input, writes its process id to VELMORA_FAKE_HELPER_PID_FILE, then sleeps
//   output:N        writes N bytes of a valid empty array ("[", spaces, "]") and exits 0
//   raw:TEXT        writes TEXT and exits 0
//   exit:N          exits with status N without writing anything
// Every mode first reads its whole input, and records that it started in
// VELMORA_FAKE_HELPER_STARTED_FILE when that is set.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string readInput()
{
    std::string input;
    char buffer[65536];
    for (;;) {
        const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0)
            return input;
        input.append(buffer, static_cast<std::size_t>(count));
    }
}

void answer(const std::string& text)
{
    const std::string json =
        "[{\"text\":\"" + text + "\",\"x\":0.25,\"y\":0.5,\"width\":0.5,\"height\":0.25,\"confidence\":0.5}]";
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, json.data(), json.size());
}

void writeAll(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto count = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (count <= 0)
            std::_Exit(3);
        done += static_cast<std::size_t>(count);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (const char* started = std::getenv("VELMORA_FAKE_HELPER_STARTED_FILE"))
        std::ofstream(started) << "started";
    const std::string input = readInput();
    const char* modeText = std::getenv("VELMORA_FAKE_HELPER_MODE");
    const std::string mode = modeText != nullptr ? modeText : "";
    if (mode == "echo") {
        std::string text = std::to_string(input.size());
        for (int i = 1; i < argc; ++i)
            text += std::string(" ") + argv[i];
        answer(text);
    } else if (mode == "fds") {
        std::string text;
        if (DIR* folder = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(folder);
            while (const dirent* entry = ::readdir(folder)) {
                const std::string name = entry->d_name;
                if (name != "." && name != ".." && std::stoi(name) != own)
                    text += (text.empty() ? "" : " ") + name;
            }
            ::closedir(folder);
        }
        answer(text);
    } else if (mode == "environment") {
        const char* delay = std::getenv("VELMORA_OCR_HELPER_DELAY_MS");
        answer(delay != nullptr ? delay : "absent");
    } else if (mode == "hang") {
        if (const char* file = std::getenv("VELMORA_FAKE_HELPER_PID_FILE"))
            std::ofstream(file) << ::getpid();
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (mode.starts_with("output:")) {
        const auto size = std::stoul(mode.substr(7));
        writeAll("[" + std::string(size - 2, ' ') + "]");
    } else if (mode.starts_with("raw:")) {
        writeAll(mode.substr(4));
    } else if (mode.starts_with("exit:")) {
        return std::stoi(mode.substr(5));
    }
    return 0;
}
