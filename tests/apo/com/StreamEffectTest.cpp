// The stream effect's life outside the block loop: Initialize with both record sizes and
// its refusals, the route taken from the property stores, the effects list following the
// endpoint's enable property, format negotiation, the lock, blocks, and teardown.

#include "ApoTestSupport.h"
#include "EndpointFixture.h"

#include "apo/com/CKavoAPOSFX.h"
#include "apo/com/KavoApoModule.h"
#include "apo/platform/Handles.h"
#include "apo/rtlog/ApoLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace kavo;
using com::ComPtr;
using test::initialize;

namespace {

constexpr HRESULT kDeviceGone = hresultOf(0x88890004u);  // any device failure code

// Holds one uninitialised effect and the fake endpoint it runs against, so that a test picks its
// own record and mode before calling Initialize. The helpers change the endpoint and read the
// effect back mostly through its COM interfaces; route() and processingMode() need the concrete
// class.
class StreamEffect : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so the tests use apo without a null
        // check.
        ASSERT_EQ(apo::CKavoAPOSFX::CreateInstance(IID_IAudioProcessingObject, apo.putVoid()), S_OK);
    }
    // The downcast holds because SetUp creates exactly this class.
    apo::CKavoAPOSFX* effect() const { return static_cast<apo::CKavoAPOSFX*>(apo.get()); }
    template <class I>
    ComPtr<I> as(const IID& iid) const {
        ComPtr<I> p;
        // EXPECT, since the ASSERT macros return void and do not compile in a function with a
        // result.
        EXPECT_EQ(apo->QueryInterface(iid, p.putVoid()), S_OK);
        return p;
    }
    // Passing an event also registers it for change signals, so some tests call this for that
    // effect and drop the result. The array comes from the COM allocator and belongs to the
    // caller: it is copied first, then freed. An empty list works too, as a null pointer with
    // count 0 gives an empty range.
    std::vector<GUID> effects(HANDLE event = nullptr) const {
        auto list = as<IAudioSystemEffects2>(IID_IAudioSystemEffects2);
        GUID* ids = nullptr;
        // Starts at a wrong value, so a count of 0 must have been written by the call.
        UINT count = 99;
        EXPECT_EQ(list->GetEffectsList(&ids, &count, event), S_OK);
        std::vector<GUID> out(ids, ids + count);
        CoTaskMemFree(ids);
        return out;
    }
    // Judged from outside: the channel count is answered with S_OK once Initialize has succeeded,
    // and the number itself is ignored.
    bool initialised() const {
        UINT32 channels = 0;
        return apo->GetInputChannelCount(&channels) == S_OK;
    }
    // The store is written before the notification goes out, so a listener that reads the property
    // inside the callback finds the new value.
    void setProperty(const PROPERTYKEY& key, std::uint32_t value) {
        endpoint.fx->setUInt32(key, value);
        endpoint.enumerator->notifyPropertyValueChanged(test::EndpointFixture::kDeviceIdText, key);
    }

    // Declared before apo and so destroyed after it: the effect is released while the enumerator
    // it registered with still exists.
    test::EndpointFixture endpoint;
    ComPtr<IAudioProcessingObject> apo;
};

}  // namespace

// One effect goes through all the refusals in turn. The state is checked once at the end, so a
// single refusal that left something behind would show there.
TEST_F(StreamEffect, InitializeRefusesBadRecordsAndStaysUninitialised) {
    EXPECT_EQ(apo->Initialize(sizeof(APOInitSystemEffects2), nullptr), E_INVALIDARG);
    // 55 and 57, 87 and 89 lie one byte either side of the two accepted sizes, 56 and 88. The
    // record itself is a good one, so the size alone causes the refusal.
    for (UINT32 size : {0u, 20u, 55u, 57u, 87u, 89u}) {
        auto r = endpoint.init88();
        EXPECT_EQ(apo->Initialize(size, reinterpret_cast<BYTE*>(&r)), E_INVALIDARG) << size;
    }
    // spoil damages a single field of a good record, which ties the expected error to that field.
    // The lambdas capture nothing and therefore convert to plain function pointers.
    struct Case {
        const char* what;
        void (*spoil)(APOInitSystemEffects2&);
        HRESULT expected;
    };
    // CLSID_KavoAPOSFX is a well-formed GUID but no processing mode. The indices are out of range
    // for the fixture: device index 1 is already past its collection.
    const Case cases[] = {
        {"no device collection", [](APOInitSystemEffects2& r) { r.pDeviceCollection = nullptr; }, E_INVALIDARG},
        {"unknown mode", [](APOInitSystemEffects2& r) { r.AudioProcessingMode = CLSID_KavoAPOSFX; }, E_INVALIDARG},
        {"device index outside the collection", [](APOInitSystemEffects2& r) { r.nSoftwareIoDeviceInCollection = 1; },
         E_INVALIDARG},
        {"connector index outside the topology", [](APOInitSystemEffects2& r) { r.nSoftwareIoConnectorIndex = 3; },
         E_INVALIDARG},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, so damage does not add up.
        auto r = endpoint.init88();
        c.spoil(r);
        EXPECT_EQ(initialize(apo.get(), r), c.expected) << c.what;
    }
    // A failure from the device itself is handed back unchanged, not turned into E_INVALIDARG.
    endpoint.device->failActivate(kDeviceGone);
    EXPECT_EQ(initialize(apo.get(), endpoint.init88()), kDeviceGone);
    EXPECT_FALSE(initialised());
    // A refused Initialize must not stay registered for notifications, or the enumerator would go
    // on calling an effect that never started.
    EXPECT_EQ(endpoint.enumerator->clientCount(), 0u);
    EXPECT_EQ(effects().size(), 0u);
}

// Shows the order of the checks. This record would otherwise resolve to an endpoint GUID, so an
// empty endpointId means that the mode was refused first.
TEST_F(StreamEffect, UnknownModeIsRefusedBeforeTheRouteIsResolved) {
    auto r = endpoint.init88();
    r.AudioProcessingMode = CLSID_KavoAPOSFX;
    ASSERT_EQ(initialize(apo.get(), r), E_INVALIDARG);
    EXPECT_EQ(effect()->route().endpointId, "");
}

TEST_F(StreamEffect, InitializeFailsWithoutADeviceEnumerator) {
    // Takes the fake enumerator's registration away, so creating one fails with
    // REGDB_E_CLASSNOTREG and Initialize passes that on. Even the short record needs the
    // enumerator, because the effect registers with it for property changes.
    endpoint.registration.reset();
    EXPECT_EQ(initialize(apo.get(), endpoint.init56()), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(initialised());
}

// The short record has no device collection to find the endpoint in. The device key is still set,
// while the endpoint id and parameter path stay empty, and that counts as success.
TEST_F(StreamEffect, ShortRecordTakesTheDefaultModeAndResolvesNoRoute) {
    ASSERT_EQ(initialize(apo.get(), endpoint.init56()), S_OK);
    EXPECT_TRUE(initialised());
    EXPECT_EQ(effect()->processingMode(), AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
    const auto route = effect()->route();
    EXPECT_EQ(route.deviceKey, "TalumaM1");
    EXPECT_EQ(route.endpointId, "");
    EXPECT_EQ(route.paramsPath, std::filesystem::path());
    EXPECT_EQ(endpoint.enumerator->clientCount(), 1u);
}

TEST_F(StreamEffect, RouteComesFromThePropertyStoresWithFallbacks) {
    // The GUID is expected in upper case when it comes from the effect's store and in lower case
    // when it is cut from the device id, so the text shows which source was used.
    const std::string guidUpper = "{0F3A5C1E-8B2D-4E6F-9A1B-2C3D4E5F6A7B}";
    const std::string container = "{AB12CD34-EF56-7890-AB12-CD34EF567890}";
    // The flags say which store holds which value; the two strings are the route expected from
    // that state.
    struct Case {
        const char* what;
        bool fxHasGuid, deviceHasContainer, fxHasContainer;
        std::string endpointId, deviceId;
    };
    // In the second row the effect's store has no GUID, so the last braced part of the device id
    // {0.0.1.00000000}.{0f3a5c1e-...} becomes the endpoint id. In the last row neither store has a
    // container, and the whole device id takes its place.
    const Case cases[] = {
        {"both stores", true, true, false, guidUpper, container},
        {"endpoint GUID from the device id, as written", false, true, false,
         "{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7b}", container},
        {"container from the effect's store", true, false, true, guidUpper, "{11111111-2222-3333-4444-555555555555}"},
        {"no container: the device id stands in", true, false, false, guidUpper,
         "{0.0.1.00000000}.{0f3a5c1e-8b2d-4e6f-9a1b-2c3d4e5f6a7b}"},
    };
    for (const auto& c : cases) {
        // Each of the three values is either set or removed on every pass, so a row does not
        // inherit the stores of the row before.
        if (!c.fxHasGuid) endpoint.fx->remove(PKEY_AudioEndpoint_GUID);
        else endpoint.fx->setString(PKEY_AudioEndpoint_GUID, test::EndpointFixture::kEndpointGuid);
        if (!c.deviceHasContainer) endpoint.deviceStore->remove(PKEY_Device_ContainerId);
        else endpoint.deviceStore->setString(PKEY_Device_ContainerId, test::EndpointFixture::kContainer);
        if (c.fxHasContainer) endpoint.fx->setString(PKEY_Device_ContainerId, u"{11111111-2222-3333-4444-555555555555}");
        else endpoint.fx->remove(PKEY_Device_ContainerId);

        ASSERT_EQ(initialize(apo.get(), endpoint.init88()), S_OK) << c.what;  // each call resolves again
        const auto route = effect()->route();
        EXPECT_EQ(route.endpointId, c.endpointId) << c.what;
        EXPECT_EQ(route.deviceId, c.deviceId) << c.what;
    }
    EXPECT_EQ(endpoint.enumerator->clientCount(), 1u);  // registered once however often initialised
}

// The path is built from the device key and the container id, the same two values the route
// carries.
TEST_F(StreamEffect, RouteFindsTheParameterFileOfTheContainer) {
    const auto file = endpoint.roots.roaming() / "KavoStudio" / "TalumaM1" / "{AB12CD34-EF56-7890-AB12-CD34EF567890}" /
                      "apo_params.json";
    // ofstream does not create directories. The unnamed stream on the next line closes at the end
    // of its statement, so the file is complete before Initialize looks for it.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"APO": {"enable": 1}})";
    ASSERT_EQ(initialize(apo.get(), endpoint.init88(AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS)), S_OK);
    EXPECT_EQ(effect()->route().paramsPath, file);
    EXPECT_EQ(effect()->processingMode(), AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS);
}

// Unlike a failing Activate, a failing GetId does not stop Initialize: the effect runs with an
// empty route.
TEST_F(StreamEffect, AnUnreadableDeviceIdLeavesTheRouteUnresolved) {
    endpoint.device->failGetId(kDeviceGone);
    ASSERT_EQ(initialize(apo.get(), endpoint.init88()), S_OK);
    EXPECT_EQ(effect()->route().endpointId, "");
    EXPECT_TRUE(initialised());
}

TEST_F(StreamEffect, EffectsListFollowsTheEnableProperty) {
    // Nothing is registered yet, so this notification reaches no effect and just the stored 0
    // remains.
    setProperty(PKEY_KavoApoEnable_Sfx, 0);
    ASSERT_EQ(initialize(apo.get(), endpoint.init88()), S_OK);
    // Active after Initialize whatever the property says, until the property changes.
    ASSERT_EQ(effects().size(), 1u);
    EXPECT_EQ(effects()[0], KavoApoEffectId);

    // Manual reset: a wait does not clear the signal, so it stands until ResetEvent.
    HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    effects(changed);
    setProperty(PKEY_KavoApoEnable_Sfx, 0);  // a real change: 1 -> 0
    // A wait of 0 ms reads the state at once, so the signal must be set before setProperty
    // returns.
    EXPECT_EQ(WaitForSingleObject(changed, 0), WAIT_OBJECT_0);
    EXPECT_EQ(effects().size(), 0u);

    // Without this the earlier signal would still stand and the timeout check below would fail.
    ResetEvent(changed);
    effects(changed);
    setProperty(PKEY_KavoApoEnable_Sfx, 0);  // no change, no signal
    endpoint.enumerator->notifyPropertyValueChanged(u"x", PKEY_AudioEndpoint_GUID);  // not a key it follows
    EXPECT_EQ(WaitForSingleObject(changed, 0), WAIT_TIMEOUT);

    setProperty(PKEY_KavoApoEnable_Sfx, 1);
    EXPECT_EQ(WaitForSingleObject(changed, 0), WAIT_OBJECT_0);
    EXPECT_EQ(effects().size(), 1u);
    // The enable property stays at 1 throughout; this one overrides it, and clearing it brings the
    // effect back without touching enable.
    setProperty(PKEY_AudioEndpoint_Disable_SysFx, 1);  // system effects switched off
    EXPECT_EQ(effects().size(), 0u);
    setProperty(PKEY_AudioEndpoint_Disable_SysFx, 0);
    EXPECT_EQ(effects().size(), 1u);
    endpoint.fx->failKey(PKEY_AudioEndpoint_Disable_SysFx, E_FAIL);  // unreadable: disallowed
    // failKey by itself tells the effect nothing; the notification makes it read again. The list
    // changes although the device id is "x", so the quiet result further up came from the key and
    // not from that id.
    endpoint.enumerator->notifyPropertyValueChanged(u"x", PKEY_AudioEndpoint_Disable_SysFx);
    EXPECT_EQ(effects().size(), 0u);
    CloseHandle(changed);

    GUID* ids = nullptr;
    UINT count = 0;
    auto list = as<IAudioSystemEffects2>(IID_IAudioSystemEffects2);
    EXPECT_EQ(list->GetEffectsList(nullptr, &count, nullptr), E_POINTER);
    EXPECT_EQ(list->GetEffectsList(&ids, nullptr, nullptr), E_POINTER);
}

// Raw mode wins over the enable property: setting it to 1 afterwards still lists nothing.
TEST_F(StreamEffect, RawModeListsNoEffect) {
    ASSERT_EQ(initialize(apo.get(), endpoint.init88(AUDIO_SIGNALPROCESSINGMODE_RAW)), S_OK);
    EXPECT_EQ(effects().size(), 0u);
    setProperty(PKEY_KavoApoEnable_Sfx, 1);
    EXPECT_EQ(effects().size(), 0u);
}

TEST_F(StreamEffect, NegotiatesFloatFormatsAndReportsNoLatency) {
    ASSERT_EQ(initialize(apo.get(), endpoint.init88()), S_OK);
    const auto stereo = test::floatFormat(2, 48000);
    IAudioMediaType* supported = nullptr;
    // A format comes back even when the answer is S_OK, and the caller owns that reference, hence
    // the Release after both calls.
    EXPECT_EQ(apo->IsInputFormatSupported(nullptr, stereo.get(), &supported), S_OK);
    supported->Release();
    const auto pcm48 = test::pcmFormat(2, 48000, 16);
    // S_FALSE means refused with a suggestion: for 16-bit PCM the effect proposes float.
    EXPECT_EQ(apo->IsOutputFormatSupported(stereo.get(), pcm48.get(), &supported), S_FALSE);
    EXPECT_EQ(test::formatOf(supported).guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    supported->Release();
    HNSTIME latency = -1;
    EXPECT_EQ(apo->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);
    EXPECT_EQ(apo->GetLatency(nullptr), E_POINTER);
}

TEST_F(StreamEffect, LocksProcessesBlocksAndUnlocks) {
    ASSERT_EQ(initialize(apo.get(), endpoint.init88()), S_OK);
    const auto format = test::floatFormat(2, 48000);
    test::Connections conn(format.get(), format.get(), 480, 2);
    auto config = as<IAudioProcessingObjectConfiguration>(IID_IAudioProcessingObjectConfiguration);
    auto rt = as<IAudioProcessingObjectRT>(IID_IAudioProcessingObjectRT);
    ASSERT_EQ(config->LockForProcess(1, conn.inputs, 1, conn.outputs), S_OK);
    // The refused second lock leaves the first in force, and the blocks below run under it.
    EXPECT_EQ(config->LockForProcess(1, conn.inputs, 1, conn.outputs), APOERR_APO_LOCKED);

    // A repeating ramp from -0.05 to 0.049. Sample 480 is about 0.03 (480 % 100 = 80, 0.08 -
    // 0.05), which the check after the silent block relies on.
    for (std::size_t i = 0; i < conn.inBuffer.size(); ++i) conn.inBuffer[i] = 0.001f * float(i % 100) - 0.05f;
    APO_CONNECTION_PROPERTY in{conn.in.pBuffer, 480, BUFFER_VALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    // Starts invalid with no frames, so the valid flag and the 480 must come from APOProcess.
    APO_CONNECTION_PROPERTY out{conn.out.pBuffer, 0, BUFFER_INVALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* ins[1] = {&in};
    APO_CONNECTION_PROPERTY* outs[1] = {&out};
    rt->APOProcess(1, ins, 1, outs);
    EXPECT_EQ(out.u32BufferFlags, BUFFER_VALID);
    EXPECT_EQ(out.u32ValidFrameCount, 480u);
    EXPECT_EQ(conn.outBuffer, conn.inBuffer);  // the chain is empty: the block passes unchanged

    // The input buffer still holds the ramp, so zeros in the output show that the silent flag
    // decides and the samples are not copied.
    in.u32BufferFlags = BUFFER_SILENT;
    in.u32ValidFrameCount = 240;
    rt->APOProcess(1, ins, 1, outs);
    EXPECT_EQ(out.u32BufferFlags, BUFFER_SILENT);
    EXPECT_EQ(out.u32ValidFrameCount, 240u);
    // 240 frames of 2 channels are 480 samples.
    EXPECT_EQ(std::count(conn.outBuffer.begin(), conn.outBuffer.begin() + 480, 0.0f), 480);
    EXPECT_NE(conn.outBuffer[480], 0.0f);  // only the block's frames are written

    in.u32BufferFlags = BUFFER_INVALID;
    out.u32ValidFrameCount = 7;
    rt->APOProcess(1, ins, 1, outs);
    EXPECT_EQ(out.u32ValidFrameCount, 7u);  // an invalid input leaves the output untouched

    EXPECT_EQ(config->UnlockForProcess(), S_OK);
    EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    const auto mono = test::floatFormat(1, 48000);
    // Mono out against stereo in: the lock refuses connections whose channel counts differ.
    conn.out.pFormat = mono.get();
    EXPECT_EQ(config->LockForProcess(1, conn.inputs, 1, conn.outputs), APOERR_FORMAT_NOT_SUPPORTED);
}

TEST_F(StreamEffect, ReleaseUnregistersNotificationsAndTheModuleLock) {
    // Taken after SetUp, so the count already includes this effect and must end one lower.
    const long before = apo::CKavoAPODllModule::instance().lockCount();
    ASSERT_EQ(initialize(apo.get(), endpoint.init88()), S_OK);
    HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    effects(changed);
    EXPECT_EQ(endpoint.enumerator->clientCount(), 1u);
    // Drops the last reference; the interface pointers taken by effects() are already released.
    apo.reset();
    EXPECT_EQ(endpoint.enumerator->clientCount(), 0u);
    EXPECT_EQ(apo::CKavoAPODllModule::instance().lockCount(), before - 1);
    // The effect closed its copy of the event; ours still works.
    EXPECT_TRUE(SetEvent(changed));
    CloseHandle(changed);
}

namespace {

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(StreamEffect, RouteLinesOfTheFirstEffectAreLoggedAndOnceOnlyLinesAppearOnce) {
    // Once-per-process lines need a fresh process: the case runs in a re-executed child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Everything of the case ends before exit: std::exit skips local destructors, and an
            // effect left alive keeps its threads running through the static destructors.
            const bool passed = [] {
                // Has its own folders, so the log read below holds this case's lines. It is
                // declared before the effect and therefore outlives it.
                test::EndpointFixture fresh;
                apoLogger().start(false);  // no writer thread: the case drains the ring itself
                ComPtr<IAudioProcessingObject> effect;
                apo::CKavoAPOSFX::CreateInstance(IID_IAudioProcessingObject, effect.putVoid());
                bool ok = initialize(effect.get(), fresh.init88()) == S_OK;
                // Without the container the second Initialize must fall back to the device id,
                // which gives the log one line of each kind.
                fresh.deviceStore->remove(PKEY_Device_ContainerId);
                ok &= initialize(effect.get(), fresh.init88()) == S_OK;
                // The file is opened before the drain, so that the waiting lines have somewhere to
                // go.
                apoLogOpenFile();
                apoLogger().drain();
                std::string text;
                for (const auto& f : std::filesystem::directory_iterator(fresh.roots.programData() / "Kavo" / "log")) {
                    std::stringstream s;
                    s << std::ifstream(f.path()).rdbuf();
                    text += s.str();
                }
                // Two Initialize calls ran: the init line appears once, the refresh line twice,
                // and the container is resolved in the first and replaced by the device id in the
                // second.
                ok &= countOf(text, "init route context deviceKey=TalumaM1 endpointId={0F3A5C1E-8B2D-4E6F-9A1B-2C3D4E5F6A7B}") == 1;
                ok &= countOf(text, "resolved containerId from IMMDevice property store={AB12CD34") == 1;
                ok &= countOf(text, "resolved apo params path=") == 1;
                ok &= countOf(text, "refresh route context deviceKey=TalumaM1") == 2;
                ok &= countOf(text, "containerId resolve failed; using deviceId token={0.0.1.00000000}.") == 1;
                ok &= countOf(text, "[D][SFX]") == 1 && countOf(text, "Initialize") == 1;
                // The parent gets just an exit code from the child, so the log text goes to stderr
                // to explain a failure.
                if (!ok) std::fputs(text.c_str(), stderr);
                return ok;
            }();
            std::exit(passed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
