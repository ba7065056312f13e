#include "common/registry.h"

#include <Python.h>

#include <opencv2/core.hpp>

#include "trevok/errors.h"

namespace nb = nanobind;

namespace trevok::bind {

std::vector<Binder>& binders() {
  static std::vector<Binder> all;
  return all;
}

namespace {

// OSError(errno, strerror, filename) picks the subclass (FileNotFoundError for
// ENOENT, PermissionError for EACCES, ...) the way the interpreter does.
// A told OSError keeps its message as its whole text: the subclass chosen by errno
// is built from the message alone and then given the errno.
void raise_os_error(const OSError& e) {
  if (e.whole_message) {
    nb::object probe = nb::steal(PyObject_CallFunction(PyExc_OSError, "is", e.errno_value, e.what()));
    if (!probe.is_valid()) return;
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(probe.ptr()));
    nb::object exc = type(nb::str(e.what()));
    exc.attr("errno") = e.errno_value;
    PyErr_SetObject(type.ptr(), exc.ptr());
    return;
  }
  nb::object exc = nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", e.errno_value, e.what(),
                                                   e.filename.empty() ? Py_None
                                                                      : nb::str(e.filename.c_str()).ptr()));
  if (!exc.is_valid()) return;  // the call itself raised; keep that error
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void raise_xml_error(const XmlSyntaxError& e) {
  nb::module_ expat = nb::module_::import_("xml.etree.ElementTree");
  nb::object parse_error = expat.attr("ParseError");
  nb::object exc = parse_error(nb::str(e.what()));
  exc.attr("position") = nb::make_tuple(e.line, e.column);
  PyErr_SetObject(parse_error.ptr(), exc.ptr());
}

void raise_json_error(const JsonSyntaxError& e) {
  nb::object error = nb::module_::import_("json").attr("JSONDecodeError");
  PyErr_SetObject(error.ptr(), error(nb::str(e.what()), nb::str(""), 0).ptr());
}

}  // namespace

// The one map from the core's error kinds to Python exceptions, for every module.
void install_error_translators(nb::module_&) {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, nb::str(e.what()).ptr());
    } catch (const IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const ZeroDivisionError& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const OSError& e) {
      raise_os_error(e);
    } catch (const XmlSyntaxError& e) {
      raise_xml_error(e);
    } catch (const JsonSyntaxError& e) {
      raise_json_error(e);
    } catch (const RuntimeError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const cv::Exception& e) {
      PyErr_SetString(PyExc_RuntimeError, ("OpenCV: " + e.err).c_str());
    }
  });
}

}  // namespace trevok::bind
