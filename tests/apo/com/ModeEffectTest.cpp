// The mode effect: the one-second delay, RAW and disabled pass-through, the custom formats,
// its own enable property, and its place in the library's object map and registration.

#include "ApoTestSupport.h"
#include "EndpointFixture.h"

#include "apo/com/CKavoAPOMFX.h"
#include "apo/com/KavoApoModule.h"
#include "apo/platform/ComRuntime.h"
#include "apo/platform/Handles.h"
#include "apo/platform/Registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavo::apo {
namespace {

using com::ComPtr;
using test::initialize;

// Creates the mode effect through its COM interfaces, feeds it stereo blocks of 480 frames and
// checks what comes out, along with its latency, effects list, formats and registration. The
// ModeEffect fixture creates the object; a test that processes audio must then initialize it, call
// lock and only then run. Enable keys live in the endpoint's fx property store, which the effect
// follows at initialization and again on a change notification. The last test uses no fixture and
// goes through the module's class factory and registry update instead.
constexpr UINT32 kRate = 48000, kChannels = 2, kBlock = 480;

class ModeEffect : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any test initializes the effect, so it starts enabled unless the test changes
        // the key.
        endpoint.fx->setUInt32(PKEY_KavoApoEnable_Mfx, 1);
        ASSERT_EQ(CKavoAPOMFX::CreateInstance(IID_IAudioProcessingObject, apo.putVoid()), S_OK);
    }
    template <class I>
    ComPtr<I> as(const IID& iid) const {
        // EXPECT is used because ASSERT needs a function that returns void. After a failed query
        // the caller gets the pointer as the query left it, along with a recorded failure.
        ComPtr<I> p;
        EXPECT_EQ(apo->QueryInterface(iid, p.putVoid()), S_OK);
        return p;
    }
    HNSTIME latency() const {
        // Starts at -1, which is neither of the expected latencies, so a call that leaves it
        // unwritten cannot pass for a result.
        HNSTIME l = -1;
        EXPECT_EQ(apo->GetLatency(&l), S_OK);
        return l;
    }
    // Locks the effect with the same float format on both sides and fetches the real-time
    // interface run needs. The format and connections are members so that they stay alive while
    // blocks are processed; a second call replaces them.
    void lock() {
        format = test::floatFormat(kChannels, float(kRate));
        connections.emplace(format.get(), format.get(), kBlock, kChannels);
        ASSERT_EQ(as<IAudioProcessingObjectConfiguration>(IID_IAudioProcessingObjectConfiguration)
                      ->LockForProcess(1, connections->inputs, 1, connections->outputs),
                  S_OK);
        rt = as<IAudioProcessingObjectRT>(IID_IAudioProcessingObjectRT);
    }
    // Runs `input` through in blocks; silent blocks (by index) are flagged so, with garbage inside.
    std::vector<float> run(const std::vector<float>& input, std::vector<std::size_t> silentBlocks = {}) {
        std::vector<float> output;
        // Counts whole blocks only; samples beyond the last full block would not be processed, so
        // the tests use multiples of kBlock.
        const std::size_t blocks = input.size() / (kBlock * kChannels);
        for (std::size_t b = 0; b < blocks; ++b) {
            const bool silent = std::find(silentBlocks.begin(), silentBlocks.end(), b) != silentBlocks.end();
            auto& inBuf = connections->inBuffer;
            // The samples are copied in even for a silent block. An effect that ignored the flag
            // would let them through, and the comparison would fail.
            std::copy_n(input.begin() + b * kBlock * kChannels, kBlock * kChannels, inBuf.begin());
            APO_CONNECTION_PROPERTY in{reinterpret_cast<std::uintptr_t>(inBuf.data()), kBlock,
                                       silent ? BUFFER_SILENT : BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
            // Starts with no valid frames and an invalid flag, so the values checked afterwards
            // must have been written by the effect.
            APO_CONNECTION_PROPERTY out{reinterpret_cast<std::uintptr_t>(connections->outBuffer.data()), 0,
                                        BUFFER_INVALID, APO_CONNECTION_PROPERTY_SIGNATURE};
            APO_CONNECTION_PROPERTY* ins[] = {&in};
            APO_CONNECTION_PROPERTY* outs[] = {&out};
            rt->APOProcess(1, ins, 1, outs);
            // Overwritten by each block, so after run it holds the flag of the last block only.
            lastFlags = out.u32BufferFlags;
            EXPECT_EQ(out.u32ValidFrameCount, kBlock);
            output.insert(output.end(), connections->outBuffer.begin(), connections->outBuffer.end());
        }
        return output;
    }
    static std::vector<float> ramp(std::size_t frames) {
        std::vector<float> v(frames * kChannels);
        // Values run from 0.000001 to 0.1 and are never zero, so the signal cannot be taken for
        // silence. The pattern repeats after 100,000 samples, more than the 96,000 of one second
        // in stereo, so a wrong delay would not line up by chance.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = float(i % 100000 + 1) * 1e-6f;
        return v;
    }

    test::EndpointFixture endpoint;
    ComPtr<IAudioProcessingObject> apo;
    ComPtr<IAudioMediaType> format;
    std::optional<test::Connections> connections;
    ComPtr<IAudioProcessingObjectRT> rt;
    APO_BUFFER_FLAGS lastFlags = BUFFER_INVALID;
};

TEST_F(ModeEffect, DelaysByExactlyOneSecond) {
    ASSERT_EQ(initialize(apo.get(), endpoint.init56()), S_OK);
    // HNSTIME counts units of 100 nanoseconds, so 10,000,000 is one second.
    EXPECT_EQ(latency(), 10000000);
    lock();
    // 48,000 + 20 × 480 = 57,600 frames, or 120 blocks. The delay is a whole 100 blocks, which
    // leaves 20 blocks of delayed signal to compare.
    const std::size_t frames = kRate + 20 * kBlock;  // one second and a bit
    const auto input = ramp(frames);
    const auto output = run(input);
    EXPECT_EQ(lastFlags, BUFFER_VALID);
    // Counted in samples, not frames: 48,000 × 2 = 96,000 interleaved values.
    const std::size_t delay = std::size_t(kRate) * kChannels;
    EXPECT_EQ(std::vector<float>(output.begin(), output.begin() + delay), std::vector<float>(delay, 0.0f));
    // The last 19,200 output samples must equal the first 19,200 input samples exactly, so the
    // delay neither shifts nor scales the signal.
    EXPECT_EQ(std::vector<float>(output.begin() + delay, output.end()),
              std::vector<float>(input.begin(), input.end() - delay));
}

TEST_F(ModeEffect, SilentBlockGoesSilentIntoTheDelay) {
    ASSERT_EQ(initialize(apo.get(), endpoint.init56()), S_OK);
    lock();
    const std::size_t blocksPerSecond = kRate / kBlock;
    // 102 blocks, so the first two inputs come back as outputs 100 and 101.
    const auto input = ramp((blocksPerSecond + 2) * kBlock);
    const auto output = run(input, {1});
    // The last block out is the one that carries the silence, yet it is flagged valid: the silence
    // is stored as zeros and not as a flag that comes out a second later.
    EXPECT_EQ(lastFlags, BUFFER_VALID);
    const std::size_t blockSamples = kBlock * kChannels;
    const std::size_t second = blocksPerSecond * blockSamples;
    // The second block of the first second comes back as zeros, the first as it went in.
    EXPECT_EQ(std::vector<float>(output.begin() + second, output.begin() + second + blockSamples),
              std::vector<float>(input.begin(), input.begin() + blockSamples));
    EXPECT_EQ(std::vector<float>(output.begin() + second + blockSamples, output.end()),
              std::vector<float>(blockSamples, 0.0f));
}

TEST_F(ModeEffect, PassesThroughWhenRawOrDisabled) {
    struct Case {
        const char* what;
        GUID mode;
        std::uint32_t mfx, sfx;
    };
    // Either the RAW mode or a cleared Mfx key is enough for pass-through. The Sfx key stays at 1
    // in each case, which shows that it does not switch this effect on.
    for (const Case& c : {Case{"raw mode", AUDIO_SIGNALPROCESSINGMODE_RAW, 1, 1},
                          Case{"disabled", AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 0, 1},
                          Case{"only the stream effect's key set", AUDIO_SIGNALPROCESSINGMODE_SPEECH, 0, 1}}) {
        SCOPED_TRACE(c.what);
        endpoint.fx->setUInt32(PKEY_KavoApoEnable_Mfx, c.mfx);
        endpoint.fx->setUInt32(PKEY_KavoApoEnable_Sfx, c.sfx);
        // Each case needs an object of its own, initialized after the keys and the mode for that
        // case are set.
        ASSERT_EQ(CKavoAPOMFX::CreateInstance(IID_IAudioProcessingObject, apo.putVoid()), S_OK);
        ASSERT_EQ(initialize(apo.get(), endpoint.init88(c.mode)), S_OK);
        EXPECT_EQ(latency(), 0);
        lock();
        const auto input = ramp(4 * kBlock);
        // Block 2 is flagged silent and must come out as zeros, samples 1920 to 2879, although its
        // buffer holds the ramp. Pass-through therefore cannot be a plain copy of the buffer.
        EXPECT_EQ(run(input, {2}), [&] {
            auto expected = input;
            std::fill_n(expected.begin() + 2 * kBlock * kChannels, kBlock * kChannels, 0.0f);
            return expected;
        }());
        EXPECT_EQ(lastFlags, BUFFER_VALID);
    }
}

TEST_F(ModeEffect, EnablePropertyFollowsPid5) {
    ASSERT_EQ(initialize(apo.get(), endpoint.init56()), S_OK);
    auto list = as<IAudioSystemEffects2>(IID_IAudioSystemEffects2);
    // Auto-reset and not signalled at first. Handing it to GetEffectsList asks the effect to
    // signal it when the list changes.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    GUID* ids = nullptr;
    UINT count = 0;
    ASSERT_EQ(list->GetEffectsList(&ids, &count, event), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], KavoApoEffectId);
    // The list is allocated for the caller, who frees it with CoTaskMemFree.
    CoTaskMemFree(ids);

    endpoint.fx->setUInt32(PKEY_KavoApoEnable_Sfx, 0);
    // The notification names only the device and the key, not the value, so the property has to be
    // stored first.
    endpoint.enumerator->notifyPropertyValueChanged(test::EndpointFixture::kDeviceIdText, PKEY_KavoApoEnable_Sfx);
    EXPECT_EQ(latency(), 10000000);  // not this effect's key
    endpoint.fx->setUInt32(PKEY_KavoApoEnable_Mfx, 0);
    endpoint.enumerator->notifyPropertyValueChanged(test::EndpointFixture::kDeviceIdText, PKEY_KavoApoEnable_Mfx);
    EXPECT_EQ(latency(), 0);
    // With a timeout of 0 the wait only looks at the event, so the signal must already have been
    // given when the notification returned.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_EQ(list->GetEffectsList(&ids, &count, nullptr), S_OK);
    // A disabled effect still answers S_OK, with an empty list.
    EXPECT_EQ(count, 0u);
    CloseHandle(event);
}

TEST_F(ModeEffect, OffersTwoCustomFormats) {
    auto custom = as<IAudioSystemEffectsCustomFormats>(IID_IAudioSystemEffectsCustomFormats);
    UINT count = 0;
    EXPECT_EQ(custom->GetFormatCount(nullptr), E_POINTER);
    ASSERT_EQ(custom->GetFormatCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    IAudioMediaType* type = nullptr;
    LPWSTR label = nullptr;
    // With two formats the valid indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(custom->GetFormat(2, &type), E_INVALIDARG);
    EXPECT_EQ(custom->GetFormatRepresentation(2, &label), E_INVALIDARG);
    EXPECT_EQ(custom->GetFormat(0, nullptr), E_POINTER);

    ASSERT_EQ(custom->GetFormatRepresentation(1, &label), S_OK);
    EXPECT_EQ(std::u16string(label), u"Custom #2 (really 48 KHz, 16-bit, stereo)");
    CoTaskMemFree(label);
    ASSERT_EQ(custom->GetFormat(1, &type), S_OK);
    // adopt takes over the reference GetFormat returned without adding another, so the format is
    // released exactly once.
    auto offered = ComPtr<IAudioMediaType>::adopt(type);
    const auto* wfx = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(offered->GetAudioFormat());
    EXPECT_EQ(wfx->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(wfx->Format.nSamplesPerSec, 48000u);
    // 48,000 frames × 2 channels × 2 bytes = 192,000 bytes a second.
    EXPECT_EQ(wfx->Format.nAvgBytesPerSec, 192000u);
    // The two lowest bits, front left and front right.
    EXPECT_EQ(wfx->dwChannelMask, 0x3u);
    EXPECT_EQ(wfx->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);

    IAudioMediaType* result = nullptr;
    EXPECT_EQ(apo->IsOutputFormatSupported(nullptr, offered.get(), nullptr), E_POINTER);
    ASSERT_EQ(apo->IsOutputFormatSupported(nullptr, offered.get(), &result), S_OK);
    // An accepted format comes back as the same object with a reference added for the caller,
    // hence the Release that follows.
    EXPECT_EQ(result, offered.get());
    result->Release();

    auto pcm32k = test::pcmFormat(2, 32000, 16);
    // 16-bit PCM is accepted at the custom format's 48 kHz but not at 32 kHz. S_FALSE means
    // refused with a suggestion, here a float format, which the caller owns.
    ASSERT_EQ(apo->IsOutputFormatSupported(nullptr, pcm32k.get(), &result), S_FALSE);
    auto suggestion = ComPtr<IAudioMediaType>::adopt(result);
    EXPECT_EQ(test::formatOf(suggestion.get()).guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);

    auto floatOut = test::floatFormat(2, 48000.0f);
    ASSERT_EQ(apo->IsOutputFormatSupported(nullptr, floatOut.get(), &result), S_OK);
    EXPECT_EQ(result, floatOut.get());
    result->Release();
}

TEST(ModeEffectModule, ServedAndRegisteredBesideTheStreamEffect) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CKavoAPODllModule::instance().getClassObject(CLSID_KavoAPOMFX, IID_IClassFactory, factory.putVoid()),
              S_OK);
    ComPtr<IUnknown> object;
    // Asks for the effect's own interface directly. A factory that served the stream effect for
    // this class would fail here or at the class id below.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKavoAPOMFX, object.putVoid()), S_OK);
    ComPtr<IAudioProcessingObject> apo;
    ASSERT_EQ(object->QueryInterface(IID_IAudioProcessingObject, apo.putVoid()), S_OK);
    APO_REG_PROPERTIES* props = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&props), S_OK);
    EXPECT_EQ(props->clsid, CLSID_KavoAPOMFX);
    EXPECT_EQ(std::u16string(props->szFriendlyName), u"CKavoAPOMFX");
    EXPECT_EQ(props->iidAPOInterfaceList[0], IID_IKavoAPOMFX);
    CoTaskMemFree(props);

    test::TempDir dir;
    com::RegistryFile registry(dir.path() / "hkcr.json");
    // The flag true registers the class; the path is stored as given, so no library has to exist
    // there.
    ASSERT_TRUE(CKavoAPODllModule::instance().updateRegistry(registry, "/opt/kavo/KavoAPO.so", true));
    const std::string mfx = "CLSID\\{B6C7032B-1F17-4CC6-BCDB-FD96DEABC8A9}";
    EXPECT_EQ(registry.value(mfx), "KavoAPOMFX Class");
    EXPECT_EQ(registry.value(mfx + "\\InprocServer32"), "/opt/kavo/KavoAPO.so");
}

}  // namespace
}  // namespace kavo::apo
