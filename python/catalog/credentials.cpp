// Credential providers and storage options, and _resolve_credentials.
#include "python/catalog/credentials.h"

#include <string>

#include "python/binding/arguments.h"
#include "python/binding/convert.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/fields.h"
#include "python/binding/py_ref.h"

namespace morvel::py::catalog {
namespace credentials_impl {
namespace {

// Copies a dict of str to str into `out`, replacing values of names already there. The
// conversion errors name only types, never a value.
bool merge_str_dict(PyObject* dict, ResolvedStorageOptions& out) {
  // PyDict_Next needs the position to start at 0 and hands out borrowed references, so key and
  // value are not released here.
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // to_str runs no Python code, so the dict cannot change under the walk.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string name;
    std::string text;
    // A bad entry stops the walk with the earlier ones already in `out`. Both callers pass a local
    // map and drop it on failure, so a partial result never leaves this file.
    if (!to_str(key, name) || !to_str(value, text)) return false;
    out.insert_or_assign(std::move(name), std::move(text));
  }
  return true;
}

PyObject* resolve_credentials(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"storage_location", true}, {"credential_provider", false}, {"storage_options", false}};
  static const CallSpec spec = {"_resolve_credentials()", params, {}};
  // The slots follow the order of `params`: 0 is the location, 1 the provider, 2 the options. A
  // null slot is an argument that was not given.
  PyObject* s[3];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::string location;
  std::optional<ResolvedStorageOptions> storage_options;
  if (!convert_argument(s[0], "storage_location", location, to_str)) return nullptr;
  // An omitted provider becomes None, which reads the environment just as "auto" does.
  PyObject* provider = s[1] != nullptr ? s[1] : Py_None;
  if (!convert_argument(s[2], "storage_options", storage_options, to_optional_storage_options)) {
    return nullptr;
  }
  auto resolved = resolve_storage_credentials(
      provider, storage_options ? &*storage_options : nullptr, location);
  if (!resolved) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // PyDict_SetItem takes references of its own, so key and text are released at the end of each
  // round. An early return also frees the half-filled dict.
  for (const auto& [name, value] : *resolved) {
    PyRef key = PyRef::steal(py_str(name));
    PyRef text = PyRef::steal(py_str(value));
    if (!key || !text || PyDict_SetItem(dict.get(), key.get(), text.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyMethodDef resolve_credentials_method = {
    "_resolve_credentials",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry<resolve_credentials>)),
    METH_VARARGS | METH_KEYWORDS,
    "_resolve_credentials(storage_location, credential_provider=None, storage_options=None)\n"
    "--\n\n"
    "Resolve the storage options a catalog scan or write would pass for a location.\n\n"
    "Args:\n"
    "    storage_location (str): the table location; cloud schemes (s3://, gs://, az://,\n"
    "        abfs://) read their credentials from the environment. Not validated here.\n"
    "    credential_provider (None | str | dict[str, str]): None or \"auto\" read the\n"
    "        environment; a dict gives the options itself.\n"
    "    storage_options (dict[str, str] | None): options that override the provider's.\n\n"
    "Returns:\n"
    "    dict[str, str]: the resolved and merged storage options.\n\n"
    "Raises:\n"
    "    MorvelError: credential_provider is neither None, \"auto\" nor a dict[str, str].\n"
    "    TypeError: an argument, or an entry of the provider dict, of the wrong type."};

}  // namespace
}  // namespace credentials_impl

// The comparison is by exact text: "Auto" or "auto " gives false, and resolve_storage_credentials
// then refuses it as an unsupported provider.
bool is_auto_provider(PyObject* credential_provider) {
  if (credential_provider == Py_None) return true;
  if (!PyUnicode_Check(credential_provider)) return false;
  return PyUnicode_CompareWithASCIIString(credential_provider, "auto") == 0;
}

// `out` is assigned after the whole dict has converted, so a failure leaves it as it was. An empty
// dict gives a present but empty map, which callers can tell from None: the local shortcuts in
// table_io.cpp are taken for None but not for {}.
bool to_optional_storage_options(PyObject* obj, std::optional<ResolvedStorageOptions>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  if (!PyDict_Check(obj)) return raise_not_instance(obj, "dict");
  ResolvedStorageOptions options;
  if (!credentials_impl::merge_str_dict(obj, options)) return false;
  out = std::move(options);
  return true;
}

// The provider's type is settled first, so that is_auto_provider and to_str further down see only
// a str. The location matters just for the environment lookup; a dict provider is used without
// looking at it.
std::optional<ResolvedStorageOptions> resolve_storage_credentials(
    PyObject* credential_provider, const ResolvedStorageOptions* storage_options,
    std::string_view location) {
  ResolvedStorageOptions options;
  if (credential_provider == Py_None) {
    options = credential_options_from_env(location);
  } else if (PyDict_Check(credential_provider)) {
    if (!credentials_impl::merge_str_dict(credential_provider, options)) return std::nullopt;
  } else if (!PyUnicode_Check(credential_provider)) {
    internal_error("credential_provider must be \"auto\" or dict[str, str]");
    return std::nullopt;
  } else if (is_auto_provider(credential_provider)) {
    options = credential_options_from_env(location);
  } else {
    std::string name;
    if (!to_str(credential_provider, name)) return std::nullopt;
    internal_error("Unsupported credential_provider: " + name);
    return std::nullopt;
  }
  if (storage_options != nullptr) {
    // Explicit options go in last and so win. A provider of {"region": "a", "key": "k"} with
    // options {"region": "b"} gives {"region": "b", "key": "k"}.
    for (const auto& [name, value] : *storage_options) options.insert_or_assign(name, value);
  }
  return options;
}

PyObject* options_to_kwargs(const ResolvedStorageOptions& options) {
  // Null suits PyObject_Call, which takes null keyword arguments to mean none, so a call without
  // options needs no empty dict.
  if (options.empty()) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : options) {
    PyRef key = PyRef::steal(py_str(name));
    PyRef text = PyRef::steal(py_str(value));
    if (!key || !text || PyDict_SetItem(dict.get(), key.get(), text.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyMethodDef* resolve_credentials_def() { return &credentials_impl::resolve_credentials_method; }

}  // namespace morvel::py::catalog
