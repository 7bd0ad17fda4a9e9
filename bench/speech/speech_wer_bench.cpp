// Word errors, CPU and time to final of on-device recognition, for the application's search
// settings side by side with the library's defaults, through the application's own decoder path
// (SpeechAnalyzer over PocketSphinxDecoder, 100 ms chunks, its partial results and its voice
// activity end of utterance).
//
// Two sets: the project's own ordinary sentences (corpus/sentences.txt, news-like and
// conversational) spoken by espeak-ng (3 voices) and flite (2 voices), each at two rates; and the
// natural read speech with references that pocketsphinx-testdata ships (skipped when it is not
// installed). Each sentence is one clip, with silence and a faint noise floor around it.
//
// Every configuration runs in child processes of this program, each pinned to a core of its own:
// - repeats fed as fast as the decoder takes them: word error rate and CPU (user + sys of the
//   child, model load excluded) per second of audio and per second of speech (the clips without
//   the pauses around them: what continuous speech costs), median and spread over the repeats;
// - one run fed at the pace of real time over the first clips of each set: the time from the end
//   of a clip's speech reaching the analyzer to its final (p50, p95, max), input dropped, and
//   utterances that ran the faster search to catch up.
//
// Settings: VELMORA_SPEECH_SENTENCES (sentences of the corpus, default all), VELMORA_SPEECH_VOICES
// (voices per sentence, default 1, rotating over the 10 voice/rate pairs; 10 for every one),
// VELMORA_SPEECH_REPEATS (default 3), VELMORA_SPEECH_PACED_CLIPS (clips per set in the paced run,
// default 30; 0 for none), VELMORA_SPEECH_BUSY_PER_CORE (busy loops started on every core for the
// paced run, default 0: two is a busy machine), VELMORA_SPEECH_EXTRA ("-name value ..." over the
// application's settings, for trying a change), VELMORA_SPEECH_CONFIGS ("defaults tuned" by default:
// the configurations to run), VELMORA_SPEECH_HURRY_BACKLOG_MS and VELMORA_SPEECH_HURRY_SHARE_PERCENT
// (the analyzer's queued audio and share of a core below which it takes its faster search; 0 for
// no share rule), VELMORA_SPEECH_SEARCH_LOG (files named from it for the search's own statistics per
// utterance, which do not vary with the machine's load as CPU time does, in the children fed fast).
// Prints a table on standard error and a JSON line.
#include "platform/files/files.hpp"
#include "platform/speech/pocketsphinx_decoder.hpp"
#include "platform/speech/speech_analyzer.hpp"
#include "platform/speech/speech_models.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// sphinxbase's log, which the decoder silences; the benchmark reads the search's statistics from it.
extern "C" FILE* err_set_logfp(FILE* stream);

namespace {

using namespace velmora::platform::speech;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t rate = 16000;
constexpr std::int64_t chunk = 1600;

long setting(const char* name, long fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<std::int16_t> readRaw(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((lower >= 'a' && lower <= 'z') || lower == '\'') {
            word += lower;
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// --- Clips ------------------------------------------------------------------------------------

struct Clip {
    fs::path audio;  // 16 kHz signed 16-bit mono, speech only
    std::string reference;
};

struct Voice {
    std::string engine, voice, rate;
};

const std::vector<Voice> voices = {
    {"espeak-ng", "en-us", "150"},    {"espeak-ng", "en-us", "190"},    {"espeak-ng", "en-us+f3", "150"},
    {"espeak-ng", "en-us+f3", "190"}, {"espeak-ng", "en-gb+m3", "150"}, {"espeak-ng", "en-gb+m3", "190"},
    {"flite", "slt", "1.0"},          {"flite", "slt", "0.8"},          {"flite", "rms", "1.0"},
    {"flite", "rms", "0.8"},
};

std::vector<Clip> syntheticClips(const fs::path& dir)
{
    std::ifstream in(fs::path(__FILE__).parent_path() / "corpus" / "sentences.txt");
    std::vector<std::string> sentences;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            sentences.push_back(line);
        }
    }
    sentences.resize(std::min<std::size_t>(sentences.size(), setting("VELMORA_SPEECH_SENTENCES", 100000)));
    const long perSentence = std::clamp<long>(setting("VELMORA_SPEECH_VOICES", 1), 1, voices.size());
    std::vector<Clip> clips;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        for (long k = 0; k < perSentence; ++k) {
            const Voice& v = voices[(i + k) % voices.size()];
            const fs::path wav = dir / ("s" + std::to_string(i) + "-" + std::to_string(k) + ".wav");
            const fs::path raw = fs::path(wav).replace_extension(".raw");
            const std::string speak = v.engine == "flite"
                ? "flite -voice " + v.voice + " --setf duration_stretch=" + v.rate + " -t " +
                    shellQuoted(sentences[i]) + " -o " + wav.string()
                : "espeak-ng -v " + v.voice + " -s " + v.rate + " -w " + wav.string() + " " + shellQuoted(sentences[i]);
            if (!run(speak) ||
                !run("sox -R " + wav.string() + " -r 16000 -c 1 -b 16 -e signed -t raw " + raw.string())) {
                return {};
            }
            clips.push_back({raw, sentences[i]});
        }
    }
    return clips;
}

std::vector<Clip> naturalClips(const fs::path& dir)
{
    const fs::path data = "/usr/share/pocketsphinx/test/data";
    std::vector<Clip> clips;
    // Transcriptions: "<s> words </s> (id)", the audio beside them as id.wav.
    for (const char* set : {"librivox", "cards"}) {
        const fs::path folder = data / set;
        const fs::path transcription =
            std::string(set) == "cards" ? folder / "cards.transcription" : folder / "transcription";
        std::ifstream in(transcription);
        for (std::string line; std::getline(in, line);) {
            const auto open = line.rfind('(');
            const auto close = line.rfind(')');
            if (open == std::string::npos || close < open) {
                continue;
            }
            const std::string id = line.substr(open + 1, close - open - 1);
            std::string text = line.substr(0, open);
            for (const char* marker : {"<s>", "</s>"}) {
                if (const auto at = text.find(marker); at != std::string::npos) {
                    text.erase(at, std::strlen(marker));
                }
            }
            const fs::path raw = dir / ("n-" + std::string(set) + "-" + id + ".raw");
            if (run("sox -R " + (folder / (id + ".wav")).string() + " -r 16000 -c 1 -b 16 -e signed -t raw " +
                    raw.string())) {
                clips.push_back({raw, text});
            }
        }
    }
    if (fs::exists(data / "goforward.raw")) {
        clips.push_back({data / "goforward.raw", "go forward ten meters"});
    }
    return clips;
}

// --- A child: one configuration over one list of clips ---------------------------------------

struct FinalRecord {
    std::int64_t start = 0, end = 0;
    double at = 0;  // seconds since feeding began
    std::string text;
};

class RecordingSink final : public SpeechResultSink {
public:
    explicit RecordingSink(Clock::time_point origin) : origin_(origin) { }
    void onResult(const SpeechTranscriberResult& result) override
    {
        if (!result.isFinal) {
            return;
        }
        const double at = std::chrono::duration<double>(Clock::now() - origin_).count();
        std::lock_guard lock(mutex);
        finals.push_back({result.range.start.samplesCeil(rate), result.range.end().samplesCeil(rate), at, result.text});
    }
    void onFinished(std::exception_ptr) override { }
    std::mutex mutex;
    std::vector<FinalRecord> finals;

private:
    Clock::time_point origin_;
};

// Counts the utterances that ran the faster search.
class CountingDecoder final : public Decoder {
public:
    explicit CountingDecoder(std::unique_ptr<PocketSphinxDecoder> inner, std::atomic<int>& hurried)
        : inner_(std::move(inner)), hurried_(hurried)
    {
    }
    std::int64_t samplesPerFrame() const override { return inner_->samplesPerFrame(); }
    void startUtterance() override
    {
        inner_->startUtterance();
        hurried_ += inner_->utteranceHurried() ? 1 : 0;
    }
    void process(std::span<const std::int16_t> samples) override { inner_->process(samples); }
    bool inSpeech() const override { return inner_->inSpeech(); }
    DecoderHypothesis partialHypothesis() override { return inner_->partialHypothesis(); }
    DecoderHypothesis endUtterance() override { return inner_->endUtterance(); }
    void setHurried(bool hurried) override { inner_->setHurried(hurried); }

private:
    std::unique_ptr<PocketSphinxDecoder> inner_;
    std::atomic<int>& hurried_;
};

PocketSphinxSearch searchFor(const std::string& config)
{
    if (config == "defaults") {
        return PocketSphinxSearch::libraryDefaults();
    }
    PocketSphinxSearch search = PocketSphinxSearch::tuned();
    std::istringstream extra(std::getenv("VELMORA_SPEECH_EXTRA") ? std::getenv("VELMORA_SPEECH_EXTRA") : "");
    for (std::string name, value; extra >> name >> value;) {
        std::erase_if(search.steady, [&](const auto& option) { return option.first == name; });
        search.steady.emplace_back(name, value);
    }
    return search;
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void waitFor(SpeechAnalyzer& analyzer, bool endOfInput)
{
    std::promise<void> done;
    auto future = done.get_future();
    auto complete = [&done](std::exception_ptr) { done.set_value(); };
    if (endOfInput) {
        analyzer.finalizeAndFinishThroughEndOfInput(complete);
    } else {
        analyzer.finalize(std::nullopt, complete);
    }
    future.get();
}

// Writes to `out`: "cpu audio speech dropped hurried", then per clip "clip start speechEnd end appendedAt",
// then per final "final start end at text".
int child(const std::string& config, const fs::path& list, bool paced, const fs::path& out)
{
    const auto model = SpeechModelCatalog{}.model("en_US");
    if (!model) {
        return 2;
    }
    std::vector<Clip> clips;
    {
        std::ifstream in(list);
        for (std::string path, reference; std::getline(in, path, '\t') && std::getline(in, reference);) {
            clips.push_back({path, reference});
        }
    }
    std::atomic<int> hurried{0};
    const PocketSphinxSearch search = searchFor(config);
    DecoderFactory factory = [&]() -> std::unique_ptr<Decoder> {
        return std::make_unique<CountingDecoder>(std::make_unique<PocketSphinxDecoder>(*model, search), hurried);
    };
    const Clock::time_point origin = Clock::now();
    auto sink = std::make_shared<RecordingSink>(origin);
    // Fed as fast as it decodes, the whole list waits in the queue: none of it may be dropped, and
    // the steady search is the one measured. Paced, the analyzer runs as the application's does.
    SpeechAnalyzerOptions options;
    // Paced, the catching-up search's thresholds may be moved for a comparison.
    options.hurryBacklog = setting("VELMORA_SPEECH_HURRY_BACKLOG_MS", options.hurryBacklog * 1000 / rate) * rate / 1000;
    options.hurryCoreShare =
        static_cast<double>(setting("VELMORA_SPEECH_HURRY_SHARE_PERCENT", std::lround(options.hurryCoreShare * 100))) /
        100.0;
    if (!paced) {
        options.inputCapacity = std::numeric_limits<std::size_t>::max();
        options.hurryBacklog = std::numeric_limits<std::int64_t>::max();
        options.hurryCoreShare = 0;
    }
    SpeechAnalyzer analyzer(factory, sink, options);
    waitFor(analyzer, false);  // the model is loaded once this completes
    // The search's own counts per utterance (senones evaluated, channels searched): unlike CPU
    // time, they do not depend on what else the machine runs.
    if (const char* log = std::getenv("VELMORA_SPEECH_SEARCH_LOG"); log != nullptr && *log != '\0') {
        // One file per child: the log's name, then the child's results' name.
        err_set_logfp(std::fopen((std::string(log) + "." + out.filename().string()).c_str(), "w"));
    }
    const double cpuBefore = cpuSeconds();
    const Clock::time_point start = Clock::now();
    std::uint32_t noise = 12345;
    std::int64_t fed = 0;
    std::int64_t spoken = 0;  // samples of the clips' speech, without the pauses around it
    long dropped = 0;
    std::ostringstream clipLines;
    for (const Clip& clip : clips) {
        const std::vector<std::int16_t> speech = readRaw(clip.audio);
        // 0.3 s before the speech, 1.2 s after it: the decoder's end of speech needs the pause.
        std::vector<std::int16_t> samples(static_cast<std::size_t>(0.3 * rate));
        samples.insert(samples.end(), speech.begin(), speech.end());
        samples.resize(samples.size() + static_cast<std::size_t>(1.2 * rate));
        for (auto& sample : samples) {
            noise = noise * 1664525u + 1013904223u;
            sample =
                static_cast<std::int16_t>(std::clamp<int>(sample + static_cast<int>(noise >> 25) - 64, -32768, 32767));
        }
        spoken += static_cast<std::int64_t>(speech.size());
        const std::int64_t clipStart = fed;
        const std::int64_t speechEnd =
            fed + static_cast<std::int64_t>(0.3 * rate) + static_cast<std::int64_t>(speech.size());
        double appendedAt = -1;
        for (std::size_t at = 0; at < samples.size(); at += chunk) {
            const std::size_t n = std::min<std::size_t>(chunk, samples.size() - at);
            if (paced) {
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds((fed + static_cast<std::int64_t>(n)) * 1000000 / rate));
            }
            AnalyzerInput input;
            input.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples.begin() + static_cast<std::ptrdiff_t>(at + n));
            if (analyzer.appendInput(std::move(input)).outcome == InputYieldOutcome::dropped) {
                ++dropped;
            }
            fed += static_cast<std::int64_t>(n);
            if (appendedAt < 0 && fed >= speechEnd) {
                appendedAt = std::chrono::duration<double>(Clock::now() - origin).count();
            }
        }
        clipLines << "clip " << clipStart << ' ' << speechEnd << ' ' << fed << ' ' << appendedAt << '\n';
    }
    waitFor(analyzer, true);
    const double cpu = cpuSeconds() - cpuBefore;
    std::ofstream result(out);
    result << cpu << ' ' << static_cast<double>(fed) / rate << ' ' << static_cast<double>(spoken) / rate << ' '
           << dropped << ' ' << hurried.load() << '\n'
           << clipLines.str();
    std::lock_guard lock(sink->mutex);
    for (const auto& final : sink->finals) {
        result << "final " << final.start << ' ' << final.end << ' ' << final.at << ' ' << final.text << '\n';
    }
    return 0;
}

// --- The parent ---------------------------------------------------------------------------------

struct RunResult {
    double cpu = 0, audio = 0, speech = 0;
    long dropped = 0, hurried = 0;
    std::size_t errors = 0, referenceWords = 0;
    std::vector<double> latencies;  // end of speech to final, seconds
};

RunResult score(const fs::path& out, const std::vector<Clip>& clips)
{
    RunResult result;
    std::ifstream in(out);
    in >> result.cpu >> result.audio >> result.speech >> result.dropped >> result.hurried;
    struct Span {
        std::int64_t start, speechEnd, end;
        double appendedAt;
    };
    std::vector<Span> spans;
    std::vector<FinalRecord> finals;
    for (std::string kind; in >> kind;) {
        if (kind == "clip") {
            Span s{};
            in >> s.start >> s.speechEnd >> s.end >> s.appendedAt;
            spans.push_back(s);
        } else if (kind == "final") {
            FinalRecord f;
            in >> f.start >> f.end >> f.at;
            std::getline(in, f.text);
            finals.push_back(f);
        }
    }
    for (std::size_t i = 0; i < spans.size() && i < clips.size(); ++i) {
        std::string hypothesis;
        double last = -1;
        for (const auto& f : finals) {
            // A final belongs to the clip its words begin in.
            if (f.start >= spans[i].start && f.start < spans[i].end) {
                hypothesis += f.text + " ";
                last = std::max(last, f.at);
            }
        }
        const auto reference = words(clips[i].reference);
        result.errors += editDistance(reference, words(hypothesis));
        result.referenceWords += reference.size();
        if (last >= 0) {
            result.latencies.push_back(std::max(0.0, last - spans[i].appendedAt));
        }
    }
    return result;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(std::ceil(p * values.size())) - (p > 0 ? 1 : 0))];
}

std::string number(double value)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    std::ostringstream out;
    out << value;
    return out.str();
}

struct Job {
    std::string config, set;
    bool paced = false;
    int repeat = 0;
    fs::path out;
    pid_t pid = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--child") {
        return child(argv[2], argv[3], std::string(argv[4]) == "paced", argv[5]);
    }
    if (!SpeechModelCatalog{}.model("en_US")) {
        std::cerr << "speech_wer_bench: pocketsphinx-en-us is not installed\n";
        return 0;
    }
    const auto folder = velmora::files::TemporaryFolder::make("velmora-wer-bench");
    if (!folder) {
        return 1;
    }
    const fs::path dir = folder->path();
    std::map<std::string, std::vector<Clip>> sets;
    sets["synthetic"] = syntheticClips(dir);
    if (sets["synthetic"].empty()) {
        std::cerr << "speech_wer_bench: could not speak the sentences (espeak-ng, flite and sox are needed)\n";
        return 1;
    }
    sets["natural"] = naturalClips(dir);
    if (sets["natural"].empty()) {
        std::cerr << "speech_wer_bench: no natural speech (pocketsphinx-testdata is not installed)\n";
        sets.erase("natural");
    }
    const long pacedClips = setting("VELMORA_SPEECH_PACED_CLIPS", 30);
    for (auto& [name, clips] : sets) {
        for (const bool paced : {false, true}) {
            std::ofstream list(dir / (name + (paced ? "-paced" : "") + ".list"));
            const std::size_t n = paced ? std::min<std::size_t>(clips.size(), pacedClips) : clips.size();
            for (std::size_t i = 0; i < n; ++i) {
                list << clips[i].audio.string() << '\t' << clips[i].reference << '\n';
            }
        }
    }

    const int repeats = static_cast<int>(std::max<long>(1, setting("VELMORA_SPEECH_REPEATS", 3)));
    std::vector<std::string> configs = {"defaults", "tuned"};
    if (const char* only = std::getenv("VELMORA_SPEECH_CONFIGS"); only != nullptr && *only != '\0') {
        std::erase_if(configs, [&](const std::string& c) {
            return (" " + std::string(only) + " ").find(" " + c + " ") == std::string::npos;
        });
    }
    std::vector<Job> jobs;
    for (const auto& config : configs) {
        for (const auto& [name, clips] : sets) {
            for (int r = 0; r < repeats; ++r) {
                jobs.push_back(
                    {config, name, false, r, dir / (config + "-" + name + "-" + std::to_string(r) + ".out")});
            }
            if (pacedClips > 0) {
                jobs.push_back({config, name, true, 0, dir / (config + "-" + name + "-paced.out")});
            }
        }
    }
    // One core each, as far as there are cores; the rest wait their turn.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            cpus.push_back(c);
        }
    }
    const long busyPerCore = setting("VELMORA_SPEECH_BUSY_PER_CORE", 0);
    std::vector<pid_t> busy;
    auto startJob = [&](Job& job, int cpu) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            ::sched_setaffinity(0, sizeof one, &one);
            const std::string list = (dir / (job.set + (job.paced ? "-paced" : "") + ".list")).string();
            ::execl("/proc/self/exe", argv[0], "--child", job.config.c_str(), list.c_str(),
                    job.paced ? "paced" : "fast", job.out.c_str(), nullptr);
            ::_exit(127);
        }
        job.pid = pid;
    };
    auto runJobs = [&](bool paced) {
        std::vector<Job*> pending;
        for (auto& job : jobs) {
            if (job.paced == paced) {
                pending.push_back(&job);
            }
        }
        std::map<pid_t, int> running;  // pid -> cpu
        std::vector<int> free = cpus;
        std::size_t next = 0;
        while (next < pending.size() || !running.empty()) {
            while (next < pending.size() && !free.empty()) {
                startJob(*pending[next++], free.back());
                running[pending[next - 1]->pid] = free.back();
                free.pop_back();
            }
            int status = 0;
            const pid_t done = ::waitpid(-1, &status, 0);
            if (done > 0 && running.contains(done)) {
                free.push_back(running[done]);
                running.erase(done);
            }
        }
    };
    runJobs(false);
    if (busyPerCore > 0) {
        for (int cpu : cpus) {
            for (long i = 0; i < busyPerCore; ++i) {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    ::sched_setaffinity(0, sizeof one, &one);
                    for (;;) {
                        asm volatile("" ::: "memory");
                    }
                }
                busy.push_back(pid);
            }
        }
    }
    runJobs(true);
    for (pid_t pid : busy) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    std::ostringstream json;
    json << "{\"benchmark\": \"speech_wer\", \"repeats\": " << repeats << ", \"busy_per_core\": " << busyPerCore;
    // CPU per second of audio counts the pauses around each clip, which the decoder's voice activity
    // detection keeps from the search; per second of speech is what continuous speech costs.
    std::fprintf(stderr, "%-9s %-10s %6s %7s %13s %13s %13s %9s %9s %9s %7s %7s\n", "config", "set", "words", "WER %",
                 "cpu/audio s", "cpu/speech s", "cpu/s spread", "final p50", "final p95", "final max", "dropped",
                 "hurried");
    for (const auto& config : configs) {
        for (const auto& [name, clips] : sets) {
            std::vector<double> perSecond;
            std::vector<double> perSpeechSecond;
            RunResult first;
            RunResult paced;
            for (const auto& job : jobs) {
                if (job.config != config || job.set != name) {
                    continue;
                }
                std::vector<Clip> used(
                    clips.begin(),
                    clips.begin() +
                        static_cast<std::ptrdiff_t>(job.paced ? std::min<std::size_t>(clips.size(), pacedClips)
                                                              : clips.size()));
                RunResult r = score(job.out, used);
                if (job.paced) {
                    paced = r;
                } else {
                    perSecond.push_back(r.audio > 0 ? r.cpu / r.audio : NAN);
                    perSpeechSecond.push_back(r.speech > 0 ? r.cpu / r.speech : NAN);
                    if (job.repeat == 0) {
                        first = r;
                    }
                }
            }
            const double wer = first.referenceWords ? 100.0 * first.errors / first.referenceWords : NAN;
            const double median = percentile(perSecond, 0.5);
            const double speechMedian = percentile(perSpeechSecond, 0.5);
            const double spread = perSpeechSecond.empty()
                ? NAN
                : *std::max_element(perSpeechSecond.begin(), perSpeechSecond.end()) -
                    *std::min_element(perSpeechSecond.begin(), perSpeechSecond.end());
            const double p50 = percentile(paced.latencies, 0.5);
            const double p95 = percentile(paced.latencies, 0.95);
            const double max = percentile(paced.latencies, 1.0);
            std::fprintf(stderr, "%-9s %-10s %6zu %7.2f %13.3f %13.3f %13.3f %9.2f %9.2f %9.2f %7ld %7ld\n",
                         config.c_str(), name.c_str(), first.referenceWords, wer, median, speechMedian, spread, p50,
                         p95, max, paced.dropped, paced.hurried);
            json << ", \"" << config << "_" << name << "\": {\"words\": " << first.referenceWords
                 << ", \"errors\": " << first.errors << ", \"wer_percent\": " << number(wer)
                 << ", \"audio_s\": " << first.audio << ", \"cpu_per_audio_s_median\": " << number(median)
                 << ", \"speech_s\": " << first.speech << ", \"cpu_per_speech_s_median\": " << number(speechMedian)
                 << ", \"cpu_per_speech_s_spread\": " << number(spread) << ", \"final_p50_s\": " << number(p50)
                 << ", \"final_p95_s\": " << number(p95) << ", \"final_max_s\": " << number(max)
                 << ", \"paced_clips\": " << paced.latencies.size() << ", \"dropped_inputs\": " << paced.dropped
                 << ", \"hurried_utterances\": " << paced.hurried << "}";
        }
    }
    json << "}";
    std::cout << json.str() << std::endl;
    return 0;
}
