// The sound server through libpulse: one connection for the engine, a virtual microphone per
// running endpoint, and a real microphone read from the server's source for its sound card.

#include "apo/host/HostLog.h"
#include "apo/host/PulseConnection.h"
#include "apo/host/PulseNames.h"
#include "apo/host/PulseVirtualMicrophone.h"
#include "apo/host/SoundServer.h"

#include <alsa/asoundlib.h>
#include <pulse/simple.h>

#include <cctype>

namespace kavo::host {

namespace {

using namespace pulse;

// The server's source read with the simple API on its own connection. Should the server go,
// the card is read through ALSA from then on, in the same format, when it can be opened.
class PulseCaptureSource final : public CaptureSource {
public:
    // Only stores the names; until open() succeeds, read() returns false.
    PulseCaptureSource(std::string server, std::string source, std::string alsaPcm)
        : server_(std::move(server)), source_(std::move(source)), alsaPcm_(std::move(alsaPcm)) {}
    ~PulseCaptureSource() override {
        if (simple_) pa_simple_free(simple_);
    }

    bool open(std::uint32_t& rate, std::uint32_t& channels, std::uint32_t periodFrames, std::string* error) override {
        // The server converts to the format asked for, so rate and channels stay as the caller set
        // them although they are references.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
        pa_buffer_attr attr{};
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // Asks for one period per delivery: 480 frames of 2 channels are 480 * 2 * 4 = 3840 bytes.
        // The fields set to -1 are left to the server.
        attr.fragsize = periodFrames * channels * static_cast<std::uint32_t>(sizeof(float));
        int code = 0;
        // The server is named, so that a vanished one is never spawned in its place.
        simple_ = pa_simple_new(server_.c_str(), "KavoAudioEngine", PA_STREAM_RECORD, source_.c_str(), "microphone", &spec,
                                nullptr, &attr, &code);
        if (!simple_) {
            if (error) *error = "sound server source " + source_ + ": " + pa_strerror(code);
            return false;
        }
        rate_ = rate;
        channels_ = channels;
        periodFrames_ = periodFrames;
        return true;
    }

    bool read(float* out, std::uint32_t frames) override {
        if (simple_) {
            int code = 0;
            // Blocks until the whole block has arrived or the connection fails.
            if (pa_simple_read(simple_, out, std::size_t(frames) * channels_ * sizeof(float), &code) >= 0) return true;
            pa_simple_free(simple_);
            // Null from here on, so the switch to ALSA is tried once and later reads go straight
            // to alsa_.
            simple_ = nullptr;
            KAVO_HOST_LOG("sound server source %s lost (%s); reading %s through ALSA", source_.c_str(), pa_strerror(code),
                          alsaPcm_.c_str());
            alsa_ = makeAlsaCaptureSource(alsaPcm_);
            std::uint32_t rate = rate_, channels = channels_;
            std::string error;
            // open() may change the copies to what the card offers. A card that turns 48000 Hz
            // into 44100 is rejected, because the caller goes on with the format agreed in the
            // first open().
            if (!alsa_->open(rate, channels, periodFrames_, &error) || rate != rate_ || channels != channels_) {
                KAVO_HOST_LOG("cannot read %s through ALSA: %s", alsaPcm_.c_str(),
                              error.empty() ? "another format" : error.c_str());
                alsa_.reset();
            }
        }
        // After a switch that worked, the same call still fills the block from ALSA, so the caller
        // sees no failed read. Without alsa_ this and each later read returns false.
        return alsa_ && alsa_->read(out, frames);
    }

private:
    std::string server_, source_, alsaPcm_;
    pa_simple* simple_ = nullptr;
    std::unique_ptr<CaptureSource> alsa_;
    std::uint32_t rate_ = 0, channels_ = 0, periodFrames_ = 0;
};

int cardIndexOf(const std::string& card) {
    bool digits = !card.empty();
    for (char c : card) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    // "1" is taken as the index itself; an id such as "M1" is looked up among the cards, and an
    // unknown one gives a negative error code, which captureFor() treats as no card.
    return digits ? std::stoi(card) : snd_card_get_index(card.c_str());
}

class PulseSoundServer final : public SoundServer {
public:
    std::unique_ptr<ProcessedSink> offerMicrophone(const EndpointInfo& endpoint, std::uint32_t rate, std::uint32_t channels,
                                                   std::uint32_t periodFrames) override {
        // The microphone refers to connection_, so it must be destroyed before this server object.
        return std::make_unique<PulseVirtualMicrophone>(connection_, endpoint, rate, channels, periodFrames);
    }

    // Finds the server's source for the card behind an ALSA name. A null result tells the caller
    // that the server cannot supply it: the name has no known card, no server is ready, or no
    // source matches.
    std::unique_ptr<CaptureSource> captureFor(const std::string& alsaPcm) override {
        const auto ref = alsaCardOf(alsaPcm);
        const int card = ref ? cardIndexOf(ref->card) : -1;
        // Also covers an empty ref, so ref->device below is read only when ref holds a value.
        if (card < 0) return nullptr;
        struct Search {
            PulseConnection* connection;
            int card, device;
            // Filled by the callback on the mainloop thread. The struct may live on this stack
            // because await() returns only after the operation has ended.
            std::string source;
        } search{&connection_, card, ref->device, {}};
        std::string server;
        {
            MainloopLock lock(connection_.mainloop());
            pa_context* context = connection_.ready();
            const char* name = context ? pa_context_get_server(context) : nullptr;
            if (!name) return nullptr;
            // Copied under the lock: the string belongs to the context, which a reconnect may
            // replace once the lock is released.
            server = name;
            connection_.await(pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* s = static_cast<Search*>(data);
                    // Non-zero marks the end of the list or an error, and info must not be read
                    // then. The signal wakes await(), which gave up the lock while waiting so that
                    // this callback could run.
                    if (eol) {
                        s->connection->signal();
                        return;
                    }
                    // The first match is kept; later sources of the same card are passed over.
                    if (s->source.empty() &&
                        sourceMatches(s->card, s->device, pa_proplist_gets(info->proplist, "alsa.card"),
                                      pa_proplist_gets(info->proplist, "alsa.device"),
                                      info->monitor_of_sink != PA_INVALID_INDEX))
                        s->source = info->name;
                },
                &search));
        }
        if (search.source.empty()) {
            KAVO_HOST_LOG("the sound server has no source for %s (card %d); reading it through ALSA", alsaPcm.c_str(), card);
            return nullptr;
        }
        KAVO_HOST_LOG("reading %s through the sound server: source %s", alsaPcm.c_str(), search.source.c_str());
        // Nothing is opened yet. The caller's open() makes a separate connection to the server
        // named here.
        return std::make_unique<PulseCaptureSource>(server, search.source, alsaPcm);
    }

private:
    PulseConnection connection_;
};

}  // namespace

// Constructing connection_ waits for the first attempt, so this call can take about two seconds
// when a server does not answer.
std::unique_ptr<SoundServer> makePulseSoundServer() { return std::make_unique<PulseSoundServer>(); }

}  // namespace kavo::host
