#include "imageio/inflate.hpp"

#include <libdeflate.h>

#include <memory>

namespace imageio {

namespace {

using Decompressor = std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>;

}  // namespace

bool inflate_zlib(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t out_size) {
    // zlib honours a window smaller than 32 KiB and libdeflate does not: such streams are left to zlib.
    if (size < 2 || (data[0] >> 4) != 7) return false;
    // One decompressor per thread, made once: many tiles are inflated one after another.
    thread_local const Decompressor decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!decompressor) return false;
    std::size_t read = 0, written = 0;
    return libdeflate_zlib_decompress_ex(decompressor.get(), data, size, out, out_size, &read, &written) ==
               LIBDEFLATE_SUCCESS &&
           read == size && written == out_size;
}

}  // namespace imageio
