#include "shell/plugins/updater/https_fetch.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace corvane_windows::updater {

namespace {

void ensure_curl() {
  // curl's global set-up is not safe to race with other threads' first transfer.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

struct Transfer {
  const BodySink* sink = nullptr;
  const FetchProgress* progress = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool too_large = false;
  bool sink_refused = false;
  bool error_status = false;
  // Requests whose connection was made, TLS handshake included. curl adds up its connect times
  // over the hops of a redirect, so they cannot tell whether the last hop ever connected.
  long connected_requests = 0;
  CURL* handle = nullptr;
};

// Called once a request's connection is ready, just before the request goes out.
int on_connected(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/,
                 int /*local_port*/) {
  ++static_cast<Transfer*>(user)->connected_requests;
  return CURL_PREREQFUNC_OK;
}

// curl calls it as data arrives and about once a second while none does, connecting included;
// non-zero ends the transfer.
int on_progress(void* user, curl_off_t /*download_total*/, curl_off_t /*downloaded*/,
                curl_off_t /*upload_total*/, curl_off_t /*uploaded*/) {
  return static_cast<const std::atomic<bool>*>(user)->load(std::memory_order_relaxed) ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    transfer->error_status = true;  // the body of an error page is not the artifact
    return 0;
  }
  if (!transfer->total) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) transfer->total = static_cast<std::uint64_t>(length);
  }
  if ((transfer->total && *transfer->total > transfer->max_bytes) ||
      transfer->received + bytes > transfer->max_bytes) {
    transfer->too_large = true;
    return 0;
  }
  if (!(*transfer->sink)(data, bytes)) {
    transfer->sink_refused = true;
    return 0;
  }
  transfer->received += bytes;
  if (transfer->progress != nullptr && *transfer->progress) {
    (*transfer->progress)(transfer->received, transfer->total);
  }
  return bytes;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// curl reports every limit of time the same way; which one it was follows from when it struck.
std::string timeout_reason(const Transfer& transfer, const FetchLimits& limits,
                           std::chrono::steady_clock::duration elapsed) {
  if (elapsed >= limits.total_timeout) {
    return "not complete within " + duration_text(limits.total_timeout);
  }
  // Until the last hop's TLS handshake is done, it is the connection that is late.
  long redirects = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_REDIRECT_COUNT, &redirects);
  if (transfer.connected_requests <= redirects) {
    return "no connection within " + duration_text(limits.connect_timeout);
  }
  if (limits.low_speed) {
    return "slower than " + std::to_string(limits.low_speed->bytes_per_second) + " bytes/s for " +
           duration_text(limits.low_speed->time);
  }
  return "not complete within " + duration_text(limits.total_timeout);
}

}  // namespace

Status fetch_https(const std::string& url, const FetchLimits& limits, const BodySink& sink,
                   const FetchProgress& progress, const std::atomic<bool>* stop) {
  ensure_curl();
  if (!url.starts_with("https://")) {
    return make_error("refusing to fetch " + url + ": updates come only over https");
  }
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return make_error("cannot start an HTTPS request");
  Transfer transfer;
  transfer.sink = &sink;
  transfer.progress = &progress;
  transfer.max_bytes = limits.max_body_bytes;
  transfer.handle = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (limits.ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_bundle->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  if (limits.low_speed) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(limits.low_speed->bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed->time.count()));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name lookups
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  if (stop != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, stop);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // sizes and hashes are the file's
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvik-updater");
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(h);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.error_status || (code == CURLE_OK && (status < 200 || status > 299))) {
    return make_error("the update server answered " + url + " with HTTP status " +
                      std::to_string(status));
  }
  if (transfer.too_large) {
    return make_error(url + " is larger than the limit of " +
                      std::to_string(limits.max_body_bytes) + " bytes");
  }
  if (transfer.sink_refused) return make_error("the download of " + url + " could not be stored");
  if (code == CURLE_ABORTED_BY_CALLBACK) return make_error("fetching " + url + " was stopped");
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return make_error("fetching " + url +
                      " timed out: " + timeout_reason(transfer, limits, elapsed) + " (" +
                      std::to_string(transfer.received) +
                      (transfer.total ? " of " + std::to_string(*transfer.total) : std::string()) +
                      " bytes received)");
  }
  // A connection that ends before the announced length, cleanly or not, is a short body.
  if (code == CURLE_PARTIAL_FILE ||
      (code != CURLE_OK && transfer.total && transfer.received < *transfer.total)) {
    return make_error("the download of " + url +
                      " ended early: " + std::to_string(transfer.received) + " of " +
                      (transfer.total ? std::to_string(*transfer.total) : "?") + " bytes");
  }
  if (code != CURLE_OK) {
    return make_error("cannot fetch " + url + ": " +
                      (error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)));
  }
  if (transfer.total && transfer.received != *transfer.total) {
    return make_error("the download of " + url +
                      " ended early: " + std::to_string(transfer.received) + " of " +
                      std::to_string(*transfer.total) + " bytes");
  }
  return {};
}

Result<std::string> fetch_https_text(const std::string& url, const FetchLimits& limits) {
  std::string body;
  Status fetched = fetch_https(url, limits, [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  });
  if (!fetched) return std::move(fetched).take_error();
  return body;
}

}  // namespace corvane_windows::updater
