// The device a model runs on, as an owned copy of the engine's description.
#pragma once

#include "transcribe.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvel::binding {

enum class DeviceType : std::uint8_t { Cpu = 0, Gpu = 1, IntegratedGpu = 2, Accelerator = 3, Other = 4 };

struct Device {
    std::string name;
    std::string description;
    std::string backend;
    std::optional<std::string> device_id;
    std::optional<std::string> extra_id;  // from the device's properties; none for CPU and Metal
    std::uint64_t memory_total = 0;
    std::uint64_t memory_free = 0;
    transcribe_device * handle = nullptr;  // meaningful only while the engine library is loaded
    DeviceType type = DeviceType::Cpu;

    static Device from_raw(const transcribe_device_info & info, transcribe_device * handle);
};

}  // namespace orvel::binding
