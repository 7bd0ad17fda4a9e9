#include "pulse_control.hpp"

#include <pulse/pulseaudio.h>

#include <stdexcept>

namespace velmora::capture::testing {

namespace {

void wake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

struct IndexReply {
    pa_threaded_mainloop* loop;
    std::uint32_t index = PA_INVALID_INDEX;
};

}  // namespace

PulseControl::PulseControl()
{
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "velmora-test-control");
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
    pa_threaded_mainloop_lock(loop_);
    bool ready = false;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0 &&
        pa_threaded_mainloop_start(loop_) >= 0) {
        for (;;) {
            auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                ready = true;
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state))
                break;
            pa_threaded_mainloop_wait(loop_);
        }
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!ready) {
        release();
        throw std::runtime_error("no sound server");
    }
}

PulseControl::~PulseControl() { release(); }

void PulseControl::release()
{
    if (stream_ != nullptr && loop_ != nullptr)
        stopPlayback();
    if (loop_ != nullptr)
        pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (loop_ != nullptr) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

void PulseControl::finish(pa_operation* operation)
{
    if (operation == nullptr)
        throw std::runtime_error("request refused");
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
}

void PulseControl::setDefaultSink(const std::string& name)
{
    pa_threaded_mainloop_lock(loop_);
    finish(pa_context_set_default_sink(
        context_, name.c_str(), [](pa_context*, int, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); },
        loop_));
    pa_threaded_mainloop_unlock(loop_);
}

void PulseControl::setDefaultSource(const std::string& name)
{
    pa_threaded_mainloop_lock(loop_);
    finish(pa_context_set_default_source(
        context_, name.c_str(), [](pa_context*, int, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); },
        loop_));
    pa_threaded_mainloop_unlock(loop_);
}

std::uint32_t PulseControl::loadModule(const std::string& name, const std::string& arguments)
{
    IndexReply reply{loop_};
    pa_threaded_mainloop_lock(loop_);
    finish(pa_context_load_module(
        context_, name.c_str(), arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* data) {
            auto* reply = static_cast<IndexReply*>(data);
            reply->index = index;
            wake(reply->loop);
        },
        &reply));
    pa_threaded_mainloop_unlock(loop_);
    if (reply.index == PA_INVALID_INDEX)
        throw std::runtime_error("module not loaded: " + name);
    return reply.index;
}

void PulseControl::unloadModule(std::uint32_t index)
{
    pa_threaded_mainloop_lock(loop_);
    finish(pa_context_unload_module(
        context_, index, [](pa_context*, int, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }, loop_));
    pa_threaded_mainloop_unlock(loop_);
}

void PulseControl::startPlayback(const std::string& sink)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_threaded_mainloop_lock(loop_);
    stream_ = pa_stream_new(context_, "velmora-test-playback", &spec, nullptr);
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
    bool ready = false;
    if (stream_ != nullptr &&
        pa_stream_connect_playback(stream_, sink.c_str(), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) >= 0) {
        for (;;) {
            auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                ready = true;
            if (state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state))
                break;
            pa_threaded_mainloop_wait(loop_);
        }
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!ready)
        throw std::runtime_error("no playback stream into " + sink);
}

void PulseControl::stopPlayback()
{
    pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
}

}  // namespace velmora::capture::testing
