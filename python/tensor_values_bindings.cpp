#include "python/bindings.hpp"

namespace quarnel_python {

void bind_tensor_from_values(pybind11::module_&) {}

}  // namespace quarnel_python
