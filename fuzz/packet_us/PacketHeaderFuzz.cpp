// libFuzzer target: raw IP packets from applications or the datapod through the header code.
#include <cstddef>
#include <cstdint>

#include "fuzz/packet_us/ExercisePacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    veyra::fuzz::ExercisePacket(data, size);
    return 0;
}
