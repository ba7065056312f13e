// Every binding file adds its functions to the module of its folder with
//
//   TREVOK_BINDING(bind_splits) { m.def("split_key", ...); }
//
// so a new file needs no edit elsewhere. The module entry (module.cpp) installs
// the exception translators and then runs every registered binder.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace trevok::bind {

using Binder = void (*)(nanobind::module_&);

std::vector<Binder>& binders();

struct Registration {
  explicit Registration(Binder binder) { binders().push_back(binder); }
};

// Maps the core's error kinds (trevok/errors.h) to Python exceptions.
void install_error_translators(nanobind::module_& m);

}  // namespace trevok::bind

#define TREVOK_BINDING(name)                                              \
  static void name(nanobind::module_& m);                                 \
  static const ::trevok::bind::Registration name##_registration{&name};  \
  static void name(nanobind::module_& m)
