/*
 * Declares abstract interfaces for reaching an audio endpoint and hearing about changes to it. A
 * caller gets a device from the enumerator by id or from a collection by index, then opens its
 * property store or activates another interface on it. A topology leads to connectors, which
 * report a data flow. Results come back through out parameters, with the HRESULT telling whether
 * the call worked.
 */
#pragma once
// The endpoint side the effect uses: devices, collections, the enumerator with its
// notifications, device topology and the endpoint property keys.

#include "apo/platform/ComTypes.h"
#include "apo/platform/PropertyStore.h"

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;

// Here and in the interfaces below, the protected destructor stops callers from deleting through
// an interface pointer; lifetime is managed by reference counting.
struct IMMDevice : IUnknown {
    // The pointer stored in object has the type that iid names, so the two must match at the call.
    virtual HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** object) = 0;
    virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
    virtual HRESULT GetId(LPWSTR* id) = 0;  // task memory, freed by the caller
    virtual HRESULT GetState(DWORD* state) = 0;

protected:
    ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT GetCount(UINT* count) = 0;
    virtual HRESULT Item(UINT index, IMMDevice** device) = 0;

protected:
    ~IMMDeviceCollection() = default;
};

// Implemented by the listener rather than by the endpoint side: the enumerator takes a pointer to
// it.
struct IMMNotificationClient : IUnknown {
    virtual HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
    virtual HRESULT OnDeviceAdded(LPCWSTR deviceId) = 0;
    virtual HRESULT OnDeviceRemoved(LPCWSTR deviceId) = 0;
    virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) = 0;
    virtual HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

protected:
    ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    // Takes the same client pointer that was registered.
    virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

struct IConnector : IUnknown {
    virtual HRESULT GetDataFlow(EDataFlow* flow) = 0;

protected:
    ~IConnector() = default;
};

struct IDeviceTopology : IUnknown {
    virtual HRESULT GetConnectorCount(UINT* count) = 0;
    virtual HRESULT GetConnector(UINT index, IConnector** connector) = 0;

protected:
    ~IDeviceTopology() = default;
};

// A namespace-scope const is local to its file unless an extern declaration comes first, so the
// file that defines these must see these declarations.
extern const IID IID_IMMDevice;
extern const IID IID_IMMDeviceCollection;
extern const IID IID_IMMNotificationClient;
extern const IID IID_IMMDeviceEnumerator;
extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IDeviceTopology;
extern const IID IID_IConnector;

extern const PROPERTYKEY PKEY_AudioEndpoint_Disable_SysFx;  // {1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E}, 5
extern const PROPERTYKEY PKEY_AudioEndpoint_GUID;           // same set, 4
extern const PROPERTYKEY PKEY_Device_ContainerId;           // {8C7ED206-3F8A-4827-B3AB-AE9E1FAEFC6C}, 2
