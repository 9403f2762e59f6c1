#include "python/bindings.hpp"

namespace quarnel_python {

void bind_imageio(pybind11::module_&) {}

}  // namespace quarnel_python
