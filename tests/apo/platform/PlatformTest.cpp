// The platform layer: the base class's format checks and lock validation, the registrar
// on the registry stand-in, event handles, and class creation through the COM runtime.

#include "ApoTestSupport.h"
#include "TempRoots.h"

#include "apo/platform/BaseAudioProcessingObject.h"
#include "apo/platform/ComRuntime.h"
#include "apo/platform/Endpoint.h"
#include "apo/platform/Handles.h"
#include "apo/platform/Registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace kavo;
using com::ComPtr;
using test::floatFormat;
using test::formatOf;
using test::pcmFormat;

namespace {

// Minimum and maximum are both 1, so exactly one input and one output are allowed. The lock test's
// "no input" and "two outputs" cases depend on that. The remaining fields are zero.
APO_REG_PROPERTIES properties(UINT32 flags) {
    APO_REG_PROPERTIES p{};
    p.Flags = flags;
    p.u32MinInputConnections = p.u32MaxInputConnections = 1;
    p.u32MinOutputConnections = p.u32MaxOutputConnections = 1;
    p.u32NumAPOInterfaces = 1;
    return p;
}

// The smallest concrete effect: it does no processing and leaves the format checks and lock states
// to the base class under test. Its one active part is the validation hook, whose result a test
// can set and whose calls it can count.
class TestApo final : public CBaseAudioProcessingObject {
public:
    using CBaseAudioProcessingObject::CBaseAudioProcessingObject;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The count is constant because the tests keep these objects on the stack. A Release that
    // deleted the object would free memory that was never allocated with new.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32, APO_CONNECTION_PROPERTY**) override {}
    // What the hook below returns. Setting it to a failure lets a test make the lock fail at its
    // last step, after the base class has accepted the connections.
    HRESULT cacheResult = S_OK;
    int cacheCalls = 0;

protected:
    HRESULT ValidateAndCacheConnectionInfo(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                           APO_CONNECTION_DESCRIPTOR**) override {
        // Counted before the result is returned, so a call that is made to fail counts too.
        ++cacheCalls;
        return cacheResult;
    }
};

}  // namespace

// A format that fits is returned as the same object with S_OK. Otherwise the call gives S_FALSE
// and a float format as near to the request as the limits and the opposite side allow.
TEST(BaseFormatCheck, AcceptsFloatInRangeAndSuggestsTheClosestOtherwise) {
    const APO_REG_PROPERTIES props = properties(APO_FLAG_DEFAULT);
    TestApo apo(props);
    struct Case {
        const char* what;
        ComPtr<IAudioMediaType> opposite, requested;
        HRESULT expected;
        UINT32 channels;
        float rate;
    };
    // A null opposite means the other side has no format yet, so the request is judged alone. With
    // an opposite, its channels and rate win: a stereo request against a mono input comes back as
    // mono. A rate of 768000 is cut to the upper limit of 384000.
    const Case cases[] = {
        {"float stereo 48k", nullptr, floatFormat(2, 48000), S_OK, 2, 48000},
        {"float mono 10 Hz", nullptr, floatFormat(1, 10), S_OK, 1, 10},
        {"float 4096 ch 384k", nullptr, floatFormat(4096, 384000), S_OK, 4096, 384000},
        {"16-bit PCM becomes float", nullptr, pcmFormat(2, 48000, 16), S_FALSE, 2, 48000},
        {"too fast a rate is clamped", nullptr, floatFormat(2, 768000), S_FALSE, 2, 384000},
        {"output follows the input's channels", floatFormat(1, 48000), floatFormat(2, 48000), S_FALSE, 1, 48000},
        {"output follows the input's rate", floatFormat(2, 44100), floatFormat(2, 48000), S_FALSE, 2, 44100},
        {"matching opposite", floatFormat(2, 48000), floatFormat(2, 48000), S_OK, 2, 48000},
    };
    for (const auto& c : cases) {
        // Receives a reference that the caller owns, for a suggestion as well as for an accepted
        // format, hence the Release at the end of the loop.
        IAudioMediaType* supported = nullptr;
        EXPECT_EQ(apo.IsOutputFormatSupported(c.opposite.get(), c.requested.get(), &supported), c.expected) << c.what;
        ASSERT_NE(supported, nullptr) << c.what;
        if (c.expected == S_OK) {
            // Compares pointers, not contents: an accepted request must not be answered with an
            // equal copy.
            EXPECT_EQ(supported, c.requested.get()) << c.what;
        }
        const auto f = formatOf(supported);
        // Checked for accepted and suggested formats alike, so the 16-bit PCM request must come
        // back as 32-bit float with its channels and rate kept.
        EXPECT_EQ(f.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) << c.what;
        EXPECT_EQ(f.dwValidBitsPerSample, 32u) << c.what;
        EXPECT_EQ(f.dwSamplesPerFrame, c.channels) << c.what;
        EXPECT_EQ(f.fFramesPerSecond, c.rate) << c.what;
        supported->Release();
    }
}

TEST(BaseFormatCheck, RefusesNullArgumentsAndCompressedFormats) {
    const APO_REG_PROPERTIES props = properties(APO_FLAG_DEFAULT);
    TestApo apo(props);
    IAudioMediaType* supported = nullptr;
    const auto f = floatFormat(2, 48000);
    EXPECT_EQ(apo.IsInputFormatSupported(nullptr, nullptr, &supported), E_POINTER);
    EXPECT_EQ(apo.IsInputFormatSupported(nullptr, f.get(), nullptr), E_POINTER);
    // A compressed format has no fixed sample width, so bits per sample is 0. It is a valid media
    // type, which means the refusal below comes from the effect and not from creating the type.
    WAVEFORMATEX mp3{0x55, 2, 48000, 16000, 1, 0, 0};
    IAudioMediaType* compressed = nullptr;
    ASSERT_EQ(CreateAudioMediaType(&mp3, sizeof mp3, &compressed), S_OK);
    EXPECT_EQ(apo.IsInputFormatSupported(nullptr, compressed, &supported), APOERR_FORMAT_NOT_SUPPORTED);
    // Unlike the S_FALSE cases, a format of another kind gets no suggestion, so there is nothing
    // to release here.
    EXPECT_EQ(supported, nullptr);
    compressed->Release();
}

// Starts from a valid pair of connections, changes one thing per case and expects the error code
// that belongs to that fault.
TEST(BaseLock, ValidatesConnectionsAndReportsEachFault) {
    const APO_REG_PROPERTIES props = properties(APO_FLAG_DEFAULT);
    const auto stereo = floatFormat(2, 48000);
    const auto mono = floatFormat(1, 48000);
    const auto pcm = pcmFormat(2, 48000, 16);
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture. The counts and the two spare
        // formats are therefore handed in as arguments.
        void (*spoil)(test::Connections&, UINT32& inCount, UINT32& outCount, IAudioMediaType* mono, IAudioMediaType* pcm);
        HRESULT expected;
    };
    const Case cases[] = {
        {"valid", [](test::Connections&, UINT32&, UINT32&, IAudioMediaType*, IAudioMediaType*) {}, S_OK},
        {"no input", [](test::Connections&, UINT32& i, UINT32&, IAudioMediaType*, IAudioMediaType*) { i = 0; },
         APOERR_NUM_CONNECTIONS_INVALID},
        {"two outputs", [](test::Connections&, UINT32&, UINT32& o, IAudioMediaType*, IAudioMediaType*) { o = 2; },
         APOERR_NUM_CONNECTIONS_INVALID},
        {"bad signature", [](test::Connections& c, UINT32&, UINT32&, IAudioMediaType*, IAudioMediaType*) { c.in.u32Signature = 0; },
         E_INVALIDARG},
        {"no format", [](test::Connections& c, UINT32&, UINT32&, IAudioMediaType*, IAudioMediaType*) { c.out.pFormat = nullptr; },
         E_POINTER},
        {"16-bit output", [](test::Connections& c, UINT32&, UINT32&, IAudioMediaType*, IAudioMediaType* p) { c.out.pFormat = p; },
         APOERR_FORMAT_NOT_SUPPORTED},
        {"channel mismatch", [](test::Connections& c, UINT32&, UINT32&, IAudioMediaType* m, IAudioMediaType*) { c.out.pFormat = m; },
         APOERR_FORMAT_NOT_SUPPORTED},
        {"output smaller than input", [](test::Connections& c, UINT32&, UINT32&, IAudioMediaType*, IAudioMediaType*) {
             // The input still announces 480 frames, more than the 100 the output has room for.
             c.out.u32MaxFrameCount = 100; },
         APOERR_INVALID_OUTPUT_MAXFRAMECOUNT},
        {"overlapping buffers", [](test::Connections& c, UINT32&, UINT32&, IAudioMediaType*, IAudioMediaType*) {
             // 480 stereo float frames take 480 * 2 * 4 = 3840 bytes, so an output that starts 64
             // past the input lies inside the input's buffer.
             c.out.pBuffer = c.in.pBuffer + 64; },
         APOERR_BUFFERS_OVERLAP},
        {"same buffer without in-place support", [](test::Connections& c, UINT32&, UINT32&, IAudioMediaType*, IAudioMediaType*) {
             // Fully shared buffers are refused here because props lacks APO_FLAG_INPLACE.
             // SameBufferIsAcceptedWhenTheEffectWorksInPlace makes the same change with the flag
             // set and expects success.
             c.out.pBuffer = c.in.pBuffer; },
         APOERR_BUFFERS_OVERLAP},
    };
    for (const auto& c : cases) {
        // A new object per case, since the valid case leaves its object locked and a later lock on
        // it would answer APOERR_APO_LOCKED instead of the fault under test.
        TestApo apo(props);
        ASSERT_EQ(apo.Initialize(0, nullptr), S_OK);
        test::Connections conn(stereo.get(), stereo.get(), 480, 2);
        UINT32 inCount = 1, outCount = 1;
        c.spoil(conn, inCount, outCount, mono.get(), pcm.get());
        // Two entries, both naming the same output, so the "two outputs" case has a readable
        // second pointer whether or not the count is checked first.
        APO_CONNECTION_DESCRIPTOR* outs[2] = {conn.outputs[0], conn.outputs[0]};
        EXPECT_EQ(apo.LockForProcess(inCount, conn.inputs, outCount, outs), c.expected) << c.what;
        // The effect's own validation runs after the general checks: once for valid connections,
        // and not at all when one of them fails.
        EXPECT_EQ(apo.cacheCalls, c.expected == S_OK ? 1 : 0) << c.what;
    }
}

// Walks one object through its states: not initialized, initialized but unlocked, locked, and
// unlocked again. Calls that don't fit the current state must give their own error and leave the
// state as it was.
TEST(BaseLock, FollowsTheLockStatesAndCachesTheFormat) {
    const APO_REG_PROPERTIES props = properties(APO_FLAG_DEFAULT);
    const auto f = floatFormat(2, 44100);
    TestApo apo(props);
    test::Connections conn(f.get(), f.get(), 441, 2);
    UINT32 channels = 0;
    EXPECT_EQ(apo.GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
    EXPECT_EQ(apo.LockForProcess(1, conn.inputs, 1, conn.outputs), APOERR_NOT_INITIALIZED);
    ASSERT_EQ(apo.Initialize(0, nullptr), S_OK);
    EXPECT_EQ(apo.UnlockForProcess(), APOERR_ALREADY_UNLOCKED);

    apo.cacheResult = E_OUTOFMEMORY;  // the effect's own validation fails the lock
    EXPECT_EQ(apo.LockForProcess(1, conn.inputs, 1, conn.outputs), E_OUTOFMEMORY);
    apo.cacheResult = S_OK;
    // Succeeds because the failed attempt above left the object unlocked. Had it stayed half
    // locked, this call would return APOERR_APO_LOCKED.
    ASSERT_EQ(apo.LockForProcess(1, conn.inputs, 1, conn.outputs), S_OK);
    EXPECT_EQ(apo.LockForProcess(1, conn.inputs, 1, conn.outputs), APOERR_APO_LOCKED);
    // The same call failed before initialization. Now it reports the channels of the format taken
    // over by the lock.
    EXPECT_EQ(apo.GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(apo.UnlockForProcess(), S_OK);
    EXPECT_EQ(apo.UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
}

TEST(BaseLock, SameBufferIsAcceptedWhenTheEffectWorksInPlace) {
    const APO_REG_PROPERTIES props = properties(APO_FLAG_DEFAULT | APO_FLAG_INPLACE);
    const auto f = floatFormat(2, 48000);
    TestApo apo(props);
    ASSERT_EQ(apo.Initialize(0, nullptr), S_OK);
    test::Connections conn(f.get(), f.get(), 480, 2);
    // Input and output now name one buffer. Everything else stays valid, so the flag alone decides
    // the result.
    conn.out.pBuffer = conn.in.pBuffer;
    EXPECT_EQ(apo.LockForProcess(1, conn.inputs, 1, conn.outputs), S_OK);
}

TEST(BaseRegistrationProperties, CopiesIntoTaskMemory) {
    APO_REG_PROPERTIES props = properties(APO_FLAG_DEFAULT);
    // Two marked fields, one number and one character of the name, show that the contents were
    // copied and not just a block of the right size allocated.
    props.u32MaxInstances = 7;
    props.szFriendlyName[0] = u'K';
    TestApo apo(props);
    EXPECT_EQ(apo.GetRegistrationProperties(nullptr), E_POINTER);
    APO_REG_PROPERTIES* copy = nullptr;
    ASSERT_EQ(apo.GetRegistrationProperties(&copy), S_OK);
    // The caller frees the result with CoTaskMemFree, so handing out the effect's own properties
    // would make it free memory that did not come from that allocator.
    ASSERT_NE(copy, &props);
    EXPECT_EQ(copy->u32MaxInstances, 7u);
    EXPECT_EQ(copy->szFriendlyName[0], u'K');
    CoTaskMemFree(copy);
}

TEST(Registrar, RegistersAndRemovesAClassWithoutTouchingSharedKeys) {
    test::TempDir dir;
    com::RegistryFile registry(dir.path() / "hkcr.json");
    // A neighbour under the shared CLSID key. It has to outlive both registering and removing the
    // class.
    registry.setValue("CLSID\\{11111111-2222-3333-4444-555555555555}", "", "someone else's class");
    // NoRemove marks a shared key that unregistering leaves in place. ForceRemove marks a key that
    // is deleted with its subkeys before it is written anew. A value directly after a key name is
    // the key's default value, while val introduces a named one.
    const std::string script = R"(HKCR
{
	NoRemove CLSID
	{
		ForceRemove {77802b45-a5a0-455a-8204-3dba30eee7b4} = s 'KavoAPOSFX Class'
		{
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Both'
			}
		}
	}
})";
    // The map holds the name without its percent signs: %MODULE% in the script becomes the path
    // given here.
    const std::map<std::string, std::string> replacements{{"MODULE", "/opt/kavo/KavoAPO.so"}};
    // Put under the class key before registering, in upper case where the script uses lower case.
    // It disappears only if ForceRemove finds the key regardless of case.
    registry.setValue("CLSID\\{77802B45-A5A0-455A-8204-3DBA30EEE7B4}\\Stale", "", "left from an older version");

    std::string error;
    ASSERT_TRUE(com::applyRegistrationScript(registry, script, replacements, true, &error)) << error;
    ASSERT_TRUE(registry.save());
    // A second object reads the file back, so the checks below cover saving and loading as well as
    // the script itself.
    com::RegistryFile reread(dir.path() / "hkcr.json");
    ASSERT_TRUE(reread.load());
    // Key names compare without regard to case, as in the registry.
    EXPECT_EQ(reread.value("CLSID\\{77802B45-A5A0-455A-8204-3DBA30EEE7B4}"), "KavoAPOSFX Class");
    EXPECT_EQ(reread.value("clsid\\{77802b45-a5a0-455a-8204-3dba30eee7b4}\\InprocServer32"), "/opt/kavo/KavoAPO.so");
    EXPECT_EQ(reread.value("CLSID\\{77802B45-A5A0-455A-8204-3DBA30EEE7B4}\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_FALSE(reread.keyExists("CLSID\\{77802B45-A5A0-455A-8204-3DBA30EEE7B4}\\Stale"));  // ForceRemove

    // The same script with false for the fourth argument removes what it added. This run works on
    // the loaded copy in memory, which is not saved again.
    ASSERT_TRUE(com::applyRegistrationScript(reread, script, replacements, false, &error)) << error;
    EXPECT_FALSE(reread.keyExists("CLSID\\{77802B45-A5A0-455A-8204-3DBA30EEE7B4}"));
    EXPECT_TRUE(reread.keyExists("CLSID"));  // NoRemove
    EXPECT_EQ(reread.value("CLSID\\{11111111-2222-3333-4444-555555555555}"), "someone else's class");
}

TEST(Registrar, RefusesMalformedScripts) {
    test::TempDir dir;
    com::RegistryFile registry(dir.path() / "hkcr.json");
    // One fault per script: a root other than HKCR, an unknown value type, a brace left open at
    // the end, and a quote that is never closed.
    for (const char* script : {"HKLM { Software }", "HKCR { CLSID = x 'a' }", "HKCR { CLSID { ", "HKCR { 'open }"}) {
        std::string error;
        EXPECT_FALSE(com::applyRegistrationScript(registry, script, {}, true, &error)) << script;
        EXPECT_FALSE(error.empty()) << script;
    }
}

TEST(EventHandles, DuplicatesNameOneEventAndAutoResetWakesOnce) {
    // The first FALSE asks for auto reset, the second for an event that starts unsignalled.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, EVENT_MODIFY_STATE, FALSE, 0));
    ASSERT_TRUE(CloseHandle(event));  // the duplicate keeps the event alive
    std::thread setter([copy] { SetEvent(copy); });
    // The wait may begin before or after SetEvent, because an auto-reset event stays signalled
    // until one wait consumes it. The 5000 ms limit keeps a lost signal from hanging the test.
    EXPECT_EQ(WaitForSingleObject(copy, 5000), WAIT_OBJECT_0);
    setter.join();
    // A timeout of 0 just polls. The first wait already used up the signal, so this one finds
    // none.
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_TIMEOUT);  // auto reset
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_FALSE(SetEvent(nullptr));
}

TEST(ComRuntime, CreatesRegisteredClassesAndRefusesUnknownOnes) {
    test::TempRoots roots;  // an empty registry stand-in
    // The test holds the first reference itself and gives it up in the last line. The object must
    // outlive the registration, which is why it is created outside the inner block.
    auto* enumerator = new com::DeviceEnumerator;
    {
        // The class can be created while this object lives. At the end of the block its destructor
        // withdraws the class, after created has let go of its reference.
        com::EnumeratorRegistration registration(enumerator);
        ComPtr<IMMDeviceEnumerator> created;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   created.putVoid()),
                  S_OK);
        // Creation hands out the registered object itself, not a new instance.
        EXPECT_EQ(created.get(), static_cast<IMMDeviceEnumerator*>(enumerator));
    }
    ComPtr<IMMDeviceEnumerator> none;
    // The same call as before now finds neither a registration nor an entry in the empty registry,
    // and the output pointer stays null.
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, none.putVoid()),
              REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(none);
    enumerator->Release();
}
