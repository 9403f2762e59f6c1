// Pickling and copying of Tensor. __reduce_ex__ names the module function
// _rebuild_tensor with the tensor's class, its dims and its elements' bytes;
// _rebuild_tensor checks all three before it allocates anything, so a
// corrupt or hostile pickle raises an exception instead of building a bogus
// tensor. Subclass instances come back as their own class, with their state.
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "python/bindings.hpp"
#include "python/buffer_conversion.hpp"
#include "python/number_conversion.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

const char* const reduce_ex_doc =
    "Pickling and copying: (_rebuild_tensor, (class, dims, elements)[, state]). The elements travel as\n"
    "bytes, or for pickle protocol 5 and later as a PickleBuffer of the tensor itself, which can be\n"
    "sent out of band.";

const char* const rebuild_doc = R"(_rebuild_tensor($module, cls, dims, data, /)
--

Rebuild a pickled Tensor; pickle and copy call it.

cls is Tensor or a subclass of it, dims a tuple of int extents (empty for a
scalar) and data a bytes-like object holding the elements as float32 in this
machine's byte order, in row-major order. A subclass instance is made by
cls.__new__(cls) and gets its state from pickle afterwards. Raises
RuntimeError for a class, dims or data that do not fit together and
MemoryError for more than 2**31 - 1 elements.)";

py::object tensor_class() { return py::type::of<FloatTensor>(); }

py::tuple dims_tuple(const FloatTensor& t) {
    const int rank = t.rank > 0 ? t.rank : 0;
    py::tuple dims(rank);
    for (int k = 0; k < rank; ++k) dims[static_cast<size_t>(k)] = py::int_(t.dims[k]);
    return dims;
}

py::tuple reduce_tensor(const py::object& self, int protocol) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(tensor_class().ptr())))
        throw py::type_error("__reduce_ex__: self must be a Tensor");
    const FloatTensor& tensor = self.cast<const FloatTensor&>();
    // The module under the name it was imported with, which pickle records.
    const std::string module_name = py::str(tensor_class().attr("__module__"));
    const py::object rebuild = py::module_::import(module_name.c_str()).attr("_rebuild_tensor");

    py::object data;
    if (protocol >= 5) {
        data = py::reinterpret_steal<py::object>(PyPickleBuffer_FromObject(self.ptr()));
        if (!data) throw py::error_already_set();
    } else {
        data = py::bytes(reinterpret_cast<const char*>(tensor.values),
                         static_cast<py::ssize_t>(sizeof(float)) * tensor.length());
    }
    const py::object cls = py::type::of(self);
    py::tuple args = py::make_tuple(cls, dims_tuple(tensor), data);
    if (!cls.is(tensor_class())) {
        py::object state = self.attr("__getstate__")();  // the instance dict and slots, if any
        if (!state.is_none()) return py::make_tuple(rebuild, std::move(args), std::move(state));
    }
    return py::make_tuple(rebuild, std::move(args));
}

std::vector<int> checked_dims(const py::handle& dims) {
    if (!PyTuple_Check(dims.ptr())) throw std::runtime_error("_rebuild_tensor: dims must be a tuple of ints");
    std::vector<int> extents;
    extents.reserve(static_cast<size_t>(PyTuple_GET_SIZE(dims.ptr())));
    long long count = 1;
    for (py::handle item : py::reinterpret_borrow<py::tuple>(dims)) {
        if (!PyLong_Check(item.ptr())) throw std::runtime_error("_rebuild_tensor: dims must be a tuple of ints");
        int overflow = 0;
        const long long extent = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (overflow < 0 || (overflow == 0 && extent < 0))
            throw std::runtime_error("_rebuild_tensor: dims must be >= 0");
        if (overflow > 0) throw std::bad_array_new_length();  // beyond 64 bits
        // The count so far and this extent, checked as a shape: a pickle is
        // refused at the first extent that takes it beyond the limit.
        const long long so_far[] = {count, extent};
        count = tensor::checked_element_count(2, so_far);
        extents.push_back(static_cast<int>(extent));
    }
    if (extents.size() > static_cast<size_t>(INT_MAX)) throw std::bad_array_new_length();
    return extents;
}

FloatTensor tensor_from_bytes(const std::vector<int>& dims, const py::handle& data) {
    const int rank = static_cast<int>(dims.size());
    const int count = tensor::checked_element_count(rank, dims.data());
    HeldBuffer buffer;
    if (!buffer.acquire(data.ptr(), PyBUF_SIMPLE)) {
        propagate_interrupts();
        py::raise_from(PyExc_RuntimeError, "_rebuild_tensor: data must be a contiguous bytes-like object");
        throw py::error_already_set();
    }
    const Py_ssize_t expected = static_cast<Py_ssize_t>(count) * static_cast<Py_ssize_t>(sizeof(float));
    if (buffer.view().len != expected)
        throw std::runtime_error("_rebuild_tensor: data holds " + std::to_string(buffer.view().len) +
                                 " bytes where the dims need " + std::to_string(expected));
    FloatTensor result(rank, dims.data(), tensor::uninitialized);
    if (expected > 0) std::memcpy(result.values, buffer.view().buf, static_cast<size_t>(expected));
    return result;
}

// Builds an unbuilt instance with the given tensor, as Tensor.__init__ ends,
// but without calling any Python code: Tensor.__init__ may have been rebound
// to a function that views the instance, and replacing the elements after it
// would free memory that view still points to.
void install_tensor(const py::object& instance, FloatTensor&& tensor) {
    const py::detail::type_info* info = py::detail::get_type_info(typeid(FloatTensor));
    auto* raw = reinterpret_cast<py::detail::instance*>(instance.ptr());
    auto owned = std::make_unique<FloatTensor>(std::move(tensor));
    raw->get_value_and_holder(info).value_ptr() = owned.get();
    info->init_instance(raw, nullptr);  // the holder now owns the tensor
    owned.release();
}

py::object rebuild_tensor(const py::object& cls, const py::object& dims, const py::object& data) {
    const py::object base = tensor_class();
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), reinterpret_cast<PyTypeObject*>(base.ptr())))
        throw std::runtime_error("_rebuild_tensor: cls must be Tensor or a subclass of it");
    // Every check and the copy happen before any Python code of the class runs.
    FloatTensor rebuilt = tensor_from_bytes(checked_dims(dims), data);
    if (cls.is(base)) return py::cast(std::move(rebuilt));

    py::object instance = cls.attr("__new__")(cls);
    const TensorObject made = probe_tensor(instance);
    if (!PyObject_TypeCheck(instance.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr())) || made.built != nullptr)
        throw std::runtime_error("_rebuild_tensor: cls.__new__ must return a new, uninitialised instance of cls");
    install_tensor(instance, std::move(rebuilt));
    return instance;
}

// pybind11's own functions pickle by way of an eval() of an import
// expression. The rebuild function is a plain builtin of the module instead,
// so that a tensor's pickle names nothing but _quarnel._rebuild_tensor and
// _quarnel.Tensor, and unpicklers that allow only those can read it.
PyObject* rebuild_tensor_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "_rebuild_tensor() takes exactly 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    try {
        return rebuild_tensor(py::reinterpret_borrow<py::object>(args[0]), py::reinterpret_borrow<py::object>(args[1]),
                              py::reinterpret_borrow<py::object>(args[2]))
            .release()
            .ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();  // the module's usual translation
    }
    return nullptr;
}

PyMethodDef rebuild_tensor_def = {"_rebuild_tensor",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&rebuild_tensor_entry)),
                                  METH_FASTCALL, rebuild_doc};

}  // namespace

void bind_tensor_pickling(py::class_<FloatTensor>& cls) {
    cls.def("__reduce_ex__", &reduce_tensor, py::arg("protocol"), reduce_ex_doc);
    cls.def(
        "__reduce__", [](const py::object& self) { return reduce_tensor(self, 0); },
        "Pickling and copying: as __reduce_ex__ with the elements as bytes.");
}

void bind_tensor_rebuild(py::module_& m) {
    const py::object module_name = m.attr("__name__");
    PyObject* function = PyCFunction_NewEx(&rebuild_tensor_def, m.ptr(), module_name.ptr());
    if (function == nullptr) throw py::error_already_set();
    m.add_object("_rebuild_tensor", py::reinterpret_steal<py::object>(function));
}

}  // namespace quarnel_python
