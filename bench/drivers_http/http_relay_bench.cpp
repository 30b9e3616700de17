// Median time of one HTTP relay switch (a new connection, one GET, status read, close) on
// loopback, against libcurl doing the same exchange with a fresh handle each time, measured in
// the same run and interleaved so both see the same machine load. Prints the ratio.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "host/light_drivers/dispatch.h"
#include "peers/http_peer.h"

namespace {
using clock_type = std::chrono::steady_clock;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

bool curl_switch(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status >= 200 && status < 300;
}

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  velmor::testing::http_peer relay;
  const std::string base = relay.base_url();
  const auto config =
      boost::json::parse(R"({"preset":"generic","url":")" + base + R"(","pin":"1"})");
  const std::string curl_url = base + "/?pin=1&state=1";

  // The host's two pools: asynchronous tasks and blocking jobs.
  boost::asio::thread_pool async_pool(2);
  boost::asio::thread_pool blocking_pool(2);
  auto velmor_switch = [&] {
    return boost::asio::co_spawn(async_pool,
                                 velmor::light::toggle("http_relay", config, true, {blocking_pool}),
                                 boost::asio::use_future)
        .get()
        .has_value();
  };

  for (int i = 0; i < 50; ++i) {  // warm-up: first connections, allocator, TLS-free paths
    velmor_switch();
    curl_switch(curl_url);
  }

  std::vector<double> ours;
  std::vector<double> theirs;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = clock_type::now();
    failures += velmor_switch() ? 0 : 1;
    ours.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    start = clock_type::now();
    failures += curl_switch(curl_url) ? 0 : 1;
    theirs.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
  }
  async_pool.join();
  blocking_pool.join();
  curl_global_cleanup();

  const double a = median_us(ours);
  const double b = median_us(theirs);
  std::printf("http_relay switch (GET on loopback), %d rounds\n", rounds);
  std::printf("  velmor http_relay median: %8.1f us\n", a);
  std::printf("  libcurl          median: %8.1f us\n", b);
  std::printf("  ratio: %.2f (target <= 1.20)\n", a / b);
  if (failures != 0) {
    std::printf("  %d switches failed\n", failures);
    return 1;
  }
  return 0;
}
