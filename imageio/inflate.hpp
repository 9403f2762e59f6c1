// Whole zlib streams inflated in one call (libdeflate).
#pragma once

#include <cstddef>
#include <cstdint>

namespace imageio {

// Inflates the zlib stream data[0 .. size) into out[0 .. out_size): true
// when the stream is whole, valid, declares the usual 32 KiB window and
// inflates to exactly out_size bytes; false otherwise (out then holds
// anything), so that a caller can leave such streams to zlib and its errors.
bool inflate_zlib(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t out_size);

}  // namespace imageio
