/*
 * Defines the effects' ids as constants that constinit makes the compiler build from their text,
 * so they are ready before any dynamic initialiser runs, and a text it cannot evaluate at compile
 * time fails the build.
 */
#include "apo/contract/KavoApoIds.h"

using kavo::com::guid;

constinit const CLSID CLSID_KavoAPOMFX = guid("B6C7032B-1F17-4CC6-BCDB-FD96DEABC8A9");
constinit const CLSID CLSID_KavoAPOSFX = guid("77802B45-A5A0-455A-8204-3DBA30EEE7B4");
constinit const IID IID_IKavoAPOMFX = guid("4C0531B4-F2CA-4EAE-80CD-020266923BC1");
constinit const IID IID_IKavoAPOSFX = guid("6269B338-5162-4F14-A94D-8422EE93EC13");
constinit const PROPERTYKEY PKEY_KavoApoEnable_Sfx = {guid("A44531EF-5377-4944-AE15-53789A9629C7"), 4};
constinit const PROPERTYKEY PKEY_KavoApoEnable_Mfx = {guid("A44531EF-5377-4944-AE15-53789A9629C7"), 5};
constinit const GUID KavoApoEffectId = guid("29FBFBB5-9002-4ABC-DCBC-DD45462478C8");
