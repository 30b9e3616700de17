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

store::value nullable(const std::optional<std::string>& text) {
  return text ? store::value(*text) : store::value(nullptr);
}

}  // namespace

push_batch::push_batch(store::connection& c, const store::database& db, const principal& who,
                       std::string sender, std::string device)
    : c_(c),
      lock_(db.for_update()),
      // Written with the very expression sync_rows_live_by_table holds, so that it is used.
      children_sql_("SELECT 1 FROM sync_rows WHERE business_id = $1 AND " +
                    std::string(store::payload_table_id(db.kind())) +
                    " = $2 AND deleted = 0 AND entity IN ('billiard_sessions', "
                    "'billiard_reservations') LIMIT 1"),
      pg_(db.kind() == store::dialect::postgres),
      business_(who.business_id),
      sender_(std::move(sender)),
      device_(std::move(device)) {}

std::expected<void, std::string> push_batch::run(const json::array& operations) {
  auto b =
      c_.exec("SELECT version FROM businesses WHERE id = $1" + std::string(lock_), {business_});
  if (!b) return std::unexpected(b.error());
  if (b->empty()) return std::unexpected("business of a live token is missing");
  version_ = b->integer(0, 0);
  for (const auto& raw : operations) {
    if (auto judged = judge(raw); !judged) return judged;
  }
  return settle_versions();
}

std::expected<void, std::string> push_batch::judge(const json::value& raw) {
  auto j = check_operation(raw, business_);
  if (!j.op_id.empty() && seen_here_.contains(j.op_id)) {
    return answer(j.entity, j.entity_id, j.op_id, "duplicate");
  }
  if (!j.op) {
    // Sent again after its first sending was applied: a duplicate, even if it is malformed.
    auto seen = seen_before(j.op_id);
    if (!seen) return std::unexpected(seen.error());
    return *seen ? answer(j.entity, j.entity_id, j.op_id, "duplicate")
                 : answer(j.entity, j.entity_id, j.op_id, "failed", j.error);
  }
  auto claimed = claim(j.op->op_id);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return answer(j.entity, j.entity_id, j.op_id, "duplicate");
  return j.op->operation == "delete" ? apply_delete(*j.op) : apply_upsert(*j.op);
}

std::expected<void, std::string> push_batch::apply_upsert(const checked_op& op) {
  auto row = c_.exec(
      "SELECT payload, deleted FROM sync_rows "
      "WHERE business_id = $1 AND entity = $2 AND entity_id = $3",
      {business_, op.entity, op.entity_id});
  if (!row) return std::unexpected(row.error());
  json::object stored;
  // Devices hand over only the columns a write changed, so an upsert that reaches a deleted
  // row is an edit that raced the delete: it brings the row back as its last state with the
  // edit on top, never as a row of the edited columns alone. A tombstone keeps that state.
  if (!row->empty()) stored = parse_payload(row->text(0, 0));
  stored = merge_payload(std::move(stored), op.payload, op.entity_id, business_);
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
  auto w = c_.exec(
      "INSERT INTO sync_rows (business_id, entity, entity_id, payload, deleted, version, "
      "device_id, op_id, client_ts) VALUES ($1, $2, $3, $4, 0, $5, $6, $7, $8) "
      "ON CONFLICT (business_id, entity, entity_id) DO UPDATE SET payload = excluded.payload, "
      "deleted = 0, version = excluded.version, device_id = excluded.device_id, "
      "op_id = excluded.op_id, client_ts = excluded.client_ts",
      {business_, op.entity, op.entity_id, json::serialize(stored), version_, sender_, op.op_id,
       nullable(client_ts)});
  if (!w) return std::unexpected(w.error());
  seen_here_.insert(op.op_id);
  if (auto a = answer(op.entity, op.entity_id, op.op_id, "applied"); !a) return a;
  return note_change(wire_operation(op.entity, op.entity_id, false, std::move(stored), client_ts,
                                    op.op_id, version_));
}

std::expected<void, std::string> push_batch::apply_delete(const checked_op& op) {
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
  ++version_;
  const auto client_ts = present(op.client_ts);
  // The row keeps its last payload: a session that reaches us after a racing delete of its
  // table brings the table back from it. Pulls and updates still carry a delete as {id}.
  auto w = c_.exec(
      "INSERT INTO sync_rows (business_id, entity, entity_id, payload, deleted, version, "
      "device_id, op_id, client_ts) VALUES ($1, $2, $3, $4, 1, $5, $6, $7, $8) "
      "ON CONFLICT (business_id, entity, entity_id) DO UPDATE SET deleted = 1, "
      "version = excluded.version, device_id = excluded.device_id, op_id = excluded.op_id, "
      "client_ts = excluded.client_ts",
      {business_, op.entity, op.entity_id, json::serialize(json::object{{"id", op.entity_id}}),
       version_, sender_, op.op_id, nullable(client_ts)});
  if (!w) return std::unexpected(w.error());
  seen_here_.insert(op.op_id);
  if (auto a = answer(op.entity, op.entity_id, op.op_id, "applied"); !a) return a;
  return note_change(
      wire_operation(op.entity, op.entity_id, true, {}, client_ts, op.op_id, version_));
}

std::expected<bool, std::string> push_batch::ensure_parent(const checked_op& child,
                                                           const parent_ref& parent) {
  auto t = c_.exec(
      "SELECT payload, deleted FROM sync_rows "
      "WHERE business_id = $1 AND entity = $2 AND entity_id = $3",
      {business_, std::string(parent.entity), parent.id});
  if (!t) return std::unexpected(t.error());
  if (t->empty()) return false;
  if (t->integer(0, 1) == 0) return true;
  if (!restorable_parent(parent.entity)) return false;
  auto last = parse_payload(t->text(0, 0));
  if (!kept_last_row(last)) return false;
  // The delete won a race against this child: the parent comes back as its last row, in a
  // version of its own before the child's, so that devices applying in order get the parent
  // first. Its opId is new (a client must not take it for the child's own operation).
  ++version_;
  const auto client_ts = present(child.client_ts);
  const std::string op_id = "restore-" + child.op_id;
  auto w = c_.exec(
      "UPDATE sync_rows SET deleted = 0, version = $4, device_id = $5, op_id = $6, client_ts = $7 "
      "WHERE business_id = $1 AND entity = $2 AND entity_id = $3",
      {business_, std::string(parent.entity), parent.id, version_, sender_, op_id,
       nullable(client_ts)});
  if (!w) return std::unexpected(w.error());
  if (auto n = note_change(wire_operation(std::string(parent.entity), parent.id, false,
                                          std::move(last), client_ts, op_id, version_));
      !n) {
    return std::unexpected(n.error());
  }
  return true;
}

std::expected<bool, std::string> push_batch::has_live_child(const child_ref& child,
                                                            const std::string& id) {
  // Rare (the desktop deactivates products and keeps games and tabs), so read by entity alone.
  const std::string field = pg_ ? "(payload::json ->> '" + std::string(child.key) + "')"
                                : "json_extract(payload, '$." + std::string(child.key) + "')";
  auto q = c_.exec(
      "SELECT 1 FROM sync_rows WHERE business_id = $1 AND entity = $2 AND deleted = 0 "
      "AND " +
          field + " = $3 LIMIT 1",
      {business_, std::string(child.entity), id});
  if (!q) return std::unexpected(q.error());
  return !q->empty();
}

std::expected<bool, std::string> push_batch::table_has_children(const std::string& table) {
  auto q = c_.exec(children_sql_, {business_, table});
  if (!q) return std::unexpected(q.error());
  return !q->empty();
}

std::expected<bool, std::string> push_batch::claim(const std::string& op_id) {
  // Claiming first answers "seen before?" in the same round trip; a refusal gives it back.
  auto claim = c_.exec(
      "INSERT INTO sync_seen_ops (business_id, op_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
      {business_, op_id});
  if (!claim) return std::unexpected(claim.error());
  return claim->changed != 0;
}

std::expected<bool, std::string> push_batch::seen_before(const std::string& op_id) {
  if (op_id.empty()) return false;
  auto s = c_.exec("SELECT 1 FROM sync_seen_ops WHERE business_id = $1 AND op_id = $2",
                   {business_, op_id});
  if (!s) return std::unexpected(s.error());
  return !s->empty();
}

std::expected<void, std::string> push_batch::refuse(const checked_op& op, std::string_view status,
                                                    std::string_view error) {
  auto unclaim = c_.exec("DELETE FROM sync_seen_ops WHERE business_id = $1 AND op_id = $2",
                         {business_, op.op_id});
  if (!unclaim) return std::unexpected(unclaim.error());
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

std::expected<void, std::string> push_batch::note_change(json::object wire_op) {
  auto ch =
      c_.exec("INSERT INTO sync_changes (business_id, version, device_id) VALUES ($1, $2, $3)",
              {business_, version_, device_});
  if (!ch) return std::unexpected(ch.error());
  applied_.push_back(std::move(wire_op));
  return {};
}

std::expected<void, std::string> push_batch::settle_versions() {
  if (!applied_.empty()) {
    auto u = c_.exec("UPDATE businesses SET version = $1 WHERE id = $2", {version_, business_});
    if (!u) return std::unexpected(u.error());
  }
  // The device may jump to the new version only when nothing it has not seen came from
  // another device since its last pull; otherwise it keeps that pull's version and will
  // fetch the foreign changes (its own come back too, which is harmless).
  auto k =
      c_.exec("SELECT known_version FROM sync_devices WHERE business_id = $1 AND device_id = $2",
              {business_, device_});
  if (!k) return std::unexpected(k.error());
  const std::int64_t known = k->empty() ? 0 : k->integer(0, 0);
  auto f = c_.exec(
      "SELECT 1 FROM sync_changes "
      "WHERE business_id = $1 AND version > $2 AND device_id <> $3 LIMIT 1",
      {business_, known, device_});
  if (!f) return std::unexpected(f.error());
  server_version_ = f->empty() ? version_ : known;
  if (server_version_ != known) return store_known_version(c_, business_, device_, server_version_);
  return {};
}

std::optional<json::object> push_batch::take_event() {
  if (applied_.empty()) return std::nullopt;
  return json::object{{"senderDeviceId", sender_},
                      {"currentVersion", std::to_string(version_)},
                      {"operations", std::move(applied_)}};
}

}  // namespace velmor::cloud::sync
