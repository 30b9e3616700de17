#include "cloud/sync/service.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <unordered_set>

#include "cloud/sync/operation.h"
#include "cloud/util/log.h"
#include "cloud/util/text.h"

namespace velmor::cloud::sync {

namespace json = boost::json;
using store::connection;

namespace {

json::object parse_payload(const std::string& text) {
  json::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

// One operation as pull and sync:update carry it: the row's current state.
json::object wire_operation(std::string entity, std::string entity_id, bool deleted,
                            json::object payload, const std::optional<std::string>& client_ts,
                            std::string op_id, std::int64_t version) {
  json::object op;
  op["entity"] = std::move(entity);
  op["entityId"] = entity_id;
  op["operation"] = deleted ? "delete" : "upsert";
  op["payload"] = deleted ? json::object{{"id", entity_id}} : std::move(payload);
  op["clientTs"] = client_ts ? json::value(*client_ts) : json::value(nullptr);
  op["opId"] = std::move(op_id);
  op["version"] = std::to_string(version);
  return op;
}

json::object result_entry(const std::string& entity, const std::string& entity_id,
                          const std::string& op_id, std::string_view status, std::string_view error = {}) {
  json::object r{{"entity", entity}, {"entityId", entity_id}, {"opId", op_id}, {"status", status}};
  if (!error.empty()) r["error"] = error;
  return r;
}

}  // namespace

api_reply service::push(const principal& who, std::string_view header_device, const json::value& body) {
  if (!body.is_object()) return error_reply(400, "The body must be a JSON object");
  const auto& o = body.get_object();
  const auto* ops = o.if_contains("operations");
  if (!ops || !ops->is_array()) return error_reply(400, json::array{"operations must be a list"});
  std::string sender;
  if (const auto* d = o.if_contains("deviceId"); d && d->is_string()) sender = d->get_string();
  if (sender.empty()) sender = header_device;
  if (sender.empty()) return error_reply(400, json::array{"deviceId must be a non-empty text"});
  // Whose pulls the serverVersion rule looks at: the device named by the header.
  const std::string device = header_device.empty() ? sender : std::string(header_device);

  json::array results;
  json::array applied;
  std::int64_t version = 0, server_version = 0;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        results.clear();
        applied.clear();
        auto b = c.exec("SELECT version FROM businesses WHERE id = $1" + std::string(db_.for_update()),
                        {who.business_id});
        if (!b) return std::unexpected(b.error());
        if (b->empty()) return std::unexpected("business of a live token is missing");
        version = b->integer(0, 0);
        std::unordered_set<std::string> seen_here;
        for (const auto& raw : ops->get_array()) {
          auto j = check_operation(raw, who.business_id);
          if (!j.op_id.empty() && seen_here.contains(j.op_id)) {
            results.push_back(result_entry(j.entity, j.entity_id, j.op_id, "duplicate"));
            continue;
          }
          if (!j.op) {
            bool seen = false;
            if (!j.op_id.empty()) {
              auto s = c.exec("SELECT 1 FROM sync_seen_ops WHERE business_id = $1 AND op_id = $2",
                              {who.business_id, j.op_id});
              if (!s) return std::unexpected(s.error());
              seen = !s->empty();
            }
            results.push_back(seen ? result_entry(j.entity, j.entity_id, j.op_id, "duplicate")
                                   : result_entry(j.entity, j.entity_id, j.op_id, "failed", j.error));
            continue;
          }
          // Claiming the opId first answers "seen before?" in the same round trip; a refusal
          // below gives the claim back.
          auto claim = c.exec("INSERT INTO sync_seen_ops (business_id, op_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                              {who.business_id, j.op_id});
          if (!claim) return std::unexpected(claim.error());
          if (claim->changed == 0) {
            results.push_back(result_entry(j.entity, j.entity_id, j.op_id, "duplicate"));
            continue;
          }
          auto& op = *j.op;
          const bool deleting = op.operation == "delete";
          json::object stored;
          if (!deleting) {
            auto row = c.exec(
                "SELECT payload, deleted FROM sync_rows WHERE business_id = $1 AND entity = $2 AND entity_id = $3",
                {who.business_id, op.entity, op.entity_id});
            if (!row) return std::unexpected(row.error());
            // A tombstone is not merged into: an upsert after a delete starts the row afresh.
            if (!row->empty() && row->integer(0, 1) == 0) stored = parse_payload(row->text(0, 0));
            stored = merge_payload(std::move(stored), op.payload, op.entity_id, who.business_id);
            if (needs_table(op.entity)) {
              const auto* table = stored.if_contains("table_id");
              bool live = false;
              if (table && table->is_string()) {
                auto t = c.exec(
                    "SELECT 1 FROM sync_rows WHERE business_id = $1 AND entity = 'billiard_tables' "
                    "AND entity_id = $2 AND deleted = 0",
                    {who.business_id, std::string(table->get_string())});
                if (!t) return std::unexpected(t.error());
                live = !t->empty();
              }
              if (!live) {
                auto unclaim = c.exec("DELETE FROM sync_seen_ops WHERE business_id = $1 AND op_id = $2",
                                      {who.business_id, op.op_id});
                if (!unclaim) return std::unexpected(unclaim.error());
                results.push_back(result_entry(op.entity, op.entity_id, op.op_id, "orphan",
                                               "table_id names no table of this business"));
                continue;
              }
            }
          } else {
            stored = json::object{{"id", op.entity_id}};
          }
          ++version;
          const std::optional<std::string> client_ts =
              op.client_ts.empty() ? std::nullopt : std::optional<std::string>(op.client_ts);
          const store::value ts = client_ts ? store::value(*client_ts) : store::value(nullptr);
          auto w = c.exec(
              "INSERT INTO sync_rows (business_id, entity, entity_id, payload, deleted, version, device_id, op_id, client_ts) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (business_id, entity, entity_id) DO UPDATE SET "
              "payload = excluded.payload, deleted = excluded.deleted, version = excluded.version, "
              "device_id = excluded.device_id, op_id = excluded.op_id, client_ts = excluded.client_ts",
              {who.business_id, op.entity, op.entity_id, json::serialize(stored),
               std::int64_t{deleting ? 1 : 0}, version, sender, op.op_id, ts});
          if (!w) return std::unexpected(w.error());
          auto ch = c.exec("INSERT INTO sync_changes (business_id, version, device_id) VALUES ($1, $2, $3)",
                           {who.business_id, version, device});
          if (!ch) return std::unexpected(ch.error());
          seen_here.insert(op.op_id);
          results.push_back(result_entry(op.entity, op.entity_id, op.op_id, "applied"));
          applied.push_back(wire_operation(op.entity, op.entity_id, deleting, std::move(stored),
                                           client_ts, op.op_id, version));
        }
        if (!applied.empty()) {
          auto u = c.exec("UPDATE businesses SET version = $1 WHERE id = $2", {version, who.business_id});
          if (!u) return std::unexpected(u.error());
        }
        // The device may jump to the new version only when nothing it has not seen came from
        // another device since its last pull; otherwise it keeps that pull's version and will
        // fetch the foreign changes (its own come back too, which is harmless).
        auto k = c.exec("SELECT known_version FROM sync_devices WHERE business_id = $1 AND device_id = $2",
                        {who.business_id, device});
        if (!k) return std::unexpected(k.error());
        const std::int64_t known = k->empty() ? 0 : k->integer(0, 0);
        auto f = c.exec(
            "SELECT 1 FROM sync_changes WHERE business_id = $1 AND version > $2 AND device_id <> $3 LIMIT 1",
            {who.business_id, known, device});
        if (!f) return std::unexpected(f.error());
        server_version = f->empty() ? version : known;
        if (server_version != known) {
          auto r = c.exec(
              "INSERT INTO sync_devices (business_id, device_id, known_version) VALUES ($1, $2, $3) "
              "ON CONFLICT (business_id, device_id) DO UPDATE SET known_version = excluded.known_version",
              {who.business_id, device, server_version});
          if (!r) return std::unexpected(r.error());
        }
        if (!applied.empty()) {
          json::object event{{"senderDeviceId", sender},
                             {"currentVersion", std::to_string(version)},
                             {"operations", applied}};
          return fanout_.stage(c, who.business_id, event);
        }
        return {};
      },
      true);
  if (!done) {
    util::log_line("push failed: " + done.error());
    return internal_error();
  }
  util::log_line("push: business " + who.business_id + ", " + std::to_string(ops->get_array().size()) +
                 " operations, " + std::to_string(applied.size()) + " applied, version " +
                 std::to_string(version));
  if (!applied.empty()) {
    fanout_.committed(who.business_id,
                      json::object{{"senderDeviceId", sender},
                                   {"currentVersion", std::to_string(version)},
                                   {"operations", std::move(applied)}});
  }
  return {200, json::object{{"serverVersion", std::to_string(server_version)}, {"results", std::move(results)}}};
}

api_reply service::pull(const principal& who, std::string_view device, std::string_view since_text) {
  const auto since = util::parse_version(since_text);
  if (!since) {
    return error_reply(400, json::array{"since_version must be a decimal number of at least 0"});
  }
  json::array operations;
  std::int64_t current = 0;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        operations.clear();
        // The business's version first: rows are then read up to it, so that a push committed
        // in between is never half-seen behind a version that claims it.
        auto b = c.exec("SELECT version FROM businesses WHERE id = $1", {who.business_id});
        if (!b) return std::unexpected(b.error());
        current = b->empty() ? 0 : b->integer(0, 0);
        auto q = c.exec(
            "SELECT entity, entity_id, payload, deleted, version, client_ts, op_id FROM sync_rows "
            "WHERE business_id = $1 AND version > $2 AND version <= $3 ORDER BY version LIMIT $4",
            {who.business_id, *since, current, static_cast<std::int64_t>(pull_batch)});
        if (!q) return std::unexpected(q.error());
        for (std::size_t i = 0; i < q->rows.size(); ++i) {
          const bool deleted = q->integer(i, 3) != 0;
          operations.push_back(wire_operation(
              q->text(i, 0), q->text(i, 1), deleted, deleted ? json::object{} : parse_payload(q->text(i, 2)),
              q->rows[i][5], q->text(i, 6), q->integer(i, 4)));
        }
        if (q->rows.size() == pull_batch) current = q->integer(pull_batch - 1, 4);
        if (!device.empty()) {
          auto r = c.exec(
              "INSERT INTO sync_devices (business_id, device_id, known_version) VALUES ($1, $2, $3) "
              "ON CONFLICT (business_id, device_id) DO UPDATE SET known_version = excluded.known_version",
              {who.business_id, std::string(device), current});
          if (!r) return std::unexpected(r.error());
        }
        return {};
      },
      !device.empty());
  if (!done) {
    util::log_line("pull failed: " + done.error());
    return internal_error();
  }
  return {200, json::object{{"operations", std::move(operations)}, {"currentVersion", std::to_string(current)}}};
}

api_reply service::checksum(const principal& who) {
  std::map<std::string, json::array> ids;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        ids.clear();
        auto q = c.exec(
            "SELECT entity, entity_id FROM sync_rows WHERE business_id = $1 AND deleted = 0 ORDER BY entity, entity_id",
            {who.business_id});
        if (!q) return std::unexpected(q.error());
        for (std::size_t i = 0; i < q->rows.size(); ++i) ids[q->text(i, 0)].emplace_back(q->text(i, 1));
        return {};
      },
      false);
  if (!done) {
    util::log_line("checksum failed: " + done.error());
    return internal_error();
  }
  json::array list;
  for (const auto entity : entities) {
    auto it = ids.find(std::string(entity));
    list.push_back(json::object{{"entity", entity},
                                {"scoped", true},
                                {"ids", it == ids.end() ? json::array() : std::move(it->second)}});
  }
  return {200, json::object{{"entities", std::move(list)}}};
}

}  // namespace velmor::cloud::sync
