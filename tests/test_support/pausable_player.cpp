// A player that pauses as media players do: it corks its playback stream, which stays on the
// server (unlike a player stopped with SIGSTOP, whose stream is left running with nothing to play).
// It plays a raw file in a loop into the default sink.
//
//   velmora_pausable_player [--paused] FORMAT RATE CHANNELS FILE
//
// FORMAT is float32le or s16le. Lines on standard input: "pause" corks the stream, "play" uncorks
// it; the end of input ends the player. Standard output says "ready" once the stream is on the
// server, and "paused" or "playing" once the server has taken each line.

#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Player {
    pa_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;
    std::vector<char> audio;
    std::size_t position = 0;
    std::size_t frameBytes = 1;
    pa_sample_spec spec{};
    bool startPaused = false;
    std::string line;
};

void say(const char* word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

void onWrite(pa_stream* stream, std::size_t bytes, void* userdata)
{
    auto* player = static_cast<Player*>(userdata);
    while (bytes >= player->frameBytes) {
        void* buffer = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &buffer, &size) < 0 || size < player->frameBytes)
            return;
        size -= size % player->frameBytes;
        auto* out = static_cast<char*>(buffer);
        for (std::size_t done = 0; done < size;) {
            const std::size_t take = std::min(size - done, player->audio.size() - player->position);
            std::memcpy(out + done, player->audio.data() + player->position, take);
            done += take;
            player->position = (player->position + take) % player->audio.size();
        }
        pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= size;
    }
}

void onStreamState(pa_stream* stream, void* userdata)
{
    auto* player = static_cast<Player*>(userdata);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY)
        say("ready");
    else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        pa_mainloop_quit(player->loop, 1);
}

void onContextState(pa_context* context, void* userdata)
{
    auto* player = static_cast<Player*>(userdata);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        pa_mainloop_quit(player->loop, 1);
        return;
    }
    if (state != PA_CONTEXT_READY || player->stream != nullptr)
        return;
    player->stream = pa_stream_new(context, "Velmora test player", &player->spec, nullptr);
    pa_stream_set_state_callback(player->stream, &onStreamState, player);
    pa_stream_set_write_callback(player->stream, &onWrite, player);
    const auto flags = player->startPaused ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
    if (pa_stream_connect_playback(player->stream, nullptr, nullptr, flags, nullptr, nullptr) < 0)
        pa_mainloop_quit(player->loop, 1);
}

// Which of the two a cork answers.
int pausing = 0;
int resuming = 0;

void onCorked(pa_stream*, int success, void* userdata)
{
    if (success)
        say(userdata == &pausing ? "paused" : "playing");
}

void onInput(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata)
{
    auto* player = static_cast<Player*>(userdata);
    char buffer[256];
    const auto count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) {
        pa_mainloop_quit(player->loop, 0);
        return;
    }
    player->line.append(buffer, static_cast<std::size_t>(count));
    for (auto end = player->line.find('\n'); end != std::string::npos; end = player->line.find('\n')) {
        const std::string command = player->line.substr(0, end);
        player->line.erase(0, end + 1);
        if (player->stream == nullptr || pa_stream_get_state(player->stream) != PA_STREAM_READY)
            continue;
        if (command == "pause")
            pa_operation_unref(pa_stream_cork(player->stream, 1, &onCorked, &pausing));
        else if (command == "play")
            pa_operation_unref(pa_stream_cork(player->stream, 0, &onCorked, &resuming));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Player player;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--paused") == 0) {
        player.startPaused = true;
        first = 2;
    }
    if (argc - first != 4) {
        std::fprintf(stderr, "usage: velmora_pausable_player [--paused] float32le|s16le RATE CHANNELS FILE\n");
        return 2;
    }
    const std::string format = argv[first];
    player.spec.format = format == "s16le" ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    player.spec.rate = static_cast<std::uint32_t>(std::stoul(argv[first + 1]));
    player.spec.channels = static_cast<std::uint8_t>(std::stoul(argv[first + 2]));
    if ((format != "s16le" && format != "float32le") || !pa_sample_spec_valid(&player.spec)) {
        std::fprintf(stderr, "velmora_pausable_player: no such format\n");
        return 2;
    }
    player.frameBytes = pa_frame_size(&player.spec);
    std::ifstream file(argv[first + 3], std::ios::binary);
    player.audio.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    player.audio.resize(player.audio.size() - player.audio.size() % player.frameBytes);
    if (player.audio.empty()) {
        std::fprintf(stderr, "velmora_pausable_player: nothing to play\n");
        return 2;
    }

    player.loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(player.loop);
    pa_context* context = pa_context_new(api, "Velmora test player");
    pa_context_set_state_callback(context, &onContextState, &player);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return 1;
    api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT, &onInput, &player);
    int status = 0;
    pa_mainloop_run(player.loop, &status);
    if (player.stream != nullptr)
        pa_stream_unref(player.stream);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(player.loop);
    return status;
}
