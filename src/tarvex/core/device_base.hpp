#pragma once

#include <string>
#include <utility>

namespace tarvex::v1 {

// Compile-time bases of the device records. They only share the name; all
// per-device behaviour is chosen through DeviceVariant, never through virtual calls.
template <typename T>
class DeviceBase {
public:
    explicit DeviceBase(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    std::string name_;
};

template <typename T>
class LinearDeviceBase : public DeviceBase<T> {
public:
    using DeviceBase<T>::DeviceBase;
};

template <typename T>
class DynamicDeviceBase : public LinearDeviceBase<T> {
public:
    using LinearDeviceBase<T>::LinearDeviceBase;

    void set_timestep(double timestep) { dt = timestep; }

    double dt = 1e-6;  // companion-model timestep
};

template <typename T>
class NonlinearDeviceBase : public DeviceBase<T> {
public:
    using DeviceBase<T>::DeviceBase;
};

}  // namespace tarvex::v1
