// Table scans and writes through polars.
#include "python/catalog/table_io.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "catalog_client/registry.h"
#include "catalog_client/table_write_lock.h"
#include "python/binding/arguments.h"
#include "python/binding/convert.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/fields.h"
#include "python/binding/held_object.h"
#include "python/binding/py_ref.h"
#include "python/catalog/catalog_errors.h"
#include "python/catalog/credentials.h"
#include "python/error/binding_error.h"
#include "python/error/raise_binding_error.h"
#include "python/types/catalog_records.h"
#include "python/types/frame_convert.h"

namespace morvel::py::catalog {

// The client's engine half: registry, checks, write serialisation.
using namespace ::morvel::catalog_client;

// Used as a method's doc, the text before the "--" line is what CPython offers as the signature
// and the rest is the help text, so that first part must keep its form and match the parameter
// list in scan_table.
const char* const kScanTableDoc =
    "scan_table(catalog_name, namespace, table_name, credential_provider=..., "
    "storage_options=None)\n--\n\n"
    "Scan a catalog table's Parquet data lazily through polars.\n\n"
    "Args:\n"
    "    catalog_name (str), namespace (str), table_name (str): the table.\n"
    "    credential_provider (str | dict[str, str] | None): \"auto\" (the default) or None read\n"
    "        cloud credentials from the environment; a dict gives them.\n"
    "    storage_options (dict[str, str] | None): options over the provider's, passed to\n"
    "        polars.scan_parquet as keyword arguments.\n\n"
    "Returns:\n"
    "    polars.LazyFrame: the result of polars.scan_parquet over the table's location.\n\n"
    "Example:\n"
    "    Catalog.scan_table(\"main\", \"default\", \"users\").collect()\n\n"
    "Raises:\n"
    "    ValueError: an invalid name or location, or a missing catalog, namespace or table.\n"
    "    MorvelError: polars missing, no storage location, an unsupported format, an invalid\n"
    "        credential provider.";

const char* const kWriteTableDoc =
    "write_table(df, catalog_name, namespace, table_name, delta_mode=\"error\", "
    "storage_location=None, credential_provider=..., storage_options=None, "
    "primary_key=None)\n--\n\n"
    "Write a polars DataFrame or LazyFrame to a catalog table as Parquet.\n\n"
    "An absent table is registered from the frame's schema at storage_location first\n"
    "(append, overwrite and merge).\n\n"
    "Args:\n"
    "    df (polars.DataFrame | polars.LazyFrame): the rows; a LazyFrame is collected.\n"
    "    catalog_name (str), namespace (str), table_name (str): the table.\n"
    "    delta_mode (str): \"error\" (the default: refuse an existing table), \"ignore\"\n"
    "        (leave an existing table), \"append\", \"overwrite\" or \"merge\" (replace the\n"
    "        rows whose primary_key occurs in df).\n"
    "    storage_location (str | None): where a new table's data goes.\n"
    "    credential_provider (str | dict[str, str] | None): as for scan_table.\n"
    "    storage_options (dict[str, str] | None): as for scan_table.\n"
    "    primary_key (Sequence[str] | None): the key columns of merge.\n\n"
    "Returns:\n"
    "    None\n\n"
    "Example:\n"
    "    Catalog.write_table(df, \"main\", \"default\", \"users\", delta_mode=\"append\",\n"
    "                        storage_location=\"/data/users.parquet\")\n\n"
    "Raises:\n"
    "    ValueError: an invalid name or location, or a missing catalog or namespace.\n"
    "    MorvelError: polars missing, an existing or missing table for the mode, no storage\n"
    "        location, merge without primary_key, an unsupported format or delta_mode.";

// Cuts the parameters off a rendered dtype and looks up what is left: "Datetime(time_unit='us')"
// becomes "Datetime" and gives "TIMESTAMP". A dtype without a row keeps its bare name, so
// "List(Int64)" gives "List". That fallback is a view into `rendered`, so the caller must copy the
// result before the rendered text goes away.
std::string_view type_name_from_dtype(std::string_view rendered) {
  // Without a "(" the find gives npos, and substr then takes the whole text.
  const std::string_view base = rendered.substr(0, rendered.find('('));
  struct Row {
    std::string_view dtype;
    std::string_view type_name;
  };
  static constexpr Row kRows[] = {
      {"Int8", "INTEGER"},       {"Int16", "INTEGER"},  {"Int32", "INTEGER"},
      {"Int64", "BIGINT"},       {"Utf8", "TEXT"},      {"String", "TEXT"},
      {"Binary", "BLOB"},        {"Float32", "FLOAT"},  {"Float64", "DOUBLE"},
      {"Boolean", "BOOLEAN"},    {"Date", "TIMESTAMP"}, {"Time", "TIMESTAMP"},
      {"Datetime", "TIMESTAMP"},
  };
  for (const Row& row : kRows) {
    if (row.dtype == base) return row.type_name;
  }
  return base;
}

namespace table_io_impl {
namespace {

namespace fs = std::filesystem;
using BKind = BindingError::Kind;

// Returns the null of binding_error_to_py, so a caller can raise and return in one statement.
// Kinds that carry no text use the empty default.
PyObject* raise_binding(BKind kind, std::string text = {}) {
  return binding_error_to_py(BindingError(kind, std::move(text)));
}

CatalogRegistry& registry() { return CatalogRegistry::process(); }

// Per-thread polars state. The scan callable is a HeldObject: a thread's storage is dropped
// as the thread ends, when it may not hold the interpreter lock.
enum class PolarsAvailability : uint8_t { Unknown, Available, Unavailable };
// Used by write_table alone; scan_table relies on scan_parquet_cache instead. The two can
// therefore disagree in one thread: after a failed import, writes keep failing while a scan tries
// the import again.
thread_local PolarsAvailability polars_availability = PolarsAvailability::Unknown;
thread_local HeldObject scan_parquet_cache;

// write_table's check: a failed import is remembered for the life of the thread.
bool polars_available_for_write() {
  if (polars_availability == PolarsAvailability::Unknown) {
    PyRef polars = PyRef::steal(PyImport_ImportModule("polars"));
    if (polars) {
      polars_availability = PolarsAvailability::Available;
    } else {
      // Whatever the import raised is dropped, and the caller gets the PolarsMissing error
      // instead. Later calls in this thread raise that error without another import.
      PyErr_Clear();
      polars_availability = PolarsAvailability::Unavailable;
    }
  }
  if (polars_availability == PolarsAvailability::Available) return true;
  raise_binding(BKind::PolarsMissing);
  return false;
}

// A borrowed polars.scan_parquet of this thread; a failed import is tried again next time.
PyObject* cached_scan_parquet() {
  if (scan_parquet_cache.get() != nullptr) return scan_parquet_cache.get();
  PyRef polars = PyRef::steal(PyImport_ImportModule("polars"));
  if (!polars) {
    PyErr_Clear();
    raise_binding(BKind::PolarsMissing);
    return nullptr;
  }
  // A polars module without scan_parquet leaves the AttributeError pending and is not reported as
  // missing polars.
  PyRef scan = PyRef::steal(PyObject_GetAttrString(polars.get(), "scan_parquet"));
  if (!scan) return nullptr;
  // The cache is filled once both the import and the lookup have succeeded, so a failure leaves it
  // empty and the next call starts over.
  scan_parquet_cache = HeldObject::borrow(scan.get());
  return scan_parquet_cache.get();
}

// callable(*positional, **kwargs); `kwargs` may be null.
PyObject* call(PyObject* callable, std::initializer_list<PyObject*> positional,
               PyObject* kwargs = nullptr) {
  PyRef args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
  if (!args) return nullptr;
  Py_ssize_t i = 0;
  for (PyObject* item : positional) {
    // PyTuple_SetItem takes over a reference, while the items are borrowed from the caller, so
    // each gets one more first. Without it, freeing the tuple would release the caller's objects.
    Py_INCREF(item);
    PyTuple_SetItem(args.get(), i++, item);
  }
  return PyObject_Call(callable, args.get(), kwargs);
}

// A missing method comes back as null with the AttributeError pending. This is how an object that
// is not a polars frame gets refused, for example at write_parquet.
PyObject* call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> positional,
                      PyObject* kwargs = nullptr) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!method) return nullptr;
  return call(method.get(), positional, kwargs);
}

// The keyword arguments of the options: a dict, or empty with no exception when there are none.
bool kwargs_of(const ResolvedStorageOptions& options, PyRef& out) {
  // options_to_kwargs returns null both for no options and for a failure, and the pending
  // exception tells them apart. No exception may be pending on entry, or an empty map would be
  // taken for a failure.
  out = PyRef::steal(options_to_kwargs(options));
  return out || PyErr_Occurred() == nullptr;
}

// Where a local location's file lives, and the location of a temporary file beside it written
// in the same form (a file:// URI stays one, so polars treats both alike).
struct LocalFile {
  // `path` is the final file and the target of the rename. temp_path and temp_location name the
  // same temporary file, the first for file system calls and the second for polars.
  fs::path path;
  fs::path temp_path;
  std::string temp_location;
};

// Together with the process id this keeps temporary names apart: threads of one process draw
// different numbers, and processes alive on one machine have different ids.
std::atomic<uint64_t> temp_counter{0};

// A plain path (with "~" expanded as polars expands it), or "file://" (any case) with an
// absolute path; other locations (cloud, a file URI naming a host) are written where they
// are and leave `out` empty. False with the exception set when the expansion fails.
bool local_file_of(std::string_view location, std::optional<LocalFile>& out) {
  out.reset();
  std::string_view prefix;
  std::string path(location);
  const size_t sep = location.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme(location.substr(0, sep));
    // tolower is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file") return true;
    prefix = location.substr(0, sep + 3);
    path = std::string(location.substr(sep + 3));
    if (!path.starts_with('/')) return true;
  } else if (path.starts_with('~')) {
    // The rename needs the real path, since the C library does not expand "~". The temporary
    // location is built from the expanded path too, so both name the same directory.
    PyRef os_path = PyRef::steal(PyImport_ImportModule("os.path"));
    if (!os_path) return false;
    PyRef given = PyRef::steal(py_str(path));
    if (!given) return false;
    PyRef expanded = PyRef::steal(call_method(os_path.get(), "expanduser", {given.get()}));
    if (!expanded || !to_str(expanded.get(), path)) return false;
  }
  // For "/data/users.parquet" the last slash is at 5, so dir is "/data/" and name is
  // "users.parquet". In process 412 with the counter at 0 the temporary file is
  // "/data/.users.parquet.morvel-412-0.tmp". Without a slash dir is empty and both files are in
  // the working directory.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(dir.size());
  // A path that ends in a slash, "." or ".." names a directory and not a file to rename over.
  // `out` stays empty, so polars gets the location as given and reports its own error if it cannot
  // write there.
  if (name.empty() || name == "." || name == "..") return true;
  // The temporary file must share the directory of the final one, because rename cannot move a
  // file from one file system to another.
  const std::string temp_name = "." + name + ".morvel-" + std::to_string(getpid()) + "-" +
                                std::to_string(temp_counter.fetch_add(1)) + ".tmp";
  LocalFile f;
  f.path = fs::path(path);
  f.temp_path = fs::path(dir + temp_name);
  f.temp_location = std::string(prefix) + dir + temp_name;
  out = std::move(f);
  return true;
}

// Removes a temporary file, keeping the pending Python exception.
void discard_temp(const fs::path& temp) {
  std::error_code ignored;
  // The overload with an error code does not throw for file system errors, and a file that was
  // never created is not an error for it. No Python call is made, which is what leaves the pending
  // exception alone.
  fs::remove(temp, ignored);
}

// frame.write_parquet(location, **kwargs). A local file is written beside its place and
// renamed over it, so readers and a failed or killed write see the old file or the new one,
// never a part.
bool write_parquet_file(PyObject* frame, const std::string& location, PyObject* kwargs) {
  std::optional<LocalFile> local;
  if (!local_file_of(location, local)) return false;
  // Without a local file there is nothing to rename, so polars writes directly to the location and
  // the old-or-new promise does not cover this case.
  if (!local) {
    PyRef target = PyRef::steal(py_str(location));
    if (!target) return false;
    PyRef written = PyRef::steal(call_method(frame, "write_parquet", {target.get()}, kwargs));
    return static_cast<bool>(written);
  }
  PyRef target = PyRef::steal(py_str(local->temp_location));
  if (!target) return false;
  PyRef written = PyRef::steal(call_method(frame, "write_parquet", {target.get()}, kwargs));
  // polars may have written part of the file before it failed, so the temporary file is removed.
  // The final file has not been touched yet.
  if (!written) {
    discard_temp(local->temp_path);
    return false;
  }
  // On POSIX systems rename replaces an existing target in one step. A reader that already has the
  // old file open keeps reading the old data.
  if (std::rename(local->temp_path.c_str(), local->path.c_str()) != 0) {
    // Removing the temporary file may change errno, from which the OSError is built, so the
    // rename's value is kept and put back.
    const int err = errno;
    discard_temp(local->temp_path);
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, local->path.c_str());
    return false;
  }
  return true;
}

// Sets `missing` when the location is a local file that does not exist yet (a table made by
// create_table before its first write). False with the exception set on failure.
bool local_file_missing(const std::string& location, bool& missing) {
  std::optional<LocalFile> local;
  if (!local_file_of(location, local)) return false;
  std::error_code ec;
  // A clean "not found" leaves `ec` clear; a failed check, such as a directory without access,
  // sets it. The file then does not count as missing, so write_table_combined goes on to read it
  // and fails there, and does not replace rows it could not see. Locations that are not local
  // never count as missing.
  missing = local && !fs::exists(local->path, ec) && !ec;
  return true;
}

// polars.scan_parquet(location, **kwargs).collect()
PyObject* read_existing(PyObject* polars, const std::string& location, PyObject* kwargs) {
  PyRef scan = PyRef::steal(PyObject_GetAttrString(polars, "scan_parquet"));
  PyRef target = PyRef::steal(py_str(location));
  if (!scan || !target) return nullptr;
  PyRef lazy = PyRef::steal(call(scan.get(), {target.get()}, kwargs));
  if (!lazy) return nullptr;
  // collect brings the rows into memory, so the later write to the same location no longer depends
  // on the file they came from.
  return call_method(lazy.get(), "collect", {});
}

// polars.concat([first, second])
PyObject* concat_two(PyObject* polars, PyObject* first, PyObject* second) {
  PyRef list = PyRef::steal(PyList_New(2));
  if (!list) return nullptr;
  // PyList_SetItem takes over a reference, and both frames still belong to the caller, so each
  // gets one more before it goes into the list.
  Py_INCREF(first);
  PyList_SetItem(list.get(), 0, first);
  Py_INCREF(second);
  PyList_SetItem(list.get(), 1, second);
  return call_method(polars, "concat", {list.get()});
}

// The old data is not read: the frame alone becomes the table's content. write_resolved also uses
// this for the first write of a new table, whatever the mode.
bool write_table_overwrite(PyObject* frame, const std::string& location,
                           const ResolvedStorageOptions& options) {
  PyRef kwargs;
  if (!kwargs_of(options, kwargs)) return false;
  return write_parquet_file(frame, location, kwargs.get());
}

// The existing rows, then the frame's (merge: the existing rows whose key the frame lacks).
// A local table without a file yet gets the frame alone.
bool write_table_combined(PyObject* frame, const std::string& location,
                          const std::vector<std::string>* primary_key,
                          const ResolvedStorageOptions& options) {
  PyRef kwargs;
  // The same keyword arguments serve the read and the write, so the options must be ones that both
  // scan_parquet and write_parquet accept.
  if (!kwargs_of(options, kwargs)) return false;
  PyRef polars = PyRef::steal(PyImport_ImportModule("polars"));
  if (!polars) return false;
  bool missing = false;
  if (!local_file_missing(location, missing)) return false;
  // With no old rows an append and a merge come to the same thing, so the key columns are not
  // looked at here.
  if (missing) return write_parquet_file(frame, location, kwargs.get());
  PyRef existing = PyRef::steal(read_existing(polars.get(), location, kwargs.get()));
  if (!existing) return false;
  // A null primary_key means append: the existing rows are kept whole and the join is skipped.
  if (primary_key != nullptr) {
    PyRef on = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(primary_key->size())));
    if (!on) return false;
    for (size_t i = 0; i < primary_key->size(); ++i) {
      PyObject* name = py_str((*primary_key)[i]);
      if (name == nullptr) return false;
      // The list takes over the new reference, so `name` is not released here. An early return
      // frees the list with the names set so far; its unset slots are null, which the list's
      // cleanup accepts.
      PyList_SetItem(on.get(), static_cast<Py_ssize_t>(i), name);
    }
    PyRef join_kwargs = PyRef::steal(PyDict_New());
    PyRef anti = PyRef::steal(py_str("anti"));
    if (!join_kwargs || !anti || PyDict_SetItemString(join_kwargs.get(), "on", on.get()) != 0 ||
        PyDict_SetItemString(join_kwargs.get(), "how", anti.get()) != 0) {
      return false;
    }
    // The anti join keeps the existing rows whose key does not occur in the frame. With existing
    // ids 1, 2, 3 and a frame of ids 2, 4, it leaves 1 and 3, and the concat below gives 1, 3, 2,
    // 4. The frame's own rows are not compared with each other, so a key it holds twice is written
    // twice.
    existing = PyRef::steal(call_method(existing.get(), "join", {frame}, join_kwargs.get()));
    if (!existing) return false;
  }
  // Old rows come first, then the new ones. polars stacks the two frames vertically by default, so
  // a frame whose columns do not fit the table raises here, before anything is written.
  PyRef combined = PyRef::steal(concat_two(polars.get(), existing.get(), frame));
  if (!combined) return false;
  return write_parquet_file(combined.get(), location, kwargs.get());
}

// Registers the table with the frame's columns (every one nullable, positions in schema
// order) and the lower-case format "parquet".
bool register_table_from_frame(const std::string& catalog_name, const std::string& ns,
                               const std::string& table_name, PyObject* frame,
                               const std::string& location) {
  PyRef schema = PyRef::steal(PyObject_GetAttrString(frame, "schema"));
  if (!schema) return false;
  // PyDict_Check also accepts subclasses of dict, so a schema object derived from dict passes.
  if (!PyDict_Check(schema.get())) return raise_not_instance(schema.get(), "dict");
  std::vector<CatalogColumn> columns;
  // Rendering a dtype with str() can run Python code that changes the dict, so this walk is
  // guarded, unlike the plain PyDict_Next in credentials.cpp.
  GuardedDictWalk walk(schema.get());
  PyRef key, value;
  // next gives 0 at the end and a negative value with an exception set on failure; other values
  // mean that key and value hold an entry.
  for (int step; (step = walk.next(key, value)) != 0;) {
    if (step < 0) return false;
    CatalogColumn column;
    if (!to_str(key.get(), column.name)) return false;
    PyRef rendered = PyRef::steal(PyObject_Str(value.get()));
    std::string text;
    if (!rendered || !to_str(rendered.get(), text)) return false;
    // type_name_from_dtype may return a view into `text`, which ends with this round of the loop,
    // so the name is copied.
    column.type_name = std::string(type_name_from_dtype(text));
    // Read before the push, so positions start at 0: the first column gets 0, the second 1.
    column.position = columns.size();
    columns.push_back(std::move(column));
  }
  // The optional lets the result be made while the lock is released and read after it is held
  // again, since raising an exception needs the lock. The registry call gets C++ values only and
  // touches no Python object.
  std::optional<CatalogResult<void>> created;
  {
    ReleasedInterpreter released;
    created.emplace(registry().create_table(catalog_name, ns, table_name, std::move(columns),
                                            location, std::string("parquet")));
  }
  // Once this fails, write_resolved returns without calling undo_registration, so a registration
  // that someone else made is not deleted.
  if (!*created) {
    map_create_table_error(created->error());
    return false;
  }
  return true;
}

// Drops the registration this call made, keeping the pending exception. Runs under the
// table's write guard, so no other write of the table can have used the registration.
void undo_registration(const std::string& catalog_name, const std::string& ns,
                       const std::string& table_name) {
  // The write's exception is set aside before the lock is released and put back afterwards, so the
  // caller sees why the write failed. The result of the deletion is dropped for the same reason.
  // PyErr_Restore takes the three references back, so none is released here.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  {
    ReleasedInterpreter released;
    (void)registry().delete_table(catalog_name, ns, table_name);
  }
  PyErr_Restore(type, value, traceback);
}

// Decides whether write_table takes the table's write guard and whether write_resolved may change
// data. Names must match exactly: "Append" is not a writing mode and ends as unsupported.
bool is_writing_mode(const std::string& mode) {
  return mode == "append" || mode == "overwrite" || mode == "merge";
}

// The parsed arguments of write_table.
struct WriteRequest {
  // This pointer and credential_provider own nothing. The PyRefs in write_table keep both objects
  // alive until write_resolved has returned.
  PyObject* frame = nullptr;  // borrowed from the call (or the collected frame)
  std::string catalog_name, ns, table_name;
  std::string delta_mode = "error";
  std::optional<std::string> storage_location;
  PyObject* credential_provider = nullptr;  // borrowed; "auto" when omitted
  std::optional<ResolvedStorageOptions> storage_options;
  std::optional<std::vector<std::string>> primary_key;
};

// Null stands for options that were not given, as resolve_storage_credentials expects.
const ResolvedStorageOptions* explicit_options(const WriteRequest& r) {
  return r.storage_options ? &*r.storage_options : nullptr;
}

bool resolve_options(const WriteRequest& r, const std::string& location,
                     ResolvedStorageOptions& out) {
  auto resolved = resolve_storage_credentials(r.credential_provider, explicit_options(r), location);
  if (!resolved) return false;
  out = std::move(*resolved);
  return true;
}

// Steps from the registry lookups on; for the writing modes the caller holds the table's write
// guard.
PyObject* write_resolved(const WriteRequest& r) {
  const std::string& mode = r.delta_mode;
  // Shortcut for writes to an existing table that has a location. If the lookup fails or finds no
  // location, nothing is raised here: the code falls through to get_table below, which sorts out
  // the error or leads to registering the table.
  if (mode == "append" || mode == "overwrite") {
    auto target = registry().resolve_scan_table(r.catalog_name, r.ns, r.table_name);
    if (target && target->data_source_format != "PARQUET") {
      return raise_binding(BKind::UnsupportedFormat, target->data_source_format);
    }
    if (target && target->storage_location) {
      const std::string& location = *target->storage_location;
      ResolvedStorageOptions options;
      // A local path with neither a provider of its own nor options needs no credentials, so the
      // environment is not read and `options` stays empty. polars is then called without keyword
      // arguments.
      const bool plain = is_local_location(location) && is_auto_provider(r.credential_provider) &&
                         !r.storage_options;
      if (!plain && !resolve_options(r, location, options)) return nullptr;
      // The null passed for the key columns makes this an append; merge does not take this
      // shortcut.
      const bool written = mode == "overwrite"
                               ? write_table_overwrite(r.frame, location, options)
                               : write_table_combined(r.frame, location, nullptr, options);
      if (!written) return nullptr;
      Py_RETURN_NONE;
    }
  }
  std::optional<CatalogResult<TableEntry>> found;
  {
    ReleasedInterpreter released;
    found.emplace(registry().get_table(r.catalog_name, r.ns, r.table_name));
  }
  // Of the lookup errors only a missing table goes on, as it may be created below. A missing
  // catalog or namespace is raised as it is.
  if (!*found && !found->error().get_if<CatalogRegistryErrorKinds::TableNotFound>()) {
    return catalog_error_to_py(found->error());
  }
  if (*found) {
    const TableEntry& entry = **found;
    // The stored format is compared without regard to case or outer white space, so " parquet "
    // counts as "PARQUET". An entry without a format becomes an empty text and is refused. The
    // trimmed text is copied within this statement, because value_or returns a temporary that ends
    // with it.
    std::string format(trim_white_space(entry.data_source_format.value_or("")));
    for (char& c : format) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Format and location are checked before the mode, so an "error" or "ignore" write to a table
    // in another format reports the format and not that the table exists.
    if (format != "PARQUET") return raise_binding(BKind::UnsupportedFormat, format);
    if (!entry.storage_location) return raise_binding(BKind::StorageLocationRequired);
    // An existing table is written where its entry says. The storage_location argument is not used
    // on this path.
    const std::string& location = *entry.storage_location;
    if (!check_storage_location(location)) return nullptr;
    if (mode == "error") return raise_binding(BKind::TableAlreadyExists, r.table_name);
    if (mode == "ignore") Py_RETURN_NONE;
    if (mode == "merge" && !r.primary_key) return raise_binding(BKind::MergeRequiresPrimaryKey);
    // Must come after "error" and "ignore" have returned, since is_writing_mode is false for them
    // too. A mode such as "upsert" ends here, before credentials are read or data is touched.
    if (!is_writing_mode(mode)) return internal_error("Unsupported delta_mode: " + mode);
    ResolvedStorageOptions options;
    if (!resolve_options(r, location, options)) return nullptr;
    bool written = false;
    if (mode == "overwrite") {
      written = write_table_overwrite(r.frame, location, options);
    } else {
      // Append and merge share this call and differ in the key columns. The pointer is taken for
      // merge alone, where the check above has made sure that primary_key is present.
      written = write_table_combined(r.frame, location, mode == "merge" ? &*r.primary_key : nullptr,
                                     options);
    }
    if (!written) return nullptr;
    Py_RETURN_NONE;
  }
  // From here on the table does not exist. These two modes never create one, so both report the
  // missing target, "ignore" included.
  if (mode == "error" || mode == "ignore") {
    return raise_binding(BKind::WriteTargetNotFound, r.table_name);
  }
  if (mode == "merge" && !r.primary_key) return raise_binding(BKind::MergeRequiresPrimaryKey);
  if (!is_writing_mode(mode)) return internal_error("Unsupported delta_mode: " + mode);
  if (!r.storage_location) return raise_binding(BKind::StorageLocationRequired);
  const std::string& location = *r.storage_location;
  if (!check_storage_location(location)) return nullptr;
  // The entry is made before the data, so bad columns or a missing parent fail before a file is
  // written.
  if (!register_table_from_frame(r.catalog_name, r.ns, r.table_name, r.frame, location)) {
    return nullptr;
  }
  // A table whose first write failed would be left registered without data, and the next
  // "error" write would call it existing: the registration goes with the failure.
  ResolvedStorageOptions options;
  // Both steps stand in one condition so that refused credentials undo the entry just as a failed
  // write does. Append, overwrite and merge all start a new table from the frame alone, without
  // reading what may already be at the location.
  if (!resolve_options(r, location, options) ||
      !write_table_overwrite(r.frame, location, options)) {
    undo_registration(r.catalog_name, r.ns, r.table_name);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// A polars LazyFrame is collected; anything else (a polars DataFrame, or Morvel's own frames,
// which polars' calls then refuse) is used as it is.
PyObject* collect_if_lazy(PyObject* df) {
  PyRef polars = PyRef::steal(PyImport_ImportModule("polars"));
  if (!polars) return nullptr;
  PyRef lazy_type = PyRef::steal(PyObject_GetAttrString(polars.get(), "LazyFrame"));
  if (!lazy_type) return nullptr;
  // PyObject_IsInstance gives 1, 0 or -1, the last with an exception set, so the error must be
  // tested before the result is used as a yes or no.
  const int lazy = PyObject_IsInstance(df, lazy_type.get());
  if (lazy < 0) return nullptr;
  // The frame is returned with a reference added, so the caller owns the result whether it is the
  // frame itself or a newly collected one.
  if (lazy == 0) return PyRef::borrow(df).release();
  return call_method(df, "collect", {});
}

}  // namespace
}  // namespace table_io_impl

// Converts the arguments, checks the names, looks up the table, then hands its location to polars.
// The result is whatever scan_parquet returns, and the rows are not collected here.
PyObject* scan_table(PyObject*, PyObject* args, PyObject* kwargs) {
  using namespace table_io_impl;
  // The order here fixes the slot numbers used below: s[3] is the provider and s[4] the options.
  // Adding a parameter in the middle means renumbering both them and the size of `s`.
  static const Param params[] = {{"catalog_name", true},
                                 {"namespace", true},
                                 {"table_name", true},
                                 {"credential_provider", false},
                                 {"storage_options", false}};
  static const CallSpec spec = {"Catalog.scan_table()", params, {}};
  PyObject* s[5];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::string catalog_name, ns, table_name;
  std::optional<ResolvedStorageOptions> storage_options;
  if (!convert_argument(s[0], "catalog_name", catalog_name, to_str) ||
      !convert_argument(s[1], "namespace", ns, to_str) ||
      !convert_argument(s[2], "table_name", table_name, to_str) ||
      !convert_argument(s[4], "storage_options", storage_options, to_optional_storage_options)) {
    return nullptr;
  }
  // Only an omitted provider becomes "auto". An explicit None stays None, and is_auto_provider
  // treats the two alike.
  PyRef provider = s[3] != nullptr ? PyRef::borrow(s[3]) : PyRef::steal(py_str("auto"));
  if (!provider) return nullptr;
  // Names are checked before the lookup, so a malformed name is reported as such and not as a
  // missing catalog or table. check_identifier has already set the exception.
  if (!check_identifier(catalog_name) || !check_identifier(ns) || !check_identifier(table_name)) {
    return nullptr;
  }
  auto target = registry().resolve_scan_table(catalog_name, ns, table_name);
  if (!target) return catalog_error_to_py(target.error());
  if (!target->storage_location) return raise_binding(BKind::StorageLocationRequired);
  const std::string& location = *target->storage_location;
  if (!check_storage_location(location)) return nullptr;
  if (target->data_source_format != "PARQUET") {
    return raise_binding(BKind::UnsupportedFormat, target->data_source_format);
  }
  // Decides whether credentials are resolved at all. Passing storage_options={} counts as giving
  // options, so that call takes the longer way and reads the environment, even for a local path.
  const bool local =
      !storage_options && is_auto_provider(provider.get()) && is_local_location(location);
  PyObject* scan = cached_scan_parquet();
  if (scan == nullptr) return nullptr;
  PyRef keep_scan = PyRef::borrow(scan);  // the thread's cache may be replaced meanwhile
  PyRef path = PyRef::steal(py_str(location));
  if (!path) return nullptr;
  if (local) return call(scan, {path.get()});
  // The provider's type is checked in this call, so a wrong provider raises after the table has
  // been found and polars imported.
  auto resolved = resolve_storage_credentials(
      provider.get(), storage_options ? &*storage_options : nullptr, location);
  if (!resolved) return nullptr;
  PyRef scan_kwargs;
  // If nothing was resolved, scan_kwargs is null and scan_parquet is called with the path alone.
  if (!kwargs_of(*resolved, scan_kwargs)) return nullptr;
  return call(scan, {path.get()}, scan_kwargs.get());
}

PyObject* write_table(PyObject*, PyObject* args, PyObject* kwargs) {
  using namespace table_io_impl;
  static const Param params[] = {{"df", true},
                                 {"catalog_name", true},
                                 {"namespace", true},
                                 {"table_name", true},
                                 {"delta_mode", false},
                                 {"storage_location", false},
                                 {"credential_provider", false},
                                 {"storage_options", false},
                                 {"primary_key", false}};
  static const CallSpec spec = {"Catalog.write_table()", params, {}};
  // Slot 0, the frame, and slot 6, the provider, are used as Python objects; the other slots are
  // converted into `r` below.
  PyObject* s[9];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  WriteRequest r;
  if (!convert_argument(s[1], "catalog_name", r.catalog_name, to_str) ||
      !convert_argument(s[2], "namespace", r.ns, to_str) ||
      !convert_argument(s[3], "table_name", r.table_name, to_str) ||
      !convert_argument(s[4], "delta_mode", r.delta_mode, to_str) ||
      !convert_argument(s[5], "storage_location", r.storage_location, to_optional_str) ||
      !convert_argument(s[7], "storage_options", r.storage_options, to_optional_storage_options) ||
      !convert_argument(s[8], "primary_key", r.primary_key, to_optional_str_list)) {
    return nullptr;
  }
  PyRef provider = s[6] != nullptr ? PyRef::borrow(s[6]) : PyRef::steal(py_str("auto"));
  if (!provider) return nullptr;
  r.credential_provider = provider.get();
  // Runs before the name checks, so without polars a write reports that first, even for an invalid
  // name. scan_table has the opposite order.
  if (!polars_available_for_write()) return nullptr;
  if (!check_identifier(r.catalog_name) || !check_identifier(r.ns) ||
      !check_identifier(r.table_name)) {
    return nullptr;
  }
  // A given location is checked even when the table exists and its own location will be used.
  if (r.storage_location && !check_storage_location(*r.storage_location)) return nullptr;
  // A LazyFrame is collected before the write guard is taken, so a long query does not hold up
  // other writers of the table. It also means that the query runs even when the mode then refuses
  // or ignores the write.
  PyRef frame = PyRef::steal(collect_if_lazy(s[0]));
  if (!frame) return nullptr;
  r.frame = frame.get();
  // "error", "ignore" and unknown modes end without changing the table, so they do not wait for
  // the guard.
  if (!is_writing_mode(r.delta_mode)) return write_resolved(r);
  // Read, combine and rewrite run as one step per table; the wait gives the interpreter up.
  std::optional<TableWriteGuard> guard;
  {
    ReleasedInterpreter released;
    // The writer that holds the guard needs the interpreter lock to run polars. Waiting here with
    // that lock held would leave both threads waiting for each other.
    guard.emplace(r.catalog_name, r.ns, r.table_name);
  }
  // The guard lasts until this call has returned, so it also covers undo_registration when a first
  // write fails.
  return write_resolved(r);
}

}  // namespace morvel::py::catalog
