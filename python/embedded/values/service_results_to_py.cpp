/*
 * Turns engine answers about sequences, cluster state and routing into nested Python dicts and
 * lists. DsDict builds one dict through chained calls, while ds_list maps a vector through a
 * callable that returns a new reference; the exported functions nest the two, handing each
 * finished piece to the put of the enclosing dict. Failure travels as null: a piece that could not
 * be built is null, the put that receives it drops the enclosing dict, and the null reaches the
 * caller with the Python exception set. Engine states become fixed strings through small lookup
 * functions. No state is kept between calls.
 */
#include "python/embedded/values/service_results_to_py.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "python/binding/convert.h"
#include "python/binding/py_ref.h"

namespace morvel::py {
namespace {

// A dict built key by key in order; any failure leaves `ok` false with the exception set.
class DsDict {
 public:
  // A failed allocation leaves dict_ null, the same state a failed put leaves behind, so there is
  // only one failure state to test.
  DsDict() : dict_(PyRef::steal(PyDict_New())) {}
  DsDict& put(const char* key, PyObject* value) {  // steals `value`
    // Ownership is taken before anything is tested, so the value is released even when the dict is
    // already gone or the insertion fails. PyDict_SetItemString adds its own reference.
    PyRef v = PyRef::steal(value);
    // A null value means the call that should have made it failed. Resetting dict_ makes the
    // failure stick: later puts in the chain insert nothing and only release what they are given.
    if (dict_ && (!v || PyDict_SetItemString(dict_.get(), key, v.get()) < 0)) dict_.reset();
    return *this;
  }
  DsDict& text(const char* key, std::string_view v) { return put(key, py_str(v)); }
  DsDict& opt_text(const char* key, const std::optional<std::string>& v) {
    return put(key, py_optional_str(v));
  }
  DsDict& u64(const char* key, uint64_t v) { return put(key, PyLong_FromUnsignedLongLong(v)); }
  DsDict& i64(const char* key, int64_t v) { return put(key, PyLong_FromLongLong(v)); }
  DsDict& flag(const char* key, bool v) { return put(key, PyBool_FromLong(v ? 1 : 0)); }
  // put gives up one reference, so None needs a new one here; passing the borrowed Py_None would
  // unbalance its count.
  DsDict& none(const char* key) { return put(key, Py_NewRef(Py_None)); }
  // Hands the dict to the caller and leaves this object empty. Null here covers a failure at any
  // earlier step, so a chain needs no checks in between.
  PyObject* release() { return dict_.release(); }

 private:
  PyRef dict_;
};

// Builds a list of the same length and order as `items`. `make` must return a new reference, or
// null with the exception set; an empty vector gives an empty list, not None.
template <class T, class F>
PyObject* ds_list(const std::vector<T>& items, F&& make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    // The slots from i onward are still null at this point. Dropping the list through its PyRef
    // copes with that, but such a list must not be returned to Python code.
    if (item == nullptr) return nullptr;
    // PyList_SetItem steals the item, which is why it is held as a raw pointer and not in a PyRef.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* ds_str_list(const std::vector<std::string>& items) {
  return ds_list(items, [](const std::string& s) { return py_str(s); });
}

// The number is an index into the table, so the order of the names is significant: 2 gives
// "active", while 5 or more gives "unconfigured" instead of reading past the end.
const char* ds_member_state(uint8_t s) {
  static const char* const kNames[] = {"unconfigured", "joining", "active", "leaving",
                                       "unreachable"};
  return s < 5 ? kNames[s] : "unconfigured";
}

const char* ds_reachability(sql::ReachabilityState s) {
  switch (s) {
    case sql::ReachabilityState::Alive:
      return "alive";
    case sql::ReachabilityState::Suspect:
      return "suspect";
    case sql::ReachabilityState::Dead:
      return "dead";
  }
  // Reached only by a value that matches no enumerator. Leaving out a default case lets compilers
  // warn when a new enumerator has no name here.
  return "alive";
}

// Indexed like the member states: 1 gives "persisted", and 4 or more falls back to
// "local_default".
const char* ds_membership_source(uint8_t s) {
  static const char* const kNames[] = {"local_default", "persisted", "dovido", "simulated"};
  return s < 4 ? kNames[s] : "local_default";
}

const char* ds_placement_state(sql::PlacementLifecycle s) {
  switch (s) {
    case sql::PlacementLifecycle::Active:
      return "active";
    case sql::PlacementLifecycle::Stale:
      return "stale";
    case sql::PlacementLifecycle::Tombstoned:
      return "tombstoned";
  }
  return "active";
}

// Shared by table placements and by the routing diagnostics, so a change of keys here shows up in
// both results.
PyObject* ds_target(const sql::RouteTarget& t) {
  return DsDict()
      .text("node_id", t.node_id)
      .text("table_ref", t.table_ref)
      .u64("table_id", t.table_id)
      .opt_text("shard_id", t.shard_id)
      .opt_text("range_id", t.range_id)
      .release();
}

}  // namespace

PyObject* sequences_to_py(const std::vector<embedded::ListedSequence>& sequences) {
  return ds_list(sequences, [](const embedded::ListedSequence& s) {
    // A named builder instead of one chain, because last_value needs a branch in the middle.
    // Python dicts keep insertion order, so the order of the calls is the order a caller sees.
    DsDict d;
    d.text("name", s.name)
        .i64("start_value", s.state.start_value)
        .i64("next_value", s.state.next_value);
    // The key is present in both cases, so Python code can read it without testing for it first.
    if (s.state.last_value) {
      d.i64("last_value", *s.state.last_value);
    } else {
      d.none("last_value");
    }
    return d.i64("increment", s.state.increment)
        .i64("min_value", s.state.min_value)
        .i64("max_value", s.state.max_value)
        .u64("cache", s.state.cache)
        .flag("cycle", s.state.cycle)
        .opt_text("owned_by", s.state.owned_by)
        .release();
  });
}

PyObject* cluster_status_to_py(const sql::ClusterState& s) {
  // The engine keeps no cluster-aware flag, metrics, capability flags or diagnostic entries
  // of its own: an embedded database is a single node that only runs locally.
  const uint64_t epoch =
      std::max({s.identity.update_epoch, s.membership.update_epoch, s.placement.update_epoch});
  // The epoch is the largest of the three sections' epochs, and all three dicts report it: 3, 7
  // and 5 appear as 7 everywhere. From here on the pieces are raw owned pointers without null
  // checks. Each has to reach exactly one put, which releases it or stores it and turns a null
  // into failure of the whole result. An early return between them would leak the pieces already
  // built.
  PyObject* identity = DsDict()
                           .text("node_id", s.identity.node_id)
                           .opt_text("cluster_id", s.identity.cluster_id)
                           .opt_text("advertised_endpoint", s.identity.advertised_endpoint)
                           .text("role", sql::node_role_name(s.identity.role))
                           .text("lifecycle_state", ds_member_state(s.identity.lifecycle_state))
                           .u64("metadata_schema_version", s.identity.metadata_schema_version)
                           .u64("update_epoch", epoch)
                           .release();
  PyObject* members = ds_list(s.membership.members, [](const sql::ClusterMember& m) {
    // The nested identity dict is complete, or null, before the outer put sees it, so a failure
    // inside it also fails this member and then the whole list.
    return DsDict()
        .put("identity", DsDict()
                             .text("node_id", m.node_id)
                             .opt_text("cluster_id", m.cluster_id)
                             .opt_text("advertised_endpoint", m.advertised_endpoint)
                             .text("role", sql::node_role_name(m.role))
                             .release())
        .text("raw_reachability_state", ds_reachability(m.raw_reachability_state))
        .text("derived_state", ds_member_state(static_cast<uint8_t>(m.derived_state)))
        .opt_text("transition_reason", m.transition_reason)
        .release();
  });
  // The put of "members" takes over the list built above; the pointer must not be used again
  // afterwards.
  PyObject* membership = DsDict()
                             .u64("schema_version", s.membership.schema_version)
                             .u64("update_epoch", epoch)
                             .text("source", ds_membership_source(s.membership.source))
                             .put("members", members)
                             .release();
  PyObject* placements = ds_list(s.placement.placements, [](const sql::TablePlacement& p) {
    // Unlike the enclosing placement dict, each table reports its own update_epoch, not the shared
    // maximum.
    return DsDict()
        .u64("schema_version", p.schema_version)
        .u64("update_epoch", p.update_epoch)
        .text("table_ref", p.table_ref)
        .u64("table_id", p.table_id)
        .text("lifecycle_state", ds_placement_state(p.lifecycle_state))
        .put("shards", ds_list(p.shards,
                               [](const sql::ShardPlacement& sh) {
                                 // A shard or range without target nodes gets an empty list for
                                 // target_node_ids, never None.
                                 return DsDict()
                                     .text("shard_id", sh.shard_id)
                                     .put("target_node_ids", ds_str_list(sh.target_node_ids))
                                     .release();
                               }))
        .put("ranges", ds_list(p.ranges,
                               [](const sql::RangePlacement& r) {
                                 return DsDict()
                                     .text("range_id", r.range_id)
                                     .put("target_node_ids", ds_str_list(r.target_node_ids))
                                     .release();
                               }))
        .put("targets", ds_list(p.targets, ds_target))
        .release();
  });
  PyObject* placement = DsDict()
                            .u64("schema_version", s.placement.schema_version)
                            .u64("update_epoch", epoch)
                            .put("placements", placements)
                            .release();
  // Without a metrics record every member is listed with no measures.
  PyObject* metric_members = ds_list(s.membership.members, [](const sql::ClusterMember& m) {
    // Walks the same members as the membership list, so both lists agree in length and order. None
    // marks a measure as absent, which a zero would not.
    return DsDict()
        .text("node_id", m.node_id)
        .text("source", "live_status_surface")
        .none("latency_ms")
        .none("load")
        .none("error_count")
        .release();
  });
  // Consumes the pieces built above. The outer schema_version, the mode, the capability flags and
  // the control section are constants written here; they do not follow the state passed in.
  return DsDict()
      .u64("schema_version", 1)
      .text("mode", "single_node")
      .put("identity", identity)
      .put("membership", membership)
      .put("placement", placement)
      .put("routing_capabilities", DsDict()
                                       .flag("local_only", true)
                                       .flag("future_distributed_execution_required", false)
                                       .flag("scatter_gather_simulated", false)
                                       .release())
      .put("metrics_summary",
           DsDict().text("source", "live_status_surface").put("members", metric_members).release())
      .put("cluster_control", DsDict()
                                  .flag("available", false)
                                  .text("mode", "single_node")
                                  .text("reason", "single_node_mode")
                                  .put("missing_prerequisites", PyList_New(0))
                                  .release())
      .flag("degraded", false)
      .put("diagnostics", PyList_New(0))
      .release();
}

PyObject* routing_diagnostics_to_py(const sql::ClusterState& s) {
  // Only this part of the state is read. Its target and exclusion lists may be empty, which gives
  // empty lists under their keys.
  const sql::RoutingDiagnostics& r = s.latest_routing;
  DsDict d;
  d.u64("schema_version", r.schema_version)
      .u64("update_epoch", r.update_epoch)
      .text("decision", sql::route_decision_name(r.decision))
      .text("reason", sql::route_reason_name(r.reason))
      .text("plan_id", r.plan_id)
      .put("roles",
           ds_list(r.roles, [](sql::NodeRole role) { return py_str(sql::node_role_name(role)); }))
      .put("targets", ds_list(r.targets, ds_target))
      .put("excluded_targets", ds_list(r.excluded_targets, [](const sql::ExcludedTarget& e) {
             // The excluded target is nested under "target" so that its keys stay the same as in
             // "targets", with the reason beside it.
             return DsDict()
                 .put("target", ds_target(e.target))
                 .text("reason", sql::exclusion_reason_name(e.reason))
                 .release();
           }));
  // The key exists either way: a dict when a summary is present, None when it is not.
  if (r.retry_summary) {
    d.put("retry_summary", DsDict()
                               .u64("max_attempts", r.retry_summary->max_attempts)
                               .u64("max_backoff_ms", r.retry_summary->max_backoff_ms)
                               .opt_text("cancellation_state", r.retry_summary->cancellation_state)
                               .release());
  } else {
    d.none("retry_summary");
  }
  return d.release();
}

}  // namespace morvel::py
