// Rendering Python parameter values as SQL literals.
#include "python/embedded/sql/param_binder.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "python/binding/arguments.h"
#include "python/binding/classes.h"
#include "python/binding/convert.h"
#include "python/binding/py_ref.h"
#include "python/error/raise_binding_error.h"

namespace morvel::py {
namespace {

// A Decimal's fixed-point text longer than this is far past DECIMAL(38) and is refused before
// it is formatted (an exponent of a billion would build a gigabyte string under the lock).
constexpr long long kMaxDecimalTextLength = 80;

// The parser reads at most this many bytes of SQL text, so a longer vector literal could never
// run; iteration stops there instead of following an endless iterator with the lock held.
constexpr size_t kMaxVectorLiteralBytes = 1048576;

using embedded::ParamValue;

std::optional<ParamValue> as_literal(std::optional<std::string> literal) {
  if (!literal) return std::nullopt;
  return ParamValue::literal(std::move(*literal));
}

std::string param_name(size_t k) { return "params[" + std::to_string(k) + "]"; }

std::nullopt_t fail(BindingError::Kind kind, std::string text) {
  binding_error_to_py(BindingError(kind, std::move(text)));
  return std::nullopt;
}

std::nullopt_t fail_unsupported(PyObject* value, size_t k) {
  return fail(BindingError::Kind::UnsupportedParamType,
              param_name(k) + " は未対応の型です（実際: " + type_name_of(value) +
                  "）。対応型: None / bool / int / float / str / naive datetime / "
                  "数値シーケンス（ベクトル）");
}

std::string non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

std::nullopt_t fail_non_finite(double v, size_t k) {
  return fail(BindingError::Kind::InvalidParamValue, param_name(k) + ": 有限でない浮動小数点値（" +
                                                         non_finite_text(v) + "）は使用できません");
}

std::optional<ParamValue> float_param(double v, size_t k) {
  if (!std::isfinite(v)) return fail_non_finite(v, k);
  return ParamValue::of_double(v);
}

// The value of an int, or nothing with the exception set (the range refusal beyond 64 bits).
std::optional<int64_t> int_value(PyObject* value, size_t k) {
  long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    PyErr_Clear();
    return fail(BindingError::Kind::InvalidParamValue,
                param_name(k) + " の整数が 64bit 符号付き整数の範囲外です");
  }
  return v;
}

// The class module.name, imported once per process (the module keeps all its state process-wide)
// and kept: binding tests every parameter that is no None, bool, int, float or str against two
// classes, and an import per test was most of the cost of binding. Nothing with the exception
// set; the next call tries again. Interpreter lock held.
PyObject* cached_class(PyObject*& slot, const char* module, const char* name) {
  if (slot != nullptr) return slot;
  PyRef mod = PyRef::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  slot = PyObject_GetAttrString(mod.get(), name);  // kept for the life of the process
  return slot;
}

PyObject* datetime_class() {
  static PyObject* slot = nullptr;
  return cached_class(slot, "datetime", "datetime");
}

PyObject* decimal_class() {
  static PyObject* slot = nullptr;
  return cached_class(slot, "decimal", "Decimal");
}

// 1 when `value` is an instance of `cls`, 0 when not, -1 with the exception set (also when the
// class could not be had).
int is_instance_of(PyObject* value, PyObject* cls) {
  if (cls == nullptr) return -1;
  return PyObject_IsInstance(value, cls);
}

// Any text a parameter carries, a str's or a datetime's form: a NUL is refused in both.
std::optional<ParamValue> text_param(std::string text, size_t k) {
  if (text.find('\0') != std::string::npos) {
    return fail(BindingError::Kind::InvalidParamValue,
                param_name(k) + ": NUL 文字を含む文字列は使用できません");
  }
  return ParamValue::of_text(std::move(text));
}

// A str as a string parameter (its literal quoted), or nothing with the exception set.
std::optional<ParamValue> str_param(PyObject* value, size_t k) {
  std::string_view text;
  if (!to_str_view(value, text)) return std::nullopt;
  return text_param(std::string(text), k);
}

std::optional<std::string> str_of(PyObject* obj) {
  std::string out;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a str, got '%s'", type_name_of(obj).c_str());
    return std::nullopt;
  }
  if (!to_str(obj, out)) return std::nullopt;
  return out;
}

// A naive datetime as the string of its ISO form (a subclass may give its own).
std::optional<ParamValue> datetime_param(PyObject* value, size_t k) {
  PyRef tz = PyRef::steal(PyObject_GetAttrString(value, "tzinfo"));
  if (!tz) return std::nullopt;
  if (tz.get() != Py_None) {
    return fail(BindingError::Kind::InvalidParamValue,
                "timezone-aware datetime は TIMESTAMP パラメータに使用できません");
  }
  PyRef text = PyRef::steal(PyObject_CallMethod(value, "isoformat", "s", " "));
  if (!text) return std::nullopt;
  std::optional<std::string> s = str_of(text.get());
  if (!s) return std::nullopt;
  return text_param(std::move(*s), k);
}

// The length of format(value, "f") from the Decimal's digits and exponent, without building it;
// -1 with the exception set, or more than the bound for exponents too large to say.
long long decimal_fixed_length(PyObject* value) {
  PyRef parts = PyRef::steal(PyObject_CallMethod(value, "as_tuple", nullptr));
  if (!parts) return -1;
  PyRef sign = PyRef::steal(PySequence_GetItem(parts.get(), 0));
  PyRef digits = PyRef::steal(PySequence_GetItem(parts.get(), 1));
  PyRef exponent = PyRef::steal(PySequence_GetItem(parts.get(), 2));
  if (!sign || !digits || !exponent) return -1;
  const long long n = PySequence_Size(digits.get());
  if (n < 0) return -1;
  int overflow = 0;
  const long long e = PyLong_AsLongLongAndOverflow(exponent.get(), &overflow);
  if (e == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0 || e > 1'000'000'000'000LL || e < -1'000'000'000'000LL) {
    return kMaxDecimalTextLength + 1;
  }
  const int negative = PyObject_IsTrue(sign.get());
  if (negative < 0) return -1;
  bool zero = false;
  if (n == 1) {
    PyRef d = PyRef::steal(PySequence_GetItem(digits.get(), 0));
    if (!d) return -1;
    zero = PyLong_AsLong(d.get()) == 0;
  }
  long long length;
  if (e >= 0) {
    length = zero ? 1 : n + e;  // format(Decimal("0E+5"), "f") is "0"
  } else if (n > -e) {
    length = n + 1;
  } else {
    length = 2 - e;  // "0." and -e digits
  }
  return length + negative;
}

std::optional<std::string> decimal_literal(PyObject* value, size_t k) {
  PyRef finite = PyRef::steal(PyObject_CallMethod(value, "is_finite", nullptr));
  if (!finite) return std::nullopt;
  const int is_finite = PyObject_IsTrue(finite.get());
  if (is_finite < 0) return std::nullopt;
  if (is_finite == 0) {
    PyRef text = PyRef::steal(PyObject_Str(value));
    std::optional<std::string> shown = text ? str_of(text.get()) : std::nullopt;
    if (!shown) return std::nullopt;
    return fail(BindingError::Kind::InvalidParamValue,
                param_name(k) + ": 有限でない Decimal 値（" + *shown + "）は使用できません");
  }
  const long long length = decimal_fixed_length(value);
  if (length < 0) return std::nullopt;
  if (length > kMaxDecimalTextLength) {
    return fail(BindingError::Kind::InvalidParamValue,
                param_name(k) + ": Decimal の固定小数点表記が " +
                    std::to_string(kMaxDecimalTextLength) + " 文字を超えます");
  }
  PyRef text = PyRef::steal(PyObject_CallMethod(value, "__format__", "s", "f"));
  if (!text) return std::nullopt;
  std::optional<std::string> s = str_of(text.get());
  if (!s) return std::nullopt;
  return "DECIMAL " + embedded::quote_sql_text(*s);
}

std::optional<std::string> fail_empty_vector(size_t k) {
  return fail(BindingError::Kind::InvalidParamValue,
              param_name(k) + ": 空のベクトルリテラルは使用できません");
}

// A vector of `iterator`'s elements: with `numbers`, as long as the vector stays short enough
// that its text cannot pass the parser's limit, its elements go there and the literal stays
// empty; past that (or without `numbers`) its text, built and bounded element by element.
std::optional<std::string> vector_literal(PyObject* iterator, size_t k,
                                          std::vector<double>* numbers) {
  std::vector<double> local;
  std::vector<double>& values = numbers != nullptr ? *numbers : local;
  values.clear();
  std::string out;  // begun once the elements are written as text
  size_t j = 0;
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(iterator));
    if (!item) {
      if (PyErr_Occurred()) return std::nullopt;
      break;
    }
    double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return fail(BindingError::Kind::UnsupportedParamType,
                  param_name(k) + "[" + std::to_string(j) +
                      "] を数値へ変換できません（実際: " + type_name_of(item.get()) + "）");
    }
    if (!std::isfinite(v)) return fail_non_finite(v, k);
    ++j;
    if (out.empty()) {
      values.push_back(v);
      if (numbers != nullptr && values.size() <= embedded::kVectorElementsWithinText) continue;
      out = "[";
      embedded::append_vector_elements(out, values);
      values.clear();
    } else {
      embedded::append_vector_elements(out, std::span<const double>(&v, 1));
    }
    if (out.size() > kMaxVectorLiteralBytes) {
      return fail(BindingError::Kind::InvalidParamValue,
                  param_name(k) + ": ベクトルリテラルが SQL の上限 " +
                      std::to_string(kMaxVectorLiteralBytes) + " バイトを超えます");
    }
  }
  if (j == 0) return fail_empty_vector(k);
  if (out.empty()) return std::string();  // the elements are in `numbers`
  out += "]";
  return out;
}

// numpy.ndarray itself, not a subclass (one could have a `keys` attribute). Found without
// importing NumPy: an array exists only once NumPy is imported.
bool is_exact_ndarray(PyObject* value) {
  static PyObject* ndarray = nullptr;  // kept for the life of the process
  if (ndarray == nullptr) {
    static PyObject* const name = PyUnicode_InternFromString("numpy");  // kept likewise
    PyRef numpy = PyRef::steal(name != nullptr ? PyImport_GetModule(name) : nullptr);
    if (numpy) ndarray = PyObject_GetAttrString(numpy.get(), "ndarray");
    PyErr_Clear();
    if (ndarray == nullptr) return false;
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(value)) == ndarray;
}

// The elements of a 1-D float32 or float64 array of native byte order read from its buffer:
// the values iterating it gives (each element's float() is its value widened to double), in
// that order. False, with no error set, for any other object; such arrays take the iteration.
bool read_float_array(PyObject* value, std::vector<double>& out) {
  if (!is_exact_ndarray(value)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();
    return false;
  }
  const std::string_view format = view.format != nullptr ? view.format : "";
  const bool native =
      format.size() == 1 ||
      (format.size() == 2 && (format[0] == '@' || format[0] == '=' ||
                              (format[0] == '<' && std::endian::native == std::endian::little)));
  const char code = format.empty() ? '\0' : format.back();
  const bool f32 = native && code == 'f' && view.itemsize == 4;
  const bool f64 = native && code == 'd' && view.itemsize == 8;
  const Py_ssize_t n = view.ndim == 1 && view.shape != nullptr ? view.shape[0] : 0;
  const bool ok =
      (f32 || f64) && n > 0 && static_cast<size_t>(n) <= embedded::kVectorElementsWithinText;
  if (ok) {
    out.resize(static_cast<size_t>(n));
    const auto* base = static_cast<const char*>(view.buf);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const char* at = base + i * view.strides[0];
      if (f32) {
        float f;
        std::memcpy(&f, at, sizeof f);
        out[static_cast<size_t>(i)] = f;
      } else {
        std::memcpy(&out[static_cast<size_t>(i)], at, sizeof(double));
      }
    }
  }
  PyBuffer_Release(&view);
  return ok;
}

// The vector of a float array read as numbers (read_float_array), with the iteration's checks:
// the first element that is not finite fails. Into `numbers` when given, else as text.
std::optional<std::string> float_array_literal(std::vector<double>& values, size_t k,
                                               std::vector<double>* numbers) {
  for (const double v : values) {
    if (!std::isfinite(v)) return fail_non_finite(v, k);
  }
  if (numbers != nullptr) {
    numbers->swap(values);
    return std::string();
  }
  std::string out = "[";
  embedded::append_vector_elements(out, values);
  out += "]";
  return out;
}

// Whether rendering `value` runs no Python code (no conversion method, no iteration, no
// allocation the cyclic collector could answer with a finaliser): None, a bool, or an exact int,
// float or str. A container holding only these cannot change while its items are rendered.
bool renders_without_python(PyObject* value) {
  return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
         PyFloat_CheckExact(value) || PyUnicode_CheckExact(value);
}

// The parameter of such a value, written into `out` (a fresh ParamValue): no parameter is built
// and moved, and a str's text is copied once. False with the exception set.
[[gnu::always_inline]] inline bool plain_param_into(PyObject* value, size_t k, ParamValue& out) {
  if (value == Py_None || PyBool_Check(value)) {
    out.text = value == Py_None ? "NULL" : (value == Py_True ? "TRUE" : "FALSE");
    return true;
  }
  if (PyLong_CheckExact(value)) {
    const std::optional<int64_t> v = int_value(value, k);
    if (!v) return false;
    out.kind = ParamValue::Kind::Integer;
    out.integer = *v;
    return true;
  }
  if (PyFloat_CheckExact(value)) {
    const double v = PyFloat_AsDouble(value);
    if (!std::isfinite(v)) {
      fail_non_finite(v, k);
      return false;
    }
    out.kind = ParamValue::Kind::Double;
    out.real = v;
    return true;
  }
  std::string_view text;
  if (!to_str_view(value, text)) return false;
  if (text.find('\0') != std::string_view::npos) {
    (void)text_param(std::string(text), k);  // its refusal
    return false;
  }
  out.kind = ParamValue::Kind::Text;
  out.text.assign(text);
  return true;
}

}  // namespace

std::optional<ParamValue> py_to_param(PyObject* value, size_t k, std::vector<double>* numbers) {
  // An exact str is neither a datetime nor a Decimal: it skips both instance tests.
  if (renders_without_python(value)) {
    ParamValue p;
    if (!plain_param_into(value, k, p)) return std::nullopt;
    return p;
  }
  // A subclass of int or float binds as its value.
  if (PyLong_Check(value)) {
    const std::optional<int64_t> v = int_value(value, k);
    if (!v) return std::nullopt;
    return ParamValue::of_integer(*v);
  }
  if (PyFloat_Check(value)) return float_param(PyFloat_AsDouble(value), k);
  // Nor is an array, which has no `keys` either: a float array is read without iterating it.
  if (std::vector<double> array; read_float_array(value, array)) {
    return as_literal(float_array_literal(array, k, numbers));
  }
  int is = is_instance_of(value, datetime_class());
  if (is < 0) return std::nullopt;
  if (is == 1) return datetime_param(value, k);
  is = is_instance_of(value, decimal_class());
  if (is < 0) return std::nullopt;
  if (is == 1) return as_literal(decimal_literal(value, k));
  if (PyUnicode_Check(value)) return str_param(value, k);
  if (PyBytes_Check(value) || PyByteArray_Check(value)) {
    return fail(BindingError::Kind::ParamNotImplemented,
                param_name(k) +
                    ": BLOB リテラルは SQL パーサー未対応のため bytes / bytearray "
                    "パラメータを展開できません");
  }
  if (PyDict_Check(value)) return fail_unsupported(value, k);
  {
    PyRef keys = PyRef::steal(PyObject_GetAttrString(value, "keys"));
    if (keys) return fail_unsupported(value, k);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
  }
  if (PyRef iterator = PyRef::steal(PyObject_GetIter(value))) {
    return as_literal(vector_literal(iterator.get(), k, numbers));
  }
  PyErr_Clear();
  if (PyRef index = PyRef::steal(PyNumber_Index(value))) {
    long long v = PyLong_AsLongLong(index.get());
    if (!(v == -1 && PyErr_Occurred())) return ParamValue::of_integer(v);
  }
  PyErr_Clear();
  double v = PyFloat_AsDouble(value);
  if (!(v == -1.0 && PyErr_Occurred())) return float_param(v, k);
  PyErr_Clear();
  return fail_unsupported(value, k);
}

std::optional<std::string> py_to_sql_literal(PyObject* value, size_t k,
                                             std::vector<double>* numbers) {
  std::optional<ParamValue> p = py_to_param(value, k, numbers);
  if (!p) return std::nullopt;
  if (p->kind == ParamValue::Kind::Literal) return std::move(p->text);
  return embedded::param_literal(*p);
}

std::optional<std::vector<ParamValue>> bind_sql_values(std::string_view sql, PyObject* params,
                                                       std::vector<std::vector<double>>* vectors) {
  if (sql.find('\0') != std::string_view::npos) {
    fail(BindingError::Kind::InvalidSql, "NUL 文字を含む SQL は実行できません");
    return std::nullopt;
  }
  std::vector<ParamValue> literals;
  if (params != nullptr && params != Py_None) {
    if (!PyList_Check(params) && !PyTuple_Check(params)) {
      fail(
          BindingError::Kind::UnsupportedParamType,
          "params には list または tuple を指定してください（実際: " + type_name_of(params) + "）");
      return std::nullopt;
    }
    // The items are taken before any is rendered, so that a conversion that changes the
    // container changes nothing. An exact list is read in place while its items render without
    // Python code, as nothing can change it meanwhile; its items are taken at the first one that
    // may run code. Any other container's are taken first (a tuple's are the tuple itself).
    PyRef items;
    if (!PyList_CheckExact(params)) {
      items = PyRef::steal(PySequence_Tuple(params));
      if (!items) return std::nullopt;
    }
    const Py_ssize_t n = items ? PyTuple_Size(items.get()) : PyList_Size(params);
    if (n < 0) return std::nullopt;
    literals.reserve(static_cast<size_t>(n));
    std::vector<double> numbers;
    for (Py_ssize_t k = 0; k < n; ++k) {
      const size_t at = static_cast<size_t>(k);
      PyObject* item = items ? PyTuple_GetItem(items.get(), k) : PyList_GetItem(params, k);
      if (item == nullptr) return std::nullopt;
      if (renders_without_python(item)) {
        if (!plain_param_into(item, at, literals.emplace_back())) return std::nullopt;
        continue;
      }
      if (!items) {
        items = PyRef::steal(PySequence_Tuple(params));
        if (!items) return std::nullopt;
        item = PyTuple_GetItem(items.get(), k);
        if (item == nullptr) return std::nullopt;
      }
      std::optional<ParamValue> lit =
          py_to_param(item, at, vectors != nullptr ? &numbers : nullptr);
      if (!lit) return std::nullopt;
      if (!numbers.empty()) {
        vectors->resize(static_cast<size_t>(n));
        (*vectors)[at].swap(numbers);
        numbers.clear();
      }
      literals.push_back(std::move(*lit));
    }
  }
  return literals;
}

std::optional<std::vector<std::string>> render_sql_params(
    std::string_view sql, PyObject* params, std::vector<std::vector<double>>* vectors) {
  std::optional<std::vector<ParamValue>> bound = bind_sql_values(sql, params, vectors);
  if (!bound) return std::nullopt;
  return embedded::param_literals(*bound);
}

std::optional<std::string> bind_sql_params(std::string_view sql, PyObject* params) {
  std::optional<std::vector<std::string>> literals = render_sql_params(sql, params);
  if (!literals) return std::nullopt;
  Result<std::string, BindingError> bound = scan_sql_placeholders(sql, *literals);
  if (!bound) {
    binding_error_to_py(bound.error());
    return std::nullopt;
  }
  return std::move(*bound);
}

PyObject* bind_sql_params_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"sql", true}, {"params", false}};
  static const CallSpec spec = {"_bind_sql_params()", params, {}};
  PyObject* slots[2];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::string sql;
  if (!to_str(slots[0], sql)) {
    note_argument_failure("sql");
    return nullptr;
  }
  std::optional<std::string> bound = bind_sql_params(sql, slots[1]);
  if (!bound) return nullptr;
  return py_str(*bound);
}

PyMethodDef* bind_sql_params_def() {
  static PyMethodDef def = {
      "_bind_sql_params",
      reinterpret_cast<PyCFunction>(
          reinterpret_cast<void (*)()>(&call_entry<bind_sql_params_function>)),
      METH_VARARGS | METH_KEYWORDS,
      "_bind_sql_params(sql, params=None)\n--\n\n"
      "モジュール自身のパラメータバインダを、純 Python のサーバークライアントに公開します。"
      "クライアントは送信する SQL 文をこの関数で組み立てるため、プレースホルダの規則（引用符の"
      "二重化、引用符とコメントの中の ? は無視、NUL の拒否、有限でない浮動小数点値の拒否、指数"
      "表記なし、ベクトルリテラル、naive な datetime のみ）は一か所にだけ存在します。先頭の"
      "アンダースコアは、パッケージの公開再エクスポートから外すためのものです。",
  };
  return &def;
}

Result<std::string, BindingError> scan_sql_placeholders(std::string_view sql,
                                                        std::span<const std::string> literals) {
  auto bound = embedded::splice_placeholder_literals(sql, literals);
  if (!bound) {
    return unexpected(BindingError::param_count_mismatch(bound.error(), literals.size()));
  }
  return std::move(*bound);
}

Result<embedded::SplicedSql, BindingError> scan_sql_placeholders_at(
    std::string_view sql, std::span<const std::string> literals) {
  auto spliced = embedded::splice_placeholder_literals_at(sql, literals);
  if (!spliced) {
    return unexpected(BindingError::param_count_mismatch(spliced.error(), literals.size()));
  }
  return std::move(*spliced);
}

}  // namespace morvel::py
