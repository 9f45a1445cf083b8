#include "gpu-utils/device_context.h"

#include <cstddef>

namespace device_context {

// The reference member makes the record non-standard-layout, but its layout
// is still three 8-byte slots, which the C interface relies on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(DeviceContext) == 24, "the context crosses the C interface as 24 bytes");
static_assert(offsetof(DeviceContext, device_id) == 8 && offsetof(DeviceContext, reserved_handle) == 16,
              "context field offsets are part of the C interface");
#pragma GCC diagnostic pop

DeviceContext get_default_device_context() {
  static cudaStream_t default_stream = 0;
  return DeviceContext{default_stream, 0, nullptr};
}

}  // namespace device_context
