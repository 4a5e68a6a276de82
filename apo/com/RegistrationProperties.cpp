/*
 * Builds, during static initialisation, the constant property records of the two effect classes,
 * which differ just in class id, name and interface id.
 */
#include "apo/com/RegistrationProperties.h"

#include "apo/contract/KavoApoIds.h"

namespace kavo::apo {

namespace {

constexpr const char16_t* kCopyright = u"Copyright (c) Kavo. Voice processing for the Taluma M1.";

APO_REG_PROPERTIES makeProperties(const CLSID& clsid, const char16_t* name, const IID& iid) {
    APO_REG_PROPERTIES p{};
    p.clsid = clsid;
    p.Flags = APO_FLAG_DEFAULT;
    for (int i = 0; name[i] && i < 255; ++i) p.szFriendlyName[i] = name[i];
    for (int i = 0; kCopyright[i] && i < 255; ++i) p.szCopyrightInfo[i] = kCopyright[i];
    p.u32MajorVersion = 1;
    p.u32MinorVersion = 0;
    p.u32MinInputConnections = 1;
    p.u32MaxInputConnections = 1;
    p.u32MinOutputConnections = 1;
    p.u32MaxOutputConnections = 1;
    p.u32MaxInstances = 0xFFFFFFFFu;
    p.u32NumAPOInterfaces = 1;
    p.iidAPOInterfaceList[0] = iid;
    return p;
}

}  // namespace

const APO_REG_PROPERTIES KavoApoMfxRegProperties = makeProperties(CLSID_KavoAPOMFX, u"CKavoAPOMFX", IID_IKavoAPOMFX);
const APO_REG_PROPERTIES KavoApoSfxRegProperties = makeProperties(CLSID_KavoAPOSFX, u"CKavoAPOSFX", IID_IKavoAPOSFX);

}  // namespace kavo::apo
