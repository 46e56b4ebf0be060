// Bounded HTTPS requests for the updater: only https addresses, TLS verified against the
// system's certificates (or the bundle the caller names), limited connect time, total time,
// speed and body size. Blocking: callers run it off the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace corvane_windows::updater {

struct FetchLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::uint64_t max_body_bytes = 1 << 20;
  // Ends a transfer that stays slower than `bytes_per_second` for `time`; none: no such limit.
  struct LowSpeed {
    std::uint32_t bytes_per_second = 0;
    std::chrono::seconds time{0};
  };
  std::optional<LowSpeed> low_speed;
  // Certificate authorities to trust instead of the system's.
  std::optional<std::filesystem::path> ca_bundle;
};

// Receives the body in pieces; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;
// Bytes received so far and the announced length, when the server gave one.
using FetchProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// GETs the address and hands a 2xx body to the sink. Server errors, bodies shorter than
// announced, bodies over the limit, time-outs and a sink that gives up answer errors. Once `stop`
// is set, the transfer ends within about a second, connecting or idle included, and answers an
// error.
Status fetch_https(const std::string& url, const FetchLimits&, const BodySink&,
                   const FetchProgress& progress = {}, const std::atomic<bool>* stop = nullptr);

// The whole body in memory.
Result<std::string> fetch_https_text(const std::string& url, const FetchLimits&);

}  // namespace corvane_windows::updater
