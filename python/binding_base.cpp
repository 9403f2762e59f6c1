// Guards on pybind11's common base of bound classes (Tensor.__base__,
// "pybind11_object"). The base holds no native value of its own, and pybind11
// ends the process when it meets an instance of a class that binds none: one
// made by calling the base (copyreg's protocol 0 and 1 reduction does so) or
// by moving an instance to the base with __class__ assignment.
// - Creating an instance of a class without a bound class among its bases
//   raises TypeError; bound classes and their subclasses are made as before.
// - The base is immutable, so CPython refuses __class__ assignment to it.
// The base is shared with other modules built with the same pybind11; both
// guards only refuse what would otherwise crash.
#include <pybind11/pybind11.h>

#include <vector>

#include "python/bindings.hpp"

namespace py = pybind11;

namespace quarnel_python {

namespace {

newfunc unguarded_new = nullptr;

PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (py::detail::all_type_info(type).empty()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: the class binds no native type", type->tp_name);
        return nullptr;
    }
    return unguarded_new(type, args, kwargs);
}

// The base and every class below it that still has the unguarded slot: each
// must get the same function, or CPython's __new__ refuses Sub.__new__(Sub)
// as unsafe.
void guard_tree(PyTypeObject* type) {
    if (type->tp_new == unguarded_new) type->tp_new = guarded_new;
    py::list below = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)).attr("__subclasses__")();
    for (py::handle sub : below) guard_tree(reinterpret_cast<PyTypeObject*>(sub.ptr()));
}

}  // namespace

void guard_binding_base(PyTypeObject* base) {
    if (base->tp_new != guarded_new) {
        unguarded_new = base->tp_new;
        guard_tree(base);
    }
    base->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(base);
}

}  // namespace quarnel_python
