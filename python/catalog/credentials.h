// The Python half of credential resolution: which credential provider asks for the environment,
// how a provider (None, "auto" or a dict of str) and explicit storage options merge into the
// options a scan or write passes to polars, and the module function _resolve_credentials that
// shows the result to Python. Option values are secrets: no message built here shows one.
// Everything runs with the interpreter lock held and reads the environment anew.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "catalog_client/validation.h"

namespace morvel::py::catalog {

// The client's engine half: registry, checks, write serialisation.
using namespace ::morvel::catalog_client;

// True for None and for the str "auto" (exact); false for everything else, dicts included.
bool is_auto_provider(PyObject* credential_provider);

// Argument conversion of storage_options: None (absent) or a dict whose keys and values are
// all str. False with a TypeError set otherwise (the caller adds the parameter note).
bool to_optional_storage_options(PyObject* obj, std::optional<ResolvedStorageOptions>& out);

// The provider's options (the environment for None and "auto", the dict's entries for a dict),
// then `storage_options` over them. Null `storage_options` means none were given. Returns
// nullopt with the exception set: TypeError for a dict entry that is not str to str,
// MorvelError PY999 for any other provider.
std::optional<ResolvedStorageOptions> resolve_storage_credentials(
    PyObject* credential_provider, const ResolvedStorageOptions* storage_options,
    std::string_view location);

// A new dict of the options for a call's keyword arguments; an empty PyRef-able null without an
// exception when there are none. Check PyErr_Occurred() on null.
PyObject* options_to_kwargs(const ResolvedStorageOptions& options);

// The method definition of _resolve_credentials(storage_location, credential_provider=None,
// storage_options=None), process-lived.
PyMethodDef* resolve_credentials_def();

}  // namespace morvel::py::catalog
