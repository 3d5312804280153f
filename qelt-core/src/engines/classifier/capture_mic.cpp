// The microphone through ALSA, whose library is loaded at run time: a machine without it
// loses audio capture only.
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "engines/classifier/capture.hpp"
#include "system/shared_library.hpp"

namespace qelt_core::engines::classifier {
namespace {

constexpr const char* kAlsaLibrary = "libasound.so.2";
// ALSA's own header is not included, so these values and the function types below have to agree
// with the library's binary interface.
constexpr int kStreamCapture = 1;
constexpr int kFormatS16Le = 2;
constexpr int kAccessRwInterleaved = 3;
constexpr unsigned kLatencyMicroseconds = 500000;

struct snd_pcm_t;
using PcmOpen = int (*)(snd_pcm_t**, const char*, int, int);
using PcmSetParams = int (*)(snd_pcm_t*, int, int, unsigned, unsigned, int, unsigned);
using PcmReadi = long (*)(snd_pcm_t*, void*, unsigned long);
using PcmRecover = int (*)(snd_pcm_t*, int, int);
using PcmClose = int (*)(snd_pcm_t*);
using StrError = const char* (*)(int);
using ConfigFreeGlobal = int (*)();

// Pointers into the loaded library, usable only while it stays loaded; Microphone therefore keeps
// both together.
struct AlsaFunctions {
    PcmOpen open = nullptr;
    PcmSetParams set_params = nullptr;
    PcmReadi readi = nullptr;
    PcmRecover recover = nullptr;
    PcmClose close = nullptr;
    StrError strerror = nullptr;
    ConfigFreeGlobal free_global_config = nullptr;  // optional
};

// The type to cast to is deduced from the field passed as out. The compiler cannot check it
// against the real function, so a wrong alias would show only when called.
template <typename Fn>
Status resolve(const system::SharedLibrary& library, const char* name, Fn& out) {
    auto found = library.lookup(name);
    if (!found) return fail(CoreError::message(fmt::format("ALSA is missing {} ({})", name, found.error())));
    out = reinterpret_cast<Fn>(*found);
    return {};
}

class Microphone final : public SampleSource {
public:
    Microphone(system::SharedLibrary library, AlsaFunctions fn) : library_(std::move(library)), fn_(fn) {}
    ~Microphone() override {
        // Null when snd_pcm_open failed; a device that opened but could not be configured is
        // closed here.
        if (pcm_) fn_.close(pcm_);
        // The library is unloaded next, and with it every pointer to the configuration it
        // cached: free that first, or each open and close leaks it. Open devices hold their own
        // reference to it, so another microphone still open is not affected.
        if (fn_.free_global_config) fn_.free_global_config();
    }

    // ALSA reports errors as negative codes, so zero and positive values, such as counts, pass as
    // success.
    Status check(std::string_view context, long code) const {
        if (code >= 0) return {};
        const char* text = fn_.strerror(int(code));
        return fail(CoreError::message(fmt::format("{}: {}", context, text ? text : "unknown ALSA error")));
    }

    Status open(const std::string& device, std::uint32_t rate) {
        // c_str() would end at the NUL, and a shortened name would be opened instead.
        if (device.find('\0') != std::string::npos) return fail(CoreError::message("device name contains a NUL byte"));
        snd_pcm_t* pcm = nullptr;
        if (auto s = check("open microphone", fn_.open(&pcm, device.c_str(), kStreamCapture, 0)); !s) return s;
        // Stored before configuring, so that the destructor closes the device if set_params fails.
        pcm_ = pcm;
        return check("configure microphone",
                     fn_.set_params(pcm_, kFormatS16Le, kAccessRwInterleaved, 1, rate, 1, kLatencyMicroseconds));
    }

    // readi may return fewer frames than asked, so the loop continues where it stopped: with 1600
    // wanted and 1000 delivered, it asks for 600 more at offset 1000. One channel makes a frame
    // one sample. After a recovery, what was already read stays and later samples follow it
    // directly, with no mark of the gap. An empty span returns at once.
    Status read(std::span<float> samples) override {
        buffer_.resize(samples.size());
        std::size_t have = 0;
        while (have < samples.size()) {
            const long got = fn_.readi(pcm_, buffer_.data() + have, samples.size() - have);
            if (got >= 0) {
                have += std::size_t(got);
                continue;
            }
            // Overruns and suspends come back here; only a failed recovery ends the read.
            const int recovered = fn_.recover(pcm_, int(got), 1);
            if (recovered < 0) return check("read microphone", recovered);
        }
        // Dividing by 32768 maps -32768 to exactly -1, 16384 to 0.5 and 32767 to just under 1.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(buffer_[i]) * (1.0f / 32768.0f);
        return {};
    }

private:
    system::SharedLibrary library_;  // unloaded after the device is closed
    AlsaFunctions fn_;
    snd_pcm_t* pcm_ = nullptr;
    std::vector<std::int16_t> buffer_;
};

}  // namespace

Result<std::unique_ptr<SampleSource>> microphone_open(const std::string& device, std::uint32_t sample_rate) {
    auto library = system::SharedLibrary::open_lazy(kAlsaLibrary);
    if (!library) {
        return fail(CoreError::message(
            fmt::format("audio capture needs ALSA ({}): {}", kAlsaLibrary, library.error().text())));
    }
    AlsaFunctions fn;
    // All lookups run before the loop starts; the first failure in this order is the one reported.
    for (Status s : {resolve(*library, "snd_pcm_open", fn.open), resolve(*library, "snd_pcm_set_params", fn.set_params),
                     resolve(*library, "snd_pcm_readi", fn.readi), resolve(*library, "snd_pcm_recover", fn.recover),
                     resolve(*library, "snd_pcm_close", fn.close), resolve(*library, "snd_strerror", fn.strerror)}) {
        if (!s) return fail(std::move(s.error()));
    }
    // A library without this function is accepted; the pointer stays null and the destructor skips
    // the call.
    if (auto found = library->lookup("snd_config_update_free_global"))
        fn.free_global_config = reinterpret_cast<ConfigFreeGlobal>(*found);
    // The library moves in along with the pointers taken from it, so it stays loaded as long as
    // the microphone exists.
    auto microphone = std::make_unique<Microphone>(std::move(*library), fn);
    if (auto opened = microphone->open(device, sample_rate); !opened) return fail(std::move(opened.error()));
    return std::unique_ptr<SampleSource>(std::move(microphone));
}

}  // namespace qelt_core::engines::classifier
