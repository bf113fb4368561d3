// kelvo._kelvo: the extension behind the kelvo package (kelvo/__init__.py).
#include "common.h"

PYBIND11_MODULE(_kelvo, m) {
  namespace py = pybind11;
  m.doc() = "Kelvo's C interface for Python; import kelvo, not this module.";
  // Each docstring opens with its own signature (docs.h).
  py::options options;
  options.disable_function_signatures();
  kelvo_py::BindTypes(m);
  kelvo_py::BindRecord(m);
  kelvo_py::BindGroups(m);
  kelvo_py::BindDatabases(m);
  kelvo_py::BindBuilder(m);  // derived from the owners' base that BindDatabases made
  kelvo_py::BindChanges(m);
  m.def("_setup", &kelvo_py::Setup);
}
