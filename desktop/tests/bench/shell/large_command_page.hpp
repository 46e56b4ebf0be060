// The page's side of the large-command benchmark, the same for the host and for the bare program:
// bodies of async functions run in a page that has bench.js's invoke on window.
#pragma once

#include <cstddef>
#include <string>

namespace corvane_windows::bench {

// Builds window.bigFrame, a valid agent frame {"t":"data","pad":"xx..."} of exactly `bytes` bytes.
inline std::string large_command_frame(std::size_t bytes) {
  return "const head = '{\"t\":\"data\",\"pad\":\"'; const tail = '\"}';"
         "window.bigFrame = head + 'x'.repeat(" +
         std::to_string(bytes) + " - head.length - tail.length) + tail; return 0;";
}

// Sends window.bigFrame `calls` times with agent_send, each call once the one before is answered.
// Answers "<mean ms per call> <slowest call ms> <calls refused>", timed inside the page.
inline std::string large_command_calls(int calls) {
  return "let total = 0, slowest = 0, refused = 0;"
         "for (let i = 0; i < " +
         std::to_string(calls) +
         "; i++) {"
         "  const t0 = performance.now();"
         "  try { await invoke('agent_send', { frame: bigFrame }); } catch (error) { refused++; }"
         "  const took = performance.now() - t0;"
         "  total += took; slowest = Math.max(slowest, took);"
         "}"
         "return (total / " +
         std::to_string(calls) + ") + ' ' + slowest + ' ' + refused;";
}

}  // namespace corvane_windows::bench
