/*
 * Presents an audio endpoint to an effect through in-memory COM objects. An effect gets the
 * enumerator through CoCreateInstance while an EnumeratorRegistration lives, looks up a device by
 * id, and reaches its connectors by way of the topology that Activate makes. Objects start with
 * one reference, so a pointer to a new one is handed out as it is, while a pointer to an existing
 * one gets an AddRef first; either way the caller must Release it. The enumerator guards its lists
 * with a mutex; the other classes take no lock.
 */
#include "apo/platform/Endpoint.h"

#include <cstring>

namespace kavo::com {

namespace {
// Callers name T as the interface, not the class, so the conversion to void* stores the address
// that a user of that interface expects.
template <class T>
HRESULT answer(T* self, REFIID riid, const IID& own, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == own) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}
}  // namespace

HRESULT EndpointConnector::QueryInterface(REFIID riid, void** object) {
    return answer<IConnector>(this, riid, IID_IConnector, object);
}

HRESULT EndpointConnector::GetDataFlow(EDataFlow* flow) {
    if (!flow) return E_POINTER;
    *flow = eCapture;
    return S_OK;
}

HRESULT EndpointTopology::QueryInterface(REFIID riid, void** object) {
    return answer<IDeviceTopology>(this, riid, IID_IDeviceTopology, object);
}

HRESULT EndpointTopology::GetConnectorCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = connectors_;
    return S_OK;
}

HRESULT EndpointTopology::GetConnector(UINT index, IConnector** connector) {
    if (!connector) return E_POINTER;
    *connector = nullptr;
    if (index >= connectors_) return E_INVALIDARG;
    *connector = new EndpointConnector;
    return S_OK;
}

EndpointDevice::EndpointDevice(std::u16string id, IPropertyStore* deviceProperties, UINT connectors)
    : id_(std::move(id)), properties_(deviceProperties), connectors_(connectors) {
    if (properties_) properties_->AddRef();
}

EndpointDevice::~EndpointDevice() {
    if (properties_) properties_->Release();
}

HRESULT EndpointDevice::QueryInterface(REFIID riid, void** object) {
    return answer<IMMDevice>(this, riid, IID_IMMDevice, object);
}

HRESULT EndpointDevice::Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (FAILED(activateFailure_)) return activateFailure_;
    if (!(iid == IID_IDeviceTopology)) return E_NOINTERFACE;
    *object = static_cast<IDeviceTopology*>(new EndpointTopology(connectors_));
    return S_OK;
}

HRESULT EndpointDevice::OpenPropertyStore(DWORD, IPropertyStore** store) {
    if (!store) return E_POINTER;
    *store = properties_;
    if (!properties_) return E_FAIL;
    properties_->AddRef();
    return S_OK;
}

HRESULT EndpointDevice::GetId(LPWSTR* id) {
    if (!id) return E_POINTER;
    *id = nullptr;
    if (FAILED(getIdFailure_)) return getIdFailure_;
    // The size is in bytes and includes the terminator: an id of 3 units takes (3 + 1) * 2 = 8.
    // The caller frees it with CoTaskMemFree.
    auto* text = static_cast<LPWSTR>(CoTaskMemAlloc((id_.size() + 1) * sizeof(WCHAR)));
    if (!text) return E_OUTOFMEMORY;
    std::memcpy(text, id_.c_str(), (id_.size() + 1) * sizeof(WCHAR));
    *id = text;
    return S_OK;
}

HRESULT EndpointDevice::GetState(DWORD* state) {
    if (!state) return E_POINTER;
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
}

DeviceCollection::DeviceCollection(std::vector<IMMDevice*> devices) : devices_(std::move(devices)) {
    for (auto* d : devices_) d->AddRef();
}

DeviceCollection::~DeviceCollection() {
    for (auto* d : devices_) d->Release();
}

HRESULT DeviceCollection::QueryInterface(REFIID riid, void** object) {
    return answer<IMMDeviceCollection>(this, riid, IID_IMMDeviceCollection, object);
}

HRESULT DeviceCollection::GetCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(devices_.size());
    return S_OK;
}

HRESULT DeviceCollection::Item(UINT index, IMMDevice** device) {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= devices_.size()) return E_INVALIDARG;
    *device = devices_[index];
    (*device)->AddRef();
    return S_OK;
}

DeviceEnumerator::~DeviceEnumerator() {
    for (auto* d : devices_) d->Release();
}

// Both bases derive from IUnknown and sit at different addresses, so each answer needs its own
// cast. IUnknown is always answered through IMMDeviceEnumerator, because COM compares that pointer
// to tell whether two interfaces belong to one object.
HRESULT DeviceEnumerator::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMMDeviceEnumerator) *object = static_cast<IMMDeviceEnumerator*>(this);
    else if (riid == IID_IClassFactory) *object = static_cast<IClassFactory*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT DeviceEnumerator::GetDevice(LPCWSTR id, IMMDevice** device) {
    if (!id || !device) return E_POINTER;
    *device = nullptr;
    std::lock_guard lock(mutex_);
    for (auto* d : devices_) {
        LPWSTR own = nullptr;
        // The comparison is exact, so letter case counts; a device whose GetId fails is passed
        // over.
        const bool same = SUCCEEDED(d->GetId(&own)) && own && std::u16string(own) == id;
        CoTaskMemFree(own);
        if (same) {
            d->AddRef();
            *device = d;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

HRESULT DeviceEnumerator::RegisterEndpointNotificationCallback(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
    return S_OK;
}

HRESULT DeviceEnumerator::UnregisterEndpointNotificationCallback(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    std::lock_guard lock(mutex_);
    const auto before = clients_.size();
    // Drops every entry of this client, so one call undoes two registrations and a second call
    // gives E_INVALIDARG.
    std::erase(clients_, client);
    return clients_.size() < before ? S_OK : E_INVALIDARG;
}

// Creates nothing: the caller gets this same object with one more reference, so all creators share
// one list of devices and clients.
HRESULT DeviceEnumerator::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return QueryInterface(riid, object);
}

void DeviceEnumerator::addDevice(IMMDevice* device) {
    std::lock_guard lock(mutex_);
    device->AddRef();
    devices_.push_back(device);
}

void DeviceEnumerator::removeDevice(IMMDevice* device) {
    std::lock_guard lock(mutex_);
    // A device added twice holds two references here; erase returns 2 and the loop releases both.
    for (auto n = std::erase(devices_, device); n > 0; --n) device->Release();
}

void DeviceEnumerator::notifyPropertyValueChanged(const std::u16string& deviceId, const PROPERTYKEY& key) {
    // Held through the calls, so Unregister waits for a call in progress to end.
    std::lock_guard lock(mutex_);
    // Walks a copy, because the recursive mutex lets a callback register or unregister on this
    // thread, which would upset a walk over clients_ itself.
    for (auto* client : std::vector(clients_)) client->OnPropertyValueChanged(deviceId.c_str(), key);
}

std::size_t DeviceEnumerator::clientCount() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

EnumeratorRegistration::EnumeratorRegistration(DeviceEnumerator* enumerator) {
    // The cast picks one of the two IUnknown bases. With a null enumerator the call fails and the
    // cookie stays 0, which the destructor's revoke finds in no entry, since numbering starts at
    // 1.
    CoRegisterClassObject(CLSID_MMDeviceEnumerator, static_cast<IMMDeviceEnumerator*>(enumerator), &cookie_);
}

EnumeratorRegistration::~EnumeratorRegistration() { CoRevokeClassObject(cookie_); }

}  // namespace kavo::com
