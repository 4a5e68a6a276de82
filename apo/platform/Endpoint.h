#pragma once
// The engine side of an endpoint, as the host (and tests) present it to an effect: the
// device with its id, property store and topology, the collection the init record
// carries, and the enumerator that delivers endpoint notifications.

#include "apo/platform/ComRuntime.h"
#include "apo/platform/MMDevice.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kavo::com {

// Reference counting shared by the objects below.
template <class... Interfaces>
class RefCounted : public Interfaces... {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<ULONG> refs_{1};
};

class EndpointConnector final : public RefCounted<IConnector> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetDataFlow(EDataFlow* flow) override;
};

class EndpointTopology final : public RefCounted<IDeviceTopology> {
public:
    explicit EndpointTopology(UINT connectors) : connectors_(connectors) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetConnectorCount(UINT* count) override;
    HRESULT GetConnector(UINT index, IConnector** connector) override;

private:
    UINT connectors_;
};

// A capture endpoint: `id` in the form "{0.0.1.00000000}.{GUID}", the device's own
// property store (container id), and a topology of `connectors` connectors.
class EndpointDevice final : public RefCounted<IMMDevice> {
public:
    EndpointDevice(std::u16string id, IPropertyStore* deviceProperties, UINT connectors = 1);
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** object) override;
    HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) override;
    HRESULT GetId(LPWSTR* id) override;
    HRESULT GetState(DWORD* state) override;

    // Makes the next calls of one operation fail with `hr` (S_OK restores it).
    void failGetId(HRESULT hr) { getIdFailure_ = hr; }
    void failActivate(HRESULT hr) { activateFailure_ = hr; }

private:
    ~EndpointDevice() override;
    std::u16string id_;
    IPropertyStore* properties_;
    UINT connectors_;
    HRESULT getIdFailure_ = S_OK;
    HRESULT activateFailure_ = S_OK;
};

class DeviceCollection final : public RefCounted<IMMDeviceCollection> {
public:
    explicit DeviceCollection(std::vector<IMMDevice*> devices);
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetCount(UINT* count) override;
    HRESULT Item(UINT index, IMMDevice** device) override;

private:
    ~DeviceCollection() override;
    std::vector<IMMDevice*> devices_;
};

// The process's device enumerator. Like the platform's, it holds no reference on the
// clients it notifies; once Unregister returns, that client gets no further call.
class DeviceEnumerator final : public RefCounted<IMMDeviceEnumerator, IClassFactory> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override;
    HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override;
    HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override;
    // Serves as its own class factory, so CoCreateInstance of the enumerator class gives it.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT LockServer(BOOL) override { return S_OK; }

    void addDevice(IMMDevice* device);
    void removeDevice(IMMDevice* device);
    void notifyPropertyValueChanged(const std::u16string& deviceId, const PROPERTYKEY& key);
    std::size_t clientCount() const;

private:
    ~DeviceEnumerator() override;
    mutable std::recursive_mutex mutex_;
    std::vector<IMMNotificationClient*> clients_;
    std::vector<IMMDevice*> devices_;
};

// Registers `enumerator` as the process's MMDeviceEnumerator class for the object's lifetime.
class EnumeratorRegistration {
public:
    explicit EnumeratorRegistration(DeviceEnumerator* enumerator);
    ~EnumeratorRegistration();
    EnumeratorRegistration(const EnumeratorRegistration&) = delete;
    EnumeratorRegistration& operator=(const EnumeratorRegistration&) = delete;

private:
    DWORD cookie_ = 0;
};

}  // namespace kavo::com
