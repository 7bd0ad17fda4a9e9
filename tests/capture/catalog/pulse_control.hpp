#pragma once
// Changes the test daemon's defaults and modules over one connection made in advance, so that the
// change itself brings no client to the server (pactl would: it connects for every command).

#include <cstdint>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;

namespace velmora::capture::testing {

class PulseControl {
public:
    PulseControl();  // throws std::runtime_error when the server cannot be reached
    ~PulseControl();
    PulseControl(const PulseControl&) = delete;
    PulseControl& operator=(const PulseControl&) = delete;

    void setDefaultSink(const std::string& name);
    void setDefaultSource(const std::string& name);
    std::uint32_t loadModule(const std::string& name, const std::string& arguments);
    void unloadModule(std::uint32_t index);
    // A playback stream of this connection into `sink`: the server sees a stream come and go
    // from a program that stays connected.
    void startPlayback(const std::string& sink);
    void stopPlayback();

private:
    void release();
    void finish(pa_operation* operation);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace velmora::capture::testing
