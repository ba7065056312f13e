#include "common/registry.h"

#include <Python.h>

#include <cstring>

#include <opencv2/core.hpp>

#include "trevok/errors.h"

namespace nb = nanobind;

namespace trevok::bind {

std::vector<Binder>& binders() {
  static std::vector<Binder> all;
  return all;
}

namespace {

// A core message as text: bytes of a file name that are not UTF-8 show as U+FFFD.
nb::object text(const char* message) {
  return nb::steal(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
}

void raise_with(PyObject* type, const char* message) { PyErr_SetObject(type, text(message).ptr()); }

// OSError(errno, strerror, filename) picks the subclass (FileNotFoundError for
// ENOENT, PermissionError for EACCES, ...) the way the interpreter does.
// A told OSError keeps its message as its whole text: the subclass chosen by errno
// is built from the message alone and then given the errno.
void raise_os_error(const OSError& e) {
  if (e.whole_message) {
    nb::object probe = nb::steal(PyObject_CallFunction(PyExc_OSError, "iO", e.errno_value, text(e.what()).ptr()));
    if (!probe.is_valid()) return;
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(probe.ptr()));
    nb::object exc = type(text(e.what()));
    exc.attr("errno") = e.errno_value;
    PyErr_SetObject(type.ptr(), exc.ptr());
    return;
  }
  nb::object filename = e.filename.empty()
                            ? nb::none()
                            : nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.filename.data(),
                                                                         static_cast<Py_ssize_t>(e.filename.size())));
  nb::object exc = nb::steal(PyObject_CallFunction(PyExc_OSError, "iOO", e.errno_value, text(e.what()).ptr(),
                                                   filename.ptr()));
  if (!exc.is_valid()) return;  // the call itself raised; keep that error
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void raise_xml_error(const XmlSyntaxError& e) {
  nb::module_ expat = nb::module_::import_("xml.etree.ElementTree");
  nb::object parse_error = expat.attr("ParseError");
  nb::object exc = parse_error(text(e.what()));
  exc.attr("position") = nb::make_tuple(e.line, e.column);
  PyErr_SetObject(parse_error.ptr(), exc.ptr());
}

void raise_json_error(const JsonSyntaxError& e) {
  nb::object error = nb::module_::import_("json").attr("JSONDecodeError");
  PyErr_SetObject(error.ptr(), error(text(e.what()), nb::str(""), 0).ptr());
}

}  // namespace

// The one map from the core's error kinds to Python exceptions, for every module.
void install_error_translators(nb::module_&) {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const ValueError& e) {
      raise_with(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
      raise_with(PyExc_TypeError, e.what());
    } catch (const KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, text(e.what()).ptr());
    } catch (const IndexError& e) {
      raise_with(PyExc_IndexError, e.what());
    } catch (const ZeroDivisionError& e) {
      raise_with(PyExc_ZeroDivisionError, e.what());
    } catch (const OSError& e) {
      raise_os_error(e);
    } catch (const XmlSyntaxError& e) {
      raise_xml_error(e);
    } catch (const JsonSyntaxError& e) {
      raise_json_error(e);
    } catch (const RuntimeError& e) {
      raise_with(PyExc_RuntimeError, e.what());
    } catch (const cv::Exception& e) {
      PyErr_SetString(PyExc_RuntimeError, ("OpenCV: " + e.err).c_str());
    }
  });
}

}  // namespace trevok::bind
