#include "cloud/sync/push_batch.h"

#include <boost/json/serialize.hpp>

#include "cloud/store/schema.h"
#include "cloud/sync/rows.h"

namespace velmor::cloud::sync {

namespace json = boost::json;

namespace {

constexpr std::string_view tables = "billiard_tables";

std::string orphan_text(const parent_ref& p) {
  if (p.entity == "billiard_tables") return "table_id names no table of this business";
  if (p.entity == "billiard_sessions") return "session_id names no game of this business";
  if (p.entity == "bar_tabs") return "tab_id names no walk-in tab of this business";
  return "product_id names no product of this business";
}

// A delete of a row the business never had leaves a tombstone holding {"id"} alone; a row
// that existed keeps its last payload, which always carries business_id as well.
bool kept_last_row(const json::object& payload) { return payload.size() > 1; }

std::optional<std::string> present(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

json::value text_or_null(const std::optional<std::string>& text) {
  if (!text.has_value()) return nullptr;
  return json::string(text.value());
}

// Entity names hold no "/", so the key is never ambiguous.
std::string key_of(std::string_view entity, std::string_view id) {
  std::string key(entity);
  key += '/';
  key += id;
  return key;
}

// Lists travel as one JSON text each, unpacked by the engine: one statement for any number of
// rows, every value still a bound parameter.
struct statements {
  const char* rows;  // $1 business, $2 [[entity, id], ...]
  const char* seen;  // $1 business, $2 [opId, ...]
  const char*
      write;  // $1 business, $2 [[entity, id, payload, deleted, version, opId, ts]], $3 sender
  const char* changes;  // $1 business, $2 [version, ...], $3 device
  const char* claims;   // $1 business, $2 [opId, ...]
};

// Each key is looked up by the primary key: the LIMIT keeps the planner from turning the
// lookups into a join over the whole table, which it would for a list it guesses at 100 rows.
constexpr statements postgres_sql = {
    "SELECT r.entity, r.entity_id, r.payload, r.deleted FROM json_array_elements($2::json) AS k, "
    "LATERAL (SELECT entity, entity_id, payload, deleted FROM sync_rows WHERE business_id = $1 "
    "AND entity = k.value ->> 0 AND entity_id = k.value ->> 1 LIMIT 1) AS r",
    "SELECT op_id FROM sync_seen_ops WHERE business_id = $1 "
    "AND op_id = ANY (ARRAY(SELECT json_array_elements_text($2::json)))",
    "INSERT INTO sync_rows (business_id, entity, entity_id, payload, deleted, version, device_id, "
    "op_id, client_ts) SELECT $1, r.value ->> 0, r.value ->> 1, r.value ->> 2, "
    "(r.value ->> 3)::integer, (r.value ->> 4)::bigint, $3, r.value ->> 5, r.value ->> 6 "
    "FROM json_array_elements($2::json) AS r "
    "ON CONFLICT (business_id, entity, entity_id) DO UPDATE SET payload = excluded.payload, "
    "deleted = excluded.deleted, version = excluded.version, device_id = excluded.device_id, "
    "op_id = excluded.op_id, client_ts = excluded.client_ts",
    "INSERT INTO sync_changes (business_id, version, device_id) "
    "SELECT $1, v::bigint, $3 FROM json_array_elements_text($2::json) AS v",
    "INSERT INTO sync_seen_ops (business_id, op_id) "
    "SELECT $1, v FROM json_array_elements_text($2::json) AS v ON CONFLICT DO NOTHING",
};

// CROSS JOIN keeps the list as the outer loop, each row found by its primary key.
constexpr statements sqlite_sql = {
    "SELECT r.entity, r.entity_id, r.payload, r.deleted FROM json_each($2) AS k "
    "CROSS JOIN sync_rows r ON r.business_id = $1 AND r.entity = k.value ->> 0 "
    "AND r.entity_id = k.value ->> 1",
    "SELECT op_id FROM sync_seen_ops WHERE business_id = $1 "
    "AND op_id IN (SELECT value FROM json_each($2))",
    "INSERT INTO sync_rows (business_id, entity, entity_id, payload, deleted, version, device_id, "
    "op_id, client_ts) SELECT $1, r.value ->> 0, r.value ->> 1, r.value ->> 2, r.value ->> 3, "
    "r.value ->> 4, $3, r.value ->> 5, r.value ->> 6 FROM json_each($2) AS r WHERE true "
    "ON CONFLICT (business_id, entity, entity_id) DO UPDATE SET payload = excluded.payload, "
    "deleted = excluded.deleted, version = excluded.version, device_id = excluded.device_id, "
    "op_id = excluded.op_id, client_ts = excluded.client_ts",
    "INSERT INTO sync_changes (business_id, version, device_id) "
    "SELECT $1, value, $3 FROM json_each($2)",
    "INSERT INTO sync_seen_ops (business_id, op_id) "
    "SELECT $1, value FROM json_each($2) WHERE true ON CONFLICT DO NOTHING",
};

const statements& sql_for(store::dialect d) {
  return d == store::dialect::postgres ? postgres_sql : sqlite_sql;
}

// The device's last pull, and whether another device changed the business since.
constexpr std::string_view device_sql =
    "SELECT k.v, CASE WHEN EXISTS (SELECT 1 FROM sync_changes WHERE business_id = $1 "
    "AND version > k.v AND device_id <> $2) THEN 1 ELSE 0 END FROM (SELECT COALESCE("
    "(SELECT known_version FROM sync_devices WHERE business_id = $1 AND device_id = $2), 0) "
    "AS v) AS k";

}  // namespace

push_batch::push_batch(store::connection& c, const store::database& db, const principal& who,
                       std::string sender, std::string device)
    : c_(c),
      dialect_(db.kind()),
      lock_(db.for_update()),
      // Written with the very expression sync_rows_live_by_table holds, so that it is used.
      children_sql_("SELECT 1 FROM sync_rows WHERE business_id = $1 AND " +
                    std::string(store::payload_table_id(db.kind())) +
                    " = $2 AND deleted = 0 AND entity IN ('billiard_sessions', "
                    "'billiard_reservations') LIMIT 1"),
      business_(who.business_id),
      sender_(std::move(sender)),
      device_(std::move(device)) {}

std::expected<void, std::string> push_batch::run(const json::array& operations) {
  std::vector<judged> ops;
  ops.reserve(operations.size());
  for (const auto& raw : operations) ops.push_back(check_operation(raw, business_));
  if (auto read = prefetch(ops); !read) return read;
  for (auto& j : ops) {
    if (auto done = judge(std::move(j)); !done) return done;
  }
  return settle_versions();
}

// The business row's lock, then everything the batch names: one trip to the store.
std::expected<void, std::string> push_batch::prefetch(const std::vector<judged>& ops) {
  const auto& sql = sql_for(dialect_);
  json::array keys, op_ids;
  std::unordered_set<std::string> asked;
  const auto ask = [&](const std::string& entity, const std::string& id) {
    auto key = key_of(entity, id);
    if (!asked.insert(key).second) return;
    rows_.emplace(std::move(key), std::nullopt);
    keys.push_back(json::array{json::string(entity), json::string(id)});
  };
  for (const auto& j : ops) {
    // An opId the checks refused for its length or a NUL was never stored.
    if (!j.op_id.empty() && j.op_id.size() <= max_id_length &&
        j.op_id.find('\0') == std::string::npos) {
      op_ids.emplace_back(j.op_id);
    }
    if (!j.op) continue;
    ask(j.op->entity, j.op->entity_id);
    // The parent a child names (a session's table, a line's game or tab, a movement's
    // product), as far as the batch tells.
    if (auto p = parent_of(j.op->entity, j.op->payload).parent) ask(std::string(p->entity), p->id);
  }
  const std::string lock = "SELECT version FROM businesses WHERE id = $1" + std::string(lock_);
  std::vector<store::connection::statement> list;
  list.push_back({lock, {business_}});
  list.push_back({device_sql, {business_, device_}});
  if (!keys.empty()) list.push_back({sql.rows, {business_, json::serialize(keys)}});
  if (!op_ids.empty()) list.push_back({sql.seen, {business_, json::serialize(op_ids)}});
  auto got = c_.exec_all(list);
  if (!got) return std::unexpected(got.error());
  const auto& b = (*got)[0];
  if (b.empty()) return std::unexpected("business of a live token is missing");
  version_ = b.integer(0, 0);
  if (const auto& d = (*got)[1]; !d.empty()) {
    known_ = d.integer(0, 0);
    foreign_since_ = d.integer(0, 1) != 0;
  }
  std::size_t next = 2;
  if (!keys.empty()) {
    const auto& found = (*got)[next++];
    for (std::size_t i = 0; i < found.rows.size(); ++i) {
      rows_[key_of(found.text(i, 0), found.text(i, 1))] =
          stored_row{found.text(i, 2), found.integer(i, 3) != 0};
    }
  }
  if (!op_ids.empty()) {
    const auto& seen = (*got)[next];
    for (std::size_t i = 0; i < seen.rows.size(); ++i) claimed_.insert(seen.text(i, 0));
  }
  return {};
}

std::expected<void, std::string> push_batch::judge(judged j) {
  if (!j.op_id.empty() && seen_here_.contains(j.op_id)) {
    return answer(j.entity, j.entity_id, j.op_id, "duplicate");
  }
  if (!j.op) {
    // Sent again after its first sending was applied: a duplicate, even if it is malformed.
    const bool seen = !j.op_id.empty() && claimed_.contains(j.op_id);
    return seen ? answer(j.entity, j.entity_id, j.op_id, "duplicate")
                : answer(j.entity, j.entity_id, j.op_id, "failed", j.error);
  }
  // An opId is claimed before its operation is judged against the store; a refusal gives it
  // back.
  if (!claimed_.insert(j.op->op_id).second) {
    return answer(j.entity, j.entity_id, j.op_id, "duplicate");
  }
  new_claims_.insert(j.op->op_id);
  return j.op->operation == "delete" ? apply_delete(*j.op) : apply_upsert(*j.op);
}

std::expected<std::optional<push_batch::stored_row>, std::string> push_batch::row(
    const std::string& entity, const std::string& id) {
  auto key = key_of(entity, id);
  if (auto it = rows_.find(key); it != rows_.end()) return it->second;
  // Not named by the batch: untouched by it, so the store's copy is the current one.
  auto r = c_.exec(
      "SELECT payload, deleted FROM sync_rows "
      "WHERE business_id = $1 AND entity = $2 AND entity_id = $3",
      {business_, entity, id});
  if (!r) return std::unexpected(r.error());
  std::optional<stored_row> found;
  if (!r->empty()) found = stored_row{r->text(0, 0), r->integer(0, 1) != 0};
  rows_.insert_or_assign(std::move(key), found);
  return found;
}

void push_batch::write_row(row_write w) {
  auto key = key_of(w.entity, w.entity_id);
  rows_[key] = stored_row{w.payload, w.deleted};
  pending_rows_.insert_or_assign(std::move(key), std::move(w));
}

std::expected<void, std::string> push_batch::apply_upsert(const checked_op& op) {
  auto current = row(op.entity, op.entity_id);
  if (!current) return std::unexpected(current.error());
  const std::optional<stored_row>& found = *current;
  json::object stored;
  // Devices hand over only the columns a write changed, so an upsert that reaches a deleted
  // row is an edit that raced the delete: it brings the row back as its last state with the
  // edit on top, never as a row of the edited columns alone. A tombstone keeps that state.
  if (found.has_value()) stored = parse_payload(found->payload);
  if (found.has_value() && append_only(op.entity)) {
    // Written once: the same entry sent again (a new opId after a lost reply) changes
    // nothing; anything else would change an entry, which is refused.
    const json::object kept = stored;
    const json::object merged =
        merge_payload(std::move(stored), op.payload, op.entity_id, business_);
    if (merged == kept && !found->deleted) {
      seen_here_.insert(op.op_id);
      return answer(op.entity, op.entity_id, op.op_id, "duplicate");
    }
    return refuse(op, "failed", "an audit entry is never changed");
  }
  const json::object before = found.has_value() ? stored : json::object{};
  stored = merge_payload(std::move(stored), op.payload, op.entity_id, business_);
  if (found.has_value()) {
    if (auto bad = check_change(op.entity, before, stored); !bad.empty()) {
      return refuse(op, "failed", bad);
    }
  }
  if (auto bad = check_row(op.entity, stored); !bad.empty()) return refuse(op, "failed", bad);
  const auto parent = parent_of(op.entity, stored);
  if (!parent.orphan.empty()) return refuse(op, "orphan", parent.orphan);
  if (parent.parent) {
    auto live = ensure_parent(op, *parent.parent);
    if (!live) return std::unexpected(live.error());
    if (!*live) return refuse(op, "orphan", orphan_text(*parent.parent));
  }
  ++version_;
  const auto client_ts = present(op.client_ts);
  write_row(
      {op.entity, op.entity_id, json::serialize(stored), op.op_id, false, version_, client_ts});
  seen_here_.insert(op.op_id);
  if (auto a = answer(op.entity, op.entity_id, op.op_id, "applied"); !a) return a;
  note_change(wire_operation(op.entity, op.entity_id, false, std::move(stored), client_ts, op.op_id,
                             version_));
  return {};
}

std::expected<void, std::string> push_batch::apply_delete(const checked_op& op) {
  if (auto never = refused_delete(op.entity); !never.empty()) return refuse(op, "failed", never);
  // As the desktop's foreign keys do: a table goes only after its sessions and reservations.
  if (op.entity == tables) {
    auto busy = table_has_children(op.entity_id);
    if (!busy) return std::unexpected(busy.error());
    if (*busy) return refuse(op, "failed", "the table still has sessions or reservations");
  }
  for (const auto& child : children_of(op.entity)) {
    auto busy = has_live_child(child, op.entity_id);
    if (!busy) return std::unexpected(busy.error());
    if (*busy) return refuse(op, "failed", "the row still has " + std::string(child.entity));
  }
  auto current = row(op.entity, op.entity_id);
  if (!current) return std::unexpected(current.error());
  const std::optional<stored_row>& found = *current;
  ++version_;
  const auto client_ts = present(op.client_ts);
  // The row keeps its last payload: a session that reaches us after a racing delete of its
  // table brings the table back from it. Pulls and updates still carry a delete as {id}.
  std::string payload =
      found.has_value() ? found->payload : json::serialize(json::object{{"id", op.entity_id}});
  write_row({op.entity, op.entity_id, std::move(payload), op.op_id, true, version_, client_ts});
  seen_here_.insert(op.op_id);
  if (auto a = answer(op.entity, op.entity_id, op.op_id, "applied"); !a) return a;
  note_change(wire_operation(op.entity, op.entity_id, true, {}, client_ts, op.op_id, version_));
  return {};
}

std::expected<bool, std::string> push_batch::ensure_parent(const checked_op& child,
                                                           const parent_ref& parent) {
  const std::string entity(parent.entity);
  auto current = row(entity, parent.id);
  if (!current) return std::unexpected(current.error());
  const std::optional<stored_row>& found = *current;
  if (!found.has_value()) return false;
  if (!found->deleted) return true;
  if (!restorable_parent(parent.entity)) return false;
  auto last = parse_payload(found->payload);
  if (!kept_last_row(last)) return false;
  // The delete won a race against this child: the parent comes back as its last row, in a
  // version of its own before the child's, so that devices applying in order get the parent
  // first. Its opId is new (a client must not take it for the child's own operation).
  ++version_;
  const auto client_ts = present(child.client_ts);
  const std::string op_id = "restore-" + child.op_id;
  write_row({entity, parent.id, found->payload, op_id, false, version_, client_ts});
  note_change(
      wire_operation(entity, parent.id, false, std::move(last), client_ts, op_id, version_));
  return true;
}

std::expected<bool, std::string> push_batch::has_live_child(const child_ref& child,
                                                            const std::string& id) {
  // The store answers this one, so it must hold the batch's rows so far. Rare (the desktop
  // deactivates products and keeps games and tabs), so it reads the entity's rows unindexed.
  if (auto written = write_rows(); !written) return std::unexpected(written.error());
  const std::string key(child.key);
  const std::string field = dialect_ == store::dialect::postgres
                                ? "(payload::json ->> '" + key + "')"
                                : "json_extract(payload, '$." + key + "')";
  auto q = c_.exec(
      "SELECT 1 FROM sync_rows WHERE business_id = $1 AND entity = $2 AND "
      "deleted = 0 AND " +
          field + " = $3 LIMIT 1",
      {business_, std::string(child.entity), id});
  if (!q) return std::unexpected(q.error());
  return !q->empty();
}

std::expected<bool, std::string> push_batch::table_has_children(const std::string& table) {
  // The store answers this one, so it must hold the batch's rows so far.
  if (auto written = write_rows(); !written) return std::unexpected(written.error());
  auto q = c_.exec(children_sql_, {business_, table});
  if (!q) return std::unexpected(q.error());
  return !q->empty();
}

std::expected<void, std::string> push_batch::write_rows() {
  if (pending_rows_.empty()) return {};
  json::array list;
  list.reserve(pending_rows_.size());
  for (const auto& entry : pending_rows_) {
    const row_write& w = entry.second;
    list.push_back(json::array{json::string(w.entity), json::string(w.entity_id),
                               json::string(w.payload), w.deleted ? 1 : 0, w.version,
                               json::string(w.op_id), text_or_null(w.client_ts)});
  }
  pending_rows_.clear();
  return c_.defer(sql_for(dialect_).write, {business_, json::serialize(list), sender_});
}

std::expected<void, std::string> push_batch::refuse(const checked_op& op, std::string_view status,
                                                    std::string_view error) {
  claimed_.erase(op.op_id);
  new_claims_.erase(op.op_id);
  return answer(op.entity, op.entity_id, op.op_id, status, error);
}

std::expected<void, std::string> push_batch::answer(const std::string& entity,
                                                    const std::string& entity_id,
                                                    const std::string& op_id,
                                                    std::string_view status,
                                                    std::string_view error) {
  json::object r{{"entity", entity}, {"entityId", entity_id}, {"opId", op_id}, {"status", status}};
  if (!error.empty()) r["error"] = error;
  results_.push_back(std::move(r));
  return {};
}

void push_batch::note_change(json::object wire_op) {
  changes_.push_back(version_);
  applied_.push_back(std::move(wire_op));
}

std::expected<void, std::string> push_batch::settle_versions() {
  const auto& sql = sql_for(dialect_);
  if (auto written = write_rows(); !written) return written;
  if (!changes_.empty()) {
    json::array versions(changes_.begin(), changes_.end());
    if (auto ch = c_.defer(sql.changes, {business_, json::serialize(versions), device_}); !ch)
      return ch;
  }
  if (!new_claims_.empty()) {
    json::array ids;
    for (const auto& id : new_claims_) ids.emplace_back(id);
    if (auto cl = c_.defer(sql.claims, {business_, json::serialize(ids)}); !cl) return cl;
  }
  if (!applied_.empty()) {
    auto u = c_.defer("UPDATE businesses SET version = $1 WHERE id = $2", {version_, business_});
    if (!u) return u;
  }
  // The device may jump to the new version only when nothing it has not seen came from
  // another device since its last pull; otherwise it keeps that pull's version and will
  // fetch the foreign changes (its own come back too, which is harmless).
  server_version_ = foreign_since_ ? known_ : version_;
  if (server_version_ != known_) {
    return store_known_version(c_, business_, device_, server_version_);
  }
  return {};
}

std::optional<json::object> push_batch::take_event() {
  if (applied_.empty()) return std::nullopt;
  return json::object{{"senderDeviceId", sender_},
                      {"currentVersion", std::to_string(version_)},
                      {"operations", std::move(applied_)}};
}

}  // namespace velmor::cloud::sync
