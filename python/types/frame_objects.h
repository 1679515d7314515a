// The Python DataFrame classes of the submodule types: DataFrame, Series, the three column
// namespaces, Expr and LazyFrame, and the module functions col, lit, concat and concat_str.
// Every object is immutable: it owns its engine value (a frame, an expression or a plan) and a
// share of the DatabaseControl that decides from which thread and until when it may be used.
// Everything here runs with the interpreter lock held, engine work included.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataframe/frame.h"
#include "dataframe/lazy/expr.h"
#include "dataframe/lazy/plan.h"
#include "python/embedded/database_control.h"

namespace morvel::py {

using ControlRef = std::shared_ptr<DatabaseControl>;

// A control for data built from Python objects or files: any thread, open, never closed.
ControlRef fresh_control();

// database_guard on `control`; false with its MorvelError set.
bool guard_control(DatabaseControl& control);

// Expression trees and plans are walked recursively by the engine (copy, optimise, evaluate,
// free), so the Python layer refuses to build them, or to walk nested inputs, deeper than this.
inline constexpr uint32_t kMaxTreeDepth = 1000;

struct DataFrameObject {
  static constexpr const char* class_name = "DataFrame";
  static PyObject* python_type();
  dataframe::DataFrame frame;
  ControlRef control;
};

struct SeriesObject {
  static constexpr const char* class_name = "Series";
  static PyObject* python_type();
  std::string name;
  std::vector<dataframe::ArrayRef> chunks;
  ControlRef control;
};

// The state of the three namespace classes: a copy of the frame, the column and the control.
struct ColumnNamespace {
  dataframe::DataFrame frame;
  std::string column;
  ControlRef control;
};

struct StringNamespaceObject : ColumnNamespace {
  static constexpr const char* class_name = "StringNamespace";
  static PyObject* python_type();
};

struct DatetimeNamespaceObject : ColumnNamespace {
  static constexpr const char* class_name = "DatetimeNamespace";
  static PyObject* python_type();
};

struct ListNamespaceObject : ColumnNamespace {
  static constexpr const char* class_name = "ListNamespace";
  static PyObject* python_type();
};

// `depth` is the height of the tree (a column or literal is 1), kept so that combining two
// expressions checks the limit without walking them.
struct ExprObject {
  static constexpr const char* class_name = "Expr";
  static PyObject* python_type();
  dataframe::FrameExpr expr;
  uint32_t depth = 1;
  ControlRef control;
};

struct LazyFrameObject {
  static constexpr const char* class_name = "LazyFrame";
  static PyObject* python_type();
  dataframe::LazyPlan plan;
  uint32_t depth = 1;
  ControlRef control;
};

// New Python objects owning the given values; null with the allocation error set.
PyObject* new_dataframe_object(dataframe::DataFrame frame, ControlRef control);
PyObject* new_expr_object(dataframe::FrameExpr expr, uint32_t depth, ControlRef control);
PyObject* new_lazyframe_object(dataframe::LazyPlan plan, uint32_t depth, ControlRef control);
// The frame of an engine result as a new DataFrame object, or its error raised (null).
PyObject* frame_result(dataframe::DfResult<dataframe::DataFrame> result, const ControlRef& control);

// The state of `obj` when it is an instance of the class, else null with the binding layer's
// instance-check TypeError noted for argument `arg` (extract_dataframe and its kin).
DataFrameObject* extract_dataframe(PyObject* obj, const char* arg);
LazyFrameObject* extract_lazyframe(PyObject* obj, const char* arg);
// Null without an exception when `obj` is not an Expr (the type object fails: exception set).
ExprObject* as_expr(PyObject* obj);

// The definitions of the module functions of types.
PyMethodDef* col_def();
PyMethodDef* lit_def();
PyMethodDef* concat_def();
PyMethodDef* concat_str_def();

// MorvelError "MORVEL-PY999" "invalid operation: {message}", the road of every refusal this
// layer makes as a DataFrameError of its own. Returns null.
PyObject* raise_invalid_operation(std::string_view message);

// Refuses a depth past kMaxTreeDepth (raise_invalid_operation); false with it set.
bool check_tree_depth(uint32_t depth, std::string_view what);

}  // namespace morvel::py
