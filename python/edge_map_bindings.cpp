// Module functions of the edge map: the fused edge map, the release (and the
// limit) of the arrays the module keeps for reuse, and the edge options (gradient_magnitude,
// gradient_suppression and gaussian_blur_sigma), registered after the rest.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "imgproc/edge_options.hpp"
#include "imgproc/imgproc.hpp"
#include "python/bindings.hpp"
#include "python/held_image.hpp"
#include "tensor/storage.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

const char* const edge_map_doc = R"(The edge map of a grey image, computed in one fused pass.

Exactly hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image,
blur))), low, high), every pixel, NaN and infinities included, without the
float images in between and without gaussian_blur's trace line. `image` is a
Tensor of rank 2, or a 2-D buffer (numpy array) of uint8, uint16 or float32
pixels whose rows may be strided; integer pixels are read as their float
values. The map has 4 * blur + 2 fewer rows and columns than the image; it
holds 255.0 (edge) and 0.0. Raises RuntimeError for what the stages refuse,
with their messages, and for blur < 1 or thresholds not 0 <= low <= high.)";

const char* const edge_map_u8_doc = R"(edge_map as a 2-D uint8 numpy array of 255 (edge) and 0.

The same map and the same checks as edge_map, for writers of 8-bit images.)";

const char* const release_memory_doc = R"(Give back the large arrays kept for reuse; returns the bytes given back.

Arrays of 256 KiB or more (the elements of tensors, the edge map's working
arrays and its uint8 results), once freed, are kept for the next array of
the same length, so that image after image costs no new page faults: at
most 1 GiB is kept (set_kept_memory_limit), the arrays freed last.)";

const char* const set_kept_memory_limit_doc =
    R"(Set the most memory that arrays kept for reuse may hold; returns the limit it replaces.

The default is 1 GiB per process; 0 keeps nothing. Kept arrays beyond the
new limit, the oldest first, are given back at once. A negative limit
matches no signature (TypeError).)";

// A float32 Tensor whose rows are contiguous goes straight to imgproc::edge_map. Every other input
// (uint8 or uint16 buffers, strided rows, float32 numpy arrays) goes through edge_map_bytes, and
// its bytes are then widened to floats.
FloatTensor edge_map(const py::object& image, int blur, float low, float high) {
    const imgproc::EdgeMapOptions options{"edge_map", blur, low, high};
    imgproc::check_blur(options);  // before the image
    const HeldImage held(image, options.name);
    const imgproc::GreyImage& grey = held.grey();
    // All three conditions must hold. A contiguous float32 numpy array fails the isinstance test
    // and takes the byte path.
    if (grey.type == imgproc::GreyImage::Type::f32 && grey.stride == grey.cols && py::isinstance<FloatTensor>(image)) {
        // The reference points into the Tensor held by `image`, which stays alive for the whole
        // call.
        const FloatTensor& tensor = image.cast<const FloatTensor&>();
        const py::gil_scoped_release unlocked;
        return imgproc::edge_map(tensor, options);
    }
    const imgproc::EdgeMapShape shape = imgproc::edge_map_shape(grey.rows, grey.cols, options);
    // Allocated with the lock held and fully written by the loop below.
    FloatTensor result(shape.rows, shape.cols, tensor::uninitialized);
    const std::size_t count = static_cast<std::size_t>(shape.rows) * shape.cols;
    {
        const py::gil_scoped_release unlocked;
        // One scratch byte per map pixel, taken from the kept-array store while the lock is
        // released.
        tensor::storage::KeptArray<std::uint8_t> bytes(count);
        imgproc::edge_map_bytes(grey, options, bytes.get());
        // Any non-zero byte becomes strong_value, and zero stays 0.0f.
        for (std::size_t p = 0; p < count; ++p) result.values[p] = bytes.get()[p] != 0 ? imgproc::strong_value : 0.0f;
    }
    return result;
}

// The bytes of a uint8 result: kept for reuse when the array dies.
struct KeptBytes {
    // Set after the capsule exists. Until then it is nullptr.
    std::uint8_t* values;
    // The byte count, passed back to tensor::storage::release along with the pointer.
    std::size_t count;
};

py::array edge_map_u8(const py::object& image, int blur, float low, float high) {
    const imgproc::EdgeMapOptions options{"edge_map_u8", blur, low, high};
    imgproc::check_blur(options);
    const HeldImage held(image, options.name);
    const imgproc::EdgeMapShape shape = imgproc::edge_map_shape(held.grey().rows, held.grey().cols, options);
    const std::size_t count = static_cast<std::size_t>(shape.rows) * shape.cols;
    // The capsule below takes ownership of this struct at once, so a throw from acquire or
    // edge_map_bytes frees it along with the capsule.
    auto* kept = new KeptBytes{nullptr, count};
    // The deleter hands the bytes back to tensor::storage with their count, then deletes the
    // struct.
    py::capsule owner(kept, [](void* p) {
        auto* bytes = static_cast<KeptBytes*>(p);
        tensor::storage::release(bytes->values, bytes->count);
        delete bytes;
    });
    // One byte per map pixel, taken with the lock held.
    kept->values = static_cast<std::uint8_t*>(tensor::storage::acquire(count));
    {
        const py::gil_scoped_release unlocked;
        imgproc::edge_map_bytes(held.grey(), options, kept->values);
    }
    // The array borrows kept->values with the capsule as its base. When the array dies, the
    // capsule's deleter runs and returns the bytes to the storage module.
    return py::array_t<std::uint8_t>({shape.rows, shape.cols}, kept->values, owner);
}

FloatTensor gradient_magnitude(const FloatTensor& image, const std::string& magnitude, bool scaled) {
    // magnitude_named maps "l2" or "l1" to the enum, and the function name goes into its error
    // message.
    return imgproc::gradient_magnitude(image, imgproc::magnitude_named(magnitude, "gradient_magnitude"), scaled);
}

FloatTensor gradient_suppression(const FloatTensor& image, const std::string& magnitude, bool scaled) {
    return imgproc::gradient_suppression(image, imgproc::magnitude_named(magnitude, "gradient_suppression"), scaled);
}

}  // namespace

void bind_edge_map(py::module_& m) {
    m.def("edge_map", &edge_map, edge_map_doc, py::arg("image"), py::arg("blur"), py::arg("low"), py::arg("high"));
    m.def("edge_map_u8", &edge_map_u8, edge_map_u8_doc, py::arg("image"), py::arg("blur"), py::arg("low"),
          py::arg("high"));
    // Bound straight to the storage module's function, so its result is returned to Python
    // unchanged.
    m.def("release_memory", &tensor::storage::release_kept, release_memory_doc);
}

void bind_kept_limit(py::module_& m) {
    // Bound straight to the storage module. The docstring says a negative limit matches no
    // signature.
    m.def("set_kept_memory_limit", &tensor::storage::set_kept_bytes_limit, set_kept_memory_limit_doc, py::arg("limit"));
}

void bind_edge_options(py::module_& m) {
    m.def("gradient_magnitude", &gradient_magnitude, py::arg("image"), py::arg("magnitude") = "l2",
          py::arg("scaled") = false,
          "The Sobel gradient magnitude, (H - 2) x (W - 2).\n"
          "\n"
          "magnitude \"l2\" is sqrt(gx*gx + gy*gy), \"l1\" is |gx| + |gy|; scaled=True\n"
          "multiplies it by 255 / (largest magnitude), as sobel_operator does.");
    m.def("gradient_suppression", &gradient_suppression, py::arg("image"), py::arg("magnitude") = "l2",
          py::arg("scaled") = false,
          "gradient_magnitude kept only at maxima across the edge, 0 elsewhere.\n"
          "\n"
          "The gradient direction is quantised to four lines; a pixel stays when it is\n"
          "> the neighbour before it and >= the one after it. The outer ring is 0.\n"
          "scaled=True multiplies the kept values by 255 / (largest magnitude).");
    // Bound directly to imgproc::gaussian_blur_sigma, with no wrapper and with the interpreter
    // lock held throughout.
    m.def("gaussian_blur_sigma", &imgproc::gaussian_blur_sigma, py::arg("image"), py::arg("sigma"),
          "One separable Gaussian blur of standard deviation sigma > 0.\n"
          "\n"
          "Radius r = ceil(4 * sigma), at least 1; valid region only: (H - 2r) x (W - 2r).");
}

}  // namespace quarnel_python
