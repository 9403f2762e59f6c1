// Fast methods: a descriptor type whose calls try the fast path first.
#include "python/fast_method.hpp"

#include <cstddef>
#include <stdexcept>

#include "python/argument_casters.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

struct FastMethod {
    PyObject_HEAD vectorcallfunc vectorcall;
    FastPath fast;
    PyTypeObject* tensor_type;  // the Tensor class
    PyObject* bound;            // the binding's own method object, as the class gave it
    PyObject* function;         // the binding's function, called with self first
};

FastMethod* as_fast_method(PyObject* object) { return reinterpret_cast<FastMethod*>(object); }

PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FastMethod* method = as_fast_method(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const bool keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0;
    if (!keywords && nargs >= 1) {
        if (FloatTensor* self = probe_tensor(args[0], method->tensor_type).built) {
            if (PyObject* result = method->fast(*self, args + 1, nargs - 1)) return result;
            if (PyErr_Occurred()) return nullptr;
        }
    }
    return PyObject_Vectorcall(method->function, args, nargsf, kwnames);
}

// Reached through an instance: a bound method whose calls come back to
// `call` with the instance first. Reached through the class: the binding's
// own method object, so that introspection sees what it always saw.
PyObject* descriptor_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    if (instance == nullptr) return Py_NewRef(as_fast_method(self)->bound);
    return PyMethod_New(self, instance);
}

// Attributes that the descriptor does not have itself (__name__,
// __qualname__, __text_signature__, ...) are the binding's function's.
PyObject* get_attribute(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(as_fast_method(self)->function, name);
}

PyObject* get_doc(PyObject* self, void*) { return PyObject_GetAttrString(as_fast_method(self)->function, "__doc__"); }

int traverse(PyObject* self, visitproc visit, void* arg) {
    FastMethod* method = as_fast_method(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(method->tensor_type);
    Py_VISIT(method->bound);
    Py_VISIT(method->function);
    return 0;
}

int clear(PyObject* self) {
    FastMethod* method = as_fast_method(self);
    Py_CLEAR(method->tensor_type);
    Py_CLEAR(method->bound);
    Py_CLEAR(method->function);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FastMethod, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(get_attribute)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Behaves as an unbound method: the interpreter calls it with the instance
// first and never builds a bound method for `t.get(...)`.
PyType_Spec spec = {
    "_quarnel.fast_method",
    sizeof(FastMethod),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

void install_fast_method(py::class_<FloatTensor>& cls, const char* name, FastPath fast) {
    static PyObject* fast_method_type = nullptr;  // one per process: the module is not re-executed
    if (fast_method_type == nullptr) {
        fast_method_type = PyType_FromSpec(&spec);
        if (fast_method_type == nullptr) throw py::error_already_set();
    }
    py::object bound = cls.attr(name);
    if (!PyInstanceMethod_Check(bound.ptr())) throw std::runtime_error("install_fast_method: not a bound method");

    FastMethod* method = PyObject_GC_New(FastMethod, reinterpret_cast<PyTypeObject*>(fast_method_type));
    if (method == nullptr) throw py::error_already_set();
    method->vectorcall = call;
    method->fast = fast;
    method->tensor_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.ptr()));
    method->function = Py_NewRef(PyInstanceMethod_GET_FUNCTION(bound.ptr()));
    method->bound = bound.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(method));
    const auto descriptor = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(method));
    if (PyObject_SetAttrString(cls.ptr(), name, descriptor.ptr()) != 0) throw py::error_already_set();
}

}  // namespace quarnel_python
