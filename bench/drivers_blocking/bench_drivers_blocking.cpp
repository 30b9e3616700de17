// One switch = one whole short session, as the hall does it: MQTT connect, CONNACK, PUBLISH
// QoS 0, DISCONNECT; Modbus TCP connect, Write Single Coil, reply, close. The reference
// libraries do the same exchange against the same peer, interleaved switch by switch so both
// see the same machine load. Prints medians and the ratio ours / reference.
#include <modbus.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/light_drivers/modbus_tcp.h"
#include "host/light_drivers/mqtt.h"
#include "peers/modbus_server.h"
#include "peers/mqtt_mosquitto.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Takes the samples by value because nth_element reorders them. For an even count this picks the
// upper middle one: 1000 samples give index 500, the 501st smallest. The vector must not be empty.
double median_us(std::vector<double> samples) {
  std::nth_element(samples.begin(),
                   samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2),
                   samples.end());
  return samples[samples.size() / 2];
}

// Times one whole call, including the std::function indirection, which both sides pay alike. A
// failed switch ends the process, so its duration can't slip into a median.
double time_us(const std::function<bool()>& once) {
  const auto start = clock_type::now();
  if (!once()) {
    std::fprintf(stderr, "a switch failed during the benchmark\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// Each pass runs ours first, then the reference. The order matters: the callers' reference lambdas
// read the on/off state that ours has just flipped, so both send the same value.
void compare(const char* name, int switches, const std::function<bool()>& ours,
             const std::function<bool()>& reference, const char* reference_name) {
  // Results are ignored here; a failure only stops the run once timing starts.
  for (int i = 0; i < 20; ++i) {  // warm-up: page cache, allocator, broker
    ours();
    reference();
  }
  std::vector<double> a;
  std::vector<double> b;
  for (int i = 0; i < switches; ++i) {
    a.push_back(time_us(ours));
    b.push_back(time_us(reference));
  }
  const double ma = median_us(a);
  const double mb = median_us(b);
  // A ratio below 1 means ours is faster: 90 us against 100 us prints 0.90. The target is only
  // printed and doesn't affect the exit code.
  std::printf("%-12s velmor %8.1f us   %-11s %8.1f us   ratio %.2f (target <= 1.20)\n", name, ma,
              reference_name, mb, ma / mb);
}

bool mosquitto_switch(std::uint16_t port, bool on) {
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr) return false;
  bool connected = false;
  // The callback writes through this pointer to a local, so the client must be destroyed before
  // the function returns.
  mosquitto_user_data_set(m, &connected);
  mosquitto_connect_callback_set(
      m, [](mosquitto*, void* flag, int rc) { *static_cast<bool*>(flag) = rc == 0; });
  bool ok = mosquitto_connect(m, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
  // CONNACK is handled inside mosquitto_loop, which sets the flag through the callback. With 100
  // passes of up to 50 ms, the wait ends after about 5 s.
  for (int i = 0; ok && !connected && i < 100; ++i)
    ok = mosquitto_loop(m, 50, 1) == MOSQ_ERR_SUCCESS;
  ok = ok && connected;
  // The lengths 2 and 3 leave out the terminating zero.
  ok = ok && mosquitto_publish(m, nullptr, "bench/t1/set", on ? 2 : 3, on ? "ON" : "OFF", 0,
                               false) == MOSQ_ERR_SUCCESS;
  if (ok) mosquitto_disconnect(m);
  mosquitto_destroy(m);
  return ok;
}

bool libmodbus_switch(std::uint16_t port, bool on) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr) return false;
  // modbus_write_bit returns 1 on success. Coil 3 matches the coil in main's JSON config.
  const bool ok = modbus_connect(ctx) == 0 && modbus_write_bit(ctx, 3, on ? 1 : 0) == 1;
  modbus_close(ctx);
  modbus_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number becomes 0 and is raised to 1, so the medians have at least one
  // sample.
  const int switches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  std::printf("median of %d sequential switches on loopback\n", switches);
  mosquitto_lib_init();
  {
    velmor::testing::mosquitto_broker broker;
    const boost::json::object json{{"broker", "127.0.0.1:" + std::to_string(broker.port())},
                                   {"topic", "bench/t1/set"}};
    // Both configs are parsed once, outside the timed calls.
    const auto on = velmor::light::mqtt::parse_config(json, true).value();
    const auto off = velmor::light::mqtt::parse_config(json, false).value();
    bool state = false;
    compare(
        "MQTT", switches,
        [&] {
          state = !state;
          return velmor::light::mqtt::exchange(state ? on : off).has_value();
        },
        [&] { return mosquitto_switch(broker.port(), state); }, "libmosquitto");
  }
  {
    velmor::testing::modbus_server server;
    const boost::json::object json{{"host", "127.0.0.1:" + std::to_string(server.port())},
                                   {"coil", "3"}};
    const auto on = velmor::light::modbus_tcp::parse_config(json, true).value();
    const auto off = velmor::light::modbus_tcp::parse_config(json, false).value();
    bool state = false;
    compare(
        "Modbus TCP", switches,
        [&] {
          state = !state;
          return velmor::light::modbus_tcp::exchange(state ? on : off).has_value();
        },
        [&] { return libmodbus_switch(server.port(), state); }, "libmodbus");
  }
  mosquitto_lib_cleanup();
  return 0;
}
