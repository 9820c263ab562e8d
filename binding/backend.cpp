#include "binding/backend.h"

#include "binding/types.h"

namespace orvel::binding {

Device Device::from_raw(const transcribe_device_info & info, transcribe_device * handle) {
    Device device;
    device.name = from_engine_text(info.name);
    device.description = from_engine_text(info.description);
    device.backend = from_engine_text(info.backend);
    device.device_id = optional_engine_text(info.device_id);
    device.extra_id = optional_engine_text(info.extra_id);
    device.memory_total = info.memory_total;
    device.memory_free = info.memory_free;
    device.handle = handle;
    device.type = info.type >= 0 && info.type <= 3 ? static_cast<DeviceType>(info.type) : DeviceType::Other;
    return device;
}

}  // namespace orvel::binding
