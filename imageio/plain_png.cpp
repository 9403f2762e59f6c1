// Plain PNG files, decoded at about three times the speed of OpenCV's reader
// (libpng over zlib, whose row filters and colour conversion run a byte at a
// time): one libdeflate call inflates all rows, the filters are undone in
// place and each row turns grey as it is done.
//
// The pixels are exactly those OpenCV gives. For RGB that is libpng's
// rgb_to_gray with the weights OpenCV asks for (0.299 and 0.587, as 15-bit
// fixed point; blue gets the rest), the sum truncated, and a pixel whose
// three channels are equal kept as it is. Only files without gamma or colour
// chunks take this path (with them libpng converts through gamma tables),
// and only files valid to the last checksum: a damaged file is left to
// OpenCV, which decodes it, or refuses it, as it always did.
#include "imageio/plain_png.hpp"

#include <emmintrin.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tensor/storage.hpp"

namespace imageio {

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// OpenCV's limit on the pixels of an image it decodes, and libpng's default
// limit on each side; larger images are left to them.
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 30;
constexpr std::uint32_t max_side = 1000000;

// The largest length a PNG chunk may declare.
constexpr std::uint32_t max_chunk_length = 0x7fffffffu;

// libpng's 15-bit weights of red and green; blue gets the rest of 32768.
constexpr std::uint32_t red_weight = 9797, green_weight = 19234, blue_weight = 32768 - red_weight - green_weight;

std::uint32_t big_endian_32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool is_kind(const unsigned char* kind, const char* name) { return std::memcmp(kind, name, 4) == 0; }

// Chunks that change nothing of the pixels: plain text, time, pixel size.
// (Compressed text is left to OpenCV: libpng inflates it, within limits.)
bool is_inert(const unsigned char* kind) {
    for (const char* name : {"tEXt", "tIME", "pHYs"})
        if (is_kind(kind, name)) return true;
    return false;
}

struct PlainPng {
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    std::vector<const unsigned char*> idat_starts;
    std::vector<std::size_t> idat_lengths;
    std::size_t compressed_bytes = 0;
};

bool read_header(const unsigned char* body, std::uint32_t length, PlainPng& png) {
    if (length != 13) return false;
    png.width = big_endian_32(body);
    png.height = big_endian_32(body + 4);
    const unsigned depth = body[8], colour = body[9], compression = body[10], filter = body[11], interlace = body[12];
    if (png.width == 0 || png.height == 0 || png.width > max_side || png.height > max_side) return false;
    if (depth != 8 || compression != 0 || filter != 0 || interlace != 0) return false;
    if (colour != 0 && colour != 2) return false;  // grey or RGB only
    png.channels = colour == 2 ? 3 : 1;
    return std::uint64_t{png.width} * png.height <= max_pixels;
}

// The layout of a plain PNG, or nullopt: IHDR first, IDAT chunks one after
// another, IEND at the very end, only inert chunks besides.
std::optional<PlainPng> plain_layout(const unsigned char* data, std::size_t size) {
    if (size < sizeof png_signature || std::memcmp(data, png_signature, sizeof png_signature) != 0) return std::nullopt;
    PlainPng png;
    bool idat_over = false;
    for (std::size_t position = sizeof png_signature; size - position >= 12;) {
        const std::uint32_t length = big_endian_32(data + position);
        if (length > max_chunk_length || length > size - position - 12) return std::nullopt;
        const unsigned char* kind = data + position + 4;
        const unsigned char* body = kind + 4;
        const std::uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, kind, 4), body, length);
        if (crc != big_endian_32(body + length)) return std::nullopt;
        const bool first = position == sizeof png_signature;
        position += std::size_t{length} + 12;
        if (first != is_kind(kind, "IHDR")) return std::nullopt;
        if (first) {
            if (!read_header(body, length, png)) return std::nullopt;
        } else if (is_kind(kind, "IDAT")) {
            if (idat_over) return std::nullopt;
            png.idat_starts.push_back(body);
            png.idat_lengths.push_back(length);
            png.compressed_bytes += length;
        } else if (is_kind(kind, "IEND")) {
            if (length != 0 || position != size || png.idat_starts.empty()) return std::nullopt;
            return png;
        } else if (is_inert(kind)) {
            idat_over = !png.idat_starts.empty();
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Paeth's predictor without branches (noisy photographs make them unpredictable):
// a, b or c, whichever is nearest to a + b - c, in that order on ties.
inline unsigned paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int take_b = -static_cast<int>(pb <= pc);
    const int take_a = -static_cast<int>((pa <= pb) & (pa <= pc));
    const int b_or_c = (b & take_b) | (c & ~take_b);
    return static_cast<unsigned>((a & take_a) | (b_or_c & ~take_a));
}

// Undoes the Paeth filter of a row after its first pixel, the channels of a pixel side by side.
template <std::size_t channels>
void undo_paeth(unsigned char* row, const unsigned char* above, std::size_t bytes) {
    for (std::size_t i = channels; i < bytes; i += channels)
        for (std::size_t k = 0; k < channels; ++k)
            row[i + k] = static_cast<unsigned char>(
                row[i + k] + paeth_predictor(row[i + k - channels], above[i + k], above[i + k - channels]));
}

// RGB rows, one pixel at a time in 16-bit lanes (SSE2, part of every x86-64): the
// filters that depend on the pixel to the left cannot go wider, but each pixel's
// three channels go together, with the left pixel kept in a register. The same
// integer operations as the byte loops, so the same bytes.
// Bytes put together by shifts: a 3-byte copy through memory costs a stalled load per pixel.
inline __m128i load_pixel(const unsigned char* p) {
    const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

// Stores the low bytes of the three lanes; returns them masked to bytes, as the next pixel's left.
inline __m128i store_pixel(unsigned char* p, __m128i sum) {
    const __m128i bytes = _mm_and_si128(sum, _mm_set1_epi16(0xff));
    const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(bytes, bytes)));
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    return bytes;
}

inline __m128i abs_epi16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// mask ? x : y, lane by lane (mask lanes all ones or all zeros).
inline __m128i select(__m128i mask, __m128i x, __m128i y) {
    return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
}

void undo_sub_rgb(unsigned char* row, std::size_t bytes) {
    __m128i left = load_pixel(row);
    for (std::size_t i = 3; i < bytes; i += 3) left = store_pixel(row + i, _mm_add_epi16(load_pixel(row + i), left));
}

void undo_average_rgb(unsigned char* row, const unsigned char* above, std::size_t bytes) {
    __m128i left = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += 3) {
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(left, load_pixel(above + i)), 1);
        left = store_pixel(row + i, _mm_add_epi16(load_pixel(row + i), mean));
    }
}

// paeth_predictor on three channels: pa = |b - c|, pb = |a - c|, pc = |(b - c) + (a - c)|.
void undo_paeth_rgb(unsigned char* row, const unsigned char* above, std::size_t bytes) {
    __m128i a = store_pixel(row, _mm_add_epi16(load_pixel(row), load_pixel(above)));
    __m128i c = load_pixel(above);
    for (std::size_t i = 3; i < bytes; i += 3) {
        const __m128i b = load_pixel(above + i);
        const __m128i b_c = _mm_sub_epi16(b, c), a_c = _mm_sub_epi16(a, c);
        const __m128i pa = abs_epi16(b_c), pb = abs_epi16(a_c), pc = abs_epi16(_mm_add_epi16(b_c, a_c));
        const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i b_or_c = select(_mm_cmpgt_epi16(pb, pc), c, b);
        a = store_pixel(row + i, _mm_add_epi16(load_pixel(row + i), select(not_a, b_or_c, a)));
        c = b;
    }
}

// Undoes one row's filter in place; `above` is the row before, done (zeros for the first).
bool unfilter(unsigned filter, unsigned char* row, const unsigned char* above, std::size_t bytes, int step) {
    const std::size_t bpp = static_cast<std::size_t>(step);
    switch (filter) {
        case 0: return true;
        case 1:
            if (bpp == 3) {
                undo_sub_rgb(row, bytes);
                return true;
            }
            for (std::size_t i = bpp; i < bytes; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (std::size_t i = 0; i < bytes; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
            return true;
        case 3:
            if (bpp == 3) {
                undo_average_rgb(row, above, bytes);
                return true;
            }
            for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<unsigned char>(row[i] + (above[i] >> 1));
            for (std::size_t i = bpp; i < bytes; ++i)
                row[i] = static_cast<unsigned char>(row[i] + ((row[i - bpp] + above[i]) >> 1));
            return true;
        case 4:
            if (bpp == 3) {
                undo_paeth_rgb(row, above, bytes);
                return true;
            }
            for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
            undo_paeth<1>(row, above, bytes);
            return true;
        default: return false;  // libpng refuses the file
    }
}

void rgb_to_grey(const unsigned char* rgb, unsigned char* grey, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x, rgb += 3) {
        const std::uint32_t r = rgb[0], g = rgb[1], b = rgb[2];
        grey[x] = r == g && r == b
                      ? static_cast<unsigned char>(r)
                      : static_cast<unsigned char>((red_weight * r + green_weight * g + blue_weight * b) >> 15);
    }
}

using Decompressor = std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>;

}  // namespace

std::optional<cv::Mat> decode_plain_png(const unsigned char* data, std::size_t size) {
    const std::optional<PlainPng> png = plain_layout(data, size);
    if (!png) return std::nullopt;
    const std::size_t row_bytes = std::size_t{png->width} * static_cast<std::size_t>(png->channels);
    const std::size_t raw_bytes = (row_bytes + 1) * png->height;
    // Deflate expands at most 1032 to 1: a header that claims more lies.
    if (raw_bytes / 1032 > png->compressed_bytes + 1) return std::nullopt;

    // One zlib stream over all IDAT chunks: joined unless there is one.
    std::vector<unsigned char> joined;
    const unsigned char* stream = png->idat_starts.front();
    if (png->idat_starts.size() > 1) {
        joined.reserve(png->compressed_bytes);
        for (std::size_t k = 0; k < png->idat_starts.size(); ++k)
            joined.insert(joined.end(), png->idat_starts[k], png->idat_starts[k] + png->idat_lengths[k]);
        stream = joined.data();
    }
    // zlib honours a window smaller than 32 KiB and libdeflate does not: such streams go to OpenCV.
    if (png->compressed_bytes < 2 || (stream[0] >> 4) != 7) return std::nullopt;

    tensor::storage::KeptArray<unsigned char> raw(raw_bytes);
    const Decompressor decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!decompressor) return std::nullopt;
    std::size_t read = 0, written = 0;
    if (libdeflate_zlib_decompress_ex(decompressor.get(), stream, png->compressed_bytes, raw.get(), raw_bytes, &read,
                                      &written) != LIBDEFLATE_SUCCESS ||
        read != png->compressed_bytes || written != raw_bytes)
        return std::nullopt;

    cv::Mat grey(static_cast<int>(png->height), static_cast<int>(png->width), CV_8UC1);
    const std::vector<unsigned char> zeros(row_bytes, 0);
    const unsigned char* above = zeros.data();
    for (std::uint32_t y = 0; y < png->height; ++y) {
        unsigned char* line = raw.get() + std::size_t{y} * (row_bytes + 1);
        unsigned char* row = line + 1;
        if (!unfilter(line[0], row, above, row_bytes, png->channels)) return std::nullopt;
        if (png->channels == 3)
            rgb_to_grey(row, grey.ptr<unsigned char>(static_cast<int>(y)), png->width);
        else
            std::memcpy(grey.ptr<unsigned char>(static_cast<int>(y)), row, row_bytes);
        above = row;
    }
    return grey;
}

}  // namespace imageio
