/*
 * Compares GUIDs and property keys, converts GUIDs to and from text, and defines the identifier
 * constants that the platform headers declare. Text read at run time goes through parseGuid, which
 * reports bad input by returning false, and guidToString writes the braced form that parseGuid
 * accepts back. The constants go through guid() instead and are constinit, so they are ready
 * before any dynamic initializer runs, and static objects elsewhere may use them in any order.
 */
#include "apo/platform/AudioApo.h"

#include <cctype>
#include <cstdio>

// Data4 is an array, which has no value comparison of its own, so its eight bytes are compared one
// at a time.
bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

namespace kavo::com {

// Accepts 36 characters, or 38 when both braces are present, with hex digits in either case. The
// fields of out are written only after the whole text has passed, so a failed parse leaves it
// unchanged.
bool parseGuid(const std::string& text, GUID& out) {
    std::string hex = text;
    if (hex.size() == 38 && hex.front() == '{' && hex.back() == '}') hex = hex.substr(1, 36);
    if (hex.size() != 36) return false;
    unsigned char bytes[16];
    int n = 0;
    // Hyphens advance by one and digits by two. The groups have 8, 4, 4, 4 and 12 digits, all
    // even, so a pair never straddles a hyphen, i + 1 stays within the 36 characters, and exactly
    // 16 bytes are filled.
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (hex[i] != '-') return false;
            ++i;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        // Both characters are known to be hex digits here, so stoi cannot throw.
        bytes[n++] = static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    // The text has the most significant byte first: "3D8CC576" gives bytes 3D, 8C, C5, 76 and
    // Data1 = 0x3D8CC576. Shifting keeps the result independent of the host's byte order.
    out.Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    out.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    out.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
    return true;
}

std::string guidToString(const GUID& g) {
    // 32 digits, 4 hyphens and 2 braces make 38 characters, plus the terminator.
    char buf[39];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace kavo::com

using kavo::com::guid;

// The platform's interface ids are its own values; these are ours, fixed once.
constinit const IID IID_IUnknown = guid("4A53ADB1-5AB9-4D0F-A31B-2B15FB47F64F");
constinit const IID IID_IClassFactory = guid("BE03EA32-BD1B-4192-96E7-9649B3F4595D");
constinit const IID IID_IPropertyStore = guid("A32B9747-BCC0-499F-B201-32BF13134EE7");
constinit const IID IID_IMMDevice = guid("504A35A8-344A-4CD8-BB97-5098ADD23CD0");
constinit const IID IID_IMMDeviceCollection = guid("18D3B260-96B3-4076-82E9-A4720DCD5966");
constinit const IID IID_IMMNotificationClient = guid("F192F136-E128-4DD5-BB92-DA8F9EC7BF2E");
constinit const IID IID_IMMDeviceEnumerator = guid("9297C526-98D8-4275-B863-BBDD8BE3E229");
constinit const CLSID CLSID_MMDeviceEnumerator = guid("19E059BE-E9C0-4789-A9AE-6D48C40F8BD8");
constinit const IID IID_IDeviceTopology = guid("74F89117-EAE4-4225-8C87-ADCCBE1F33F8");
constinit const IID IID_IConnector = guid("C9AA74C7-271A-453A-8B1D-401EF5CD6E1D");
constinit const IID IID_IAudioMediaType = guid("0C16F070-7202-4B52-AC6A-000402E747D2");
constinit const IID IID_IAudioProcessingObject = guid("3D8CC576-CD0D-42E4-B75F-F9F761B676D9");
constinit const IID IID_IAudioProcessingObjectRT = guid("02B32E41-9E3D-4061-A853-740F589B0A32");
constinit const IID IID_IAudioProcessingObjectConfiguration = guid("44A2ABE5-5199-4E6A-B682-D4384BD53C89");
constinit const IID IID_IAudioSystemEffects = guid("380E00EF-0E1F-473A-A6CB-D1CDC86A8A42");
constinit const IID IID_IAudioSystemEffects2 = guid("ABD98F80-D85B-4978-8C16-4D421733AC7C");

// This key and the next share one fmtid and differ only in pid, so a lookup that ignored pid would
// mix them up.
constinit const PROPERTYKEY PKEY_AudioEndpoint_Disable_SysFx = {guid("1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E"), 5};
constinit const PROPERTYKEY PKEY_AudioEndpoint_GUID = {guid("1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E"), 4};
constinit const PROPERTYKEY PKEY_Device_ContainerId = {guid("8C7ED206-3F8A-4827-B3AB-AE9E1FAEFC6C"), 2};

// The two subtypes differ only in Data1, 1 against 3, so a comparison has to include that field.
constinit const GUID KSDATAFORMAT_SUBTYPE_PCM = guid("00000001-0000-0010-8000-00AA00389B71");
constinit const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = guid("00000003-0000-0010-8000-00AA00389B71");

constinit const GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = guid("C18E2F7E-933D-4965-B7D1-1EEF228D2AF3");
constinit const GUID AUDIO_SIGNALPROCESSINGMODE_RAW = guid("9E90EA20-B493-4FD1-A1A8-7E1361A956CF");
constinit const GUID AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS = guid("98951333-B9CD-48B1-A0A3-FF40682D73F7");
constinit const GUID AUDIO_SIGNALPROCESSINGMODE_SPEECH = guid("FC1CFC9B-B9D6-4CFA-B5E0-4BB2166878B2");
constinit const GUID AUDIO_SIGNALPROCESSINGMODE_MEDIA = guid("4780004E-7133-41D8-8C74-660DADD2C0EE");
constinit const GUID AUDIO_SIGNALPROCESSINGMODE_MOVIE = guid("B26FEB0D-EC94-477C-9494-D1AB8E753F6E");
constinit const GUID AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION = guid("9CF2A70B-F377-403B-BD6B-360863E0355C");
