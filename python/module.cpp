// Entry point of _quarnel: registers everything in its fixed order.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <iostream>

#include "python/bindings.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;

namespace {

// Two's-complement sum: an overflowing result wraps.
int add_ints(int a, int b) { return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)); }

// Builds a 2 x 3 tensor, prints its text form to the native stdout, returns its rank.
int make_tensor() {
    tensor::Tensor<float> t(2, 3);
    std::cout << tensor::tensor2str(t) << '\n' << std::flush;
    return t.rank;
}

}  // namespace

PYBIND11_MODULE(_quarnel, m) {
    m.doc() = "Quarnel Python bindings";
    // add_ints and make_tensor stay exported for compatibility (test_module.py::test_add_ints_wraps_in_32_bits,
    // test_make_tensor_prints_to_native_stdout).
    m.def("add_ints", &add_ints, "A test function");
    m.def("make_tensor", &make_tensor);
    quarnel_python::bind_tensor_values(m);
    quarnel_python::bind_tensor_class(m);
    quarnel_python::bind_imageio(m);
    quarnel_python::bind_stages(m);
    quarnel_python::bind_from_array(m);
    quarnel_python::bind_tensor_rebuild(m);
    quarnel_python::bind_edge_map(m);
    quarnel_python::bind_decode_gray(m);
    quarnel_python::bind_edge_options(m);
    quarnel_python::bind_chunks(m);
    quarnel_python::bind_kept_limit(m);
    quarnel_python::bind_chunk_sides(m);
    m.attr("__version__") = QUARNEL_VERSION;
}
