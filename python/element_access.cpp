#include "python/element_access.hpp"

namespace quarnel_python {

void bind_element_access(pybind11::class_<tensor::Tensor<float>>&) {}

}  // namespace quarnel_python
