#include "python/bindings.hpp"

namespace quarnel_python {

void bind_stages(pybind11::module_&) {}

}  // namespace quarnel_python
