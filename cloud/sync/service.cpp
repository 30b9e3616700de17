/*
 * Serves push, pull and checksum for one business, each through a single database transaction, and
 * turns a failed one into a log line and an internal error. Push checks the request's shape before
 * touching the store, lets a push_batch judge the operations, stages the resulting event through
 * the fanout and hands it over as committed once the transaction has succeeded. Pull reads rows in
 * version order and records how far the device got. The transaction bodies pass their results out
 * through variables captured by reference.
 */
#include "cloud/sync/service.h"

#include <boost/json/array.hpp>

#include <map>
#include <optional>

#include "cloud/sync/operation.h"
#include "cloud/sync/push_batch.h"
#include "cloud/sync/rows.h"
#include "cloud/util/log.h"
#include "cloud/util/text.h"

namespace velmor::cloud::sync {

namespace json = boost::json;
using store::connection;

namespace {

api_reply too_long(std::string_view field) {
  json::array problems;
  problems.emplace_back(std::string(field) + " must be at most " + std::to_string(max_id_length) +
                        " bytes long");
  return error_reply(400, std::move(problems));
}

}  // namespace

api_reply service::push(const principal& who, std::string_view header_device,
                        const json::value& body) {
  if (!body.is_object()) return error_reply(400, "The body must be a JSON object");
  const auto& o = body.get_object();
  const auto* ops = o.if_contains("operations");
  if (!ops || !ops->is_array()) return error_reply(400, json::array{"operations must be a list"});
  std::string sender;
  // The body's deviceId wins; the header stands in when it is missing, empty or not a string. With
  // body "B" and header "A", the rows and the event carry B while the serverVersion rule looks at
  // A's pulls.
  if (const auto* d = o.if_contains("deviceId"); d && d->is_string()) sender = d->get_string();
  if (sender.empty()) sender = header_device;
  if (sender.empty()) return error_reply(400, json::array{"deviceId must be a non-empty text"});
  if (sender.size() > max_id_length || header_device.size() > max_id_length) {
    return too_long("deviceId");
  }
  // Whose pulls the serverVersion rule looks at: the device named by the header.
  const std::string device = header_device.empty() ? sender : std::string(header_device);

  // Filled by the write body and read after the transaction; each is assigned outright, so a
  // repeated run would leave nothing of an earlier one.
  json::array results;
  std::optional<json::object> event;
  std::int64_t version = 0, server_version = 0;
  std::size_t applied = 0;
  const store::transaction_body write = [&](connection& c) -> std::expected<void, std::string> {
    push_batch batch(c, db_, who, sender, device);
    if (auto ran = batch.run(ops->get_array()); !ran) return ran;
    results = std::move(batch.results());
    version = batch.version();
    server_version = batch.server_version();
    // Read before take_event, since both draw on the batch's applied operations.
    applied = batch.applied_count();
    event = batch.take_event();
    return {};
  };
  const store::transaction_body announce = [&](connection& c) -> std::expected<void, std::string> {
    // When no operation was applied there is nothing to announce, and the push still succeeds.
    if (!event) return {};
    auto staged = fanout_.stage(c, who.business_id, *event);
    if (!staged) util::log_line("realtime update not staged: " + staged.error());
    return staged;
  };
  // One business's pushes queue behind one another; other businesses' go on beside them.
  auto done = db_.transact_in(who.business_id, write, &announce);
  if (!done) {
    util::log_line("push failed: " + done.error());
    return internal_error();
  }
  // The update goes out before the log line, which may wait for whoever reads the log.
  if (event) fanout_.committed(who.business_id, *event);
  util::log_line("push: business " + who.business_id + ", " +
                 std::to_string(ops->get_array().size()) + " operations, " +
                 std::to_string(applied) + " applied, version " + std::to_string(version));
  return {200, json::object{{"serverVersion", std::to_string(server_version)},
                            {"results", std::move(results)}}};
}

api_reply service::pull(const principal& who, std::string_view device,
                        std::string_view since_text) {
  if (device.size() > max_id_length) return too_long("X-Velmor-Device");
  const auto since = util::parse_version(since_text);
  // An empty text is refused too, so a device that has seen nothing must send "0".
  if (!since) {
    return error_reply(400, json::array{"since_version must be a decimal number of at least 0"});
  }
  json::array operations;
  std::int64_t current = 0;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // The list outlives the body, so clearing it first keeps a repeated run from returning
        // rows twice.
        operations.clear();
        // The business's version first: rows are then read up to it, so that a push committed
        // in between is never half-seen behind a version that claims it.
        auto b = c.exec("SELECT version FROM businesses WHERE id = $1", {who.business_id});
        if (!b) return std::unexpected(b.error());
        // A business without a row counts as version 0; the range below is then empty, because
        // since is at least 0.
        current = b->empty() ? 0 : b->integer(0, 0);
        auto q = c.exec(
            "SELECT entity, entity_id, payload, deleted, version, client_ts, op_id FROM sync_rows "
            "WHERE business_id = $1 AND version > $2 AND version <= $3 ORDER BY version LIMIT $4",
            {who.business_id, *since, current, static_cast<std::int64_t>(pull_batch)});
        if (!q) return std::unexpected(q.error());
        for (std::size_t i = 0; i < q->rows.size(); ++i) {
          // A deleted row's payload is not parsed, since wire_operation sends only its id.
          const bool deleted = q->integer(i, 3) != 0;
          operations.push_back(
              wire_operation(q->text(i, 0), q->text(i, 1), deleted,
                             deleted ? json::object{} : parse_payload(q->text(i, 2)), q->rows[i][5],
                             q->text(i, 6), q->integer(i, 4)));
        }
        // A full batch may have left rows behind, so the reported version drops to that of the
        // last row sent. With 1200 rows at versions 1 to 1200 and since 0, the device gets 1 to
        // 500 and currentVersion 500, then asks from 500. Reporting 1200 would make it skip 501 to
        // 1200.
        if (q->rows.size() == pull_batch) current = q->integer(pull_batch - 1, 4);
        // Only a named device has its progress stored; without one the body just reads, and
        // transact's last argument is false accordingly.
        if (!device.empty())
          return store_known_version(c, who.business_id, std::string(device), current);
        return {};
      },
      !device.empty());
  if (!done) {
    util::log_line("pull failed: " + done.error());
    return internal_error();
  }
  return {200, json::object{{"operations", std::move(operations)},
                            {"currentVersion", std::to_string(current)}}};
}

api_reply service::checksum(const principal& who) {
  std::map<std::string, json::array> ids;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        ids.clear();
        auto q = c.exec(
            "SELECT entity, entity_id FROM sync_rows WHERE business_id = $1 AND deleted = 0 ORDER "
            "BY entity, entity_id",
            {who.business_id});
        if (!q) return std::unexpected(q.error());
        for (std::size_t i = 0; i < q->rows.size(); ++i)
          ids[q->text(i, 0)].emplace_back(q->text(i, 1));
        return {};
      },
      false);
  if (!done) {
    util::log_line("checksum failed: " + done.error());
    return internal_error();
  }
  json::array list;
  // Walking the fixed entity list, not the map, gives an entity without live rows an empty ids
  // list instead of leaving it out. The ids keep the query's order.
  for (const auto entity : entities) {
    auto it = ids.find(std::string(entity));
    list.push_back(json::object{{"entity", entity},
                                {"scoped", true},
                                {"ids", it == ids.end() ? json::array() : std::move(it->second)}});
  }
  return {200, json::object{{"entities", std::move(list)}}};
}

}  // namespace velmor::cloud::sync
