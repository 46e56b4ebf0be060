// The baseline of the start-up benchmark: the least a program needs to show a page from a
// custom scheme in a WebKitGTK window. It serves the files of one directory under
// bare://localhost/, opens index.html and at load-finished prints "load-finished <ns>" with the
// CLOCK_MONOTONIC time, then keeps running until it is killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Serves the files of one directory to a WebKitGTK view through the custom scheme "bare" and
// prints a CLOCK_MONOTONIC timestamp when the page has finished loading. main stores the directory
// in served_dir before any load starts, and serve reads it for every request. serve maps each
// request path onto that directory, reads the whole file into memory and hands it to WebKit with a
// MIME type chosen by the file's extension. on_load_changed prints the time, and the program runs
// until its window is destroyed or it is killed.
std::string served_dir;

// Nanoseconds since an unspecified start; for example, 2 s and 5 ns gives 2000000005, which is
// only meaningful against another CLOCK_MONOTONIC reading.
long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Matches on the path's suffix; an unknown or missing extension gets application/octet-stream.
const char* content_type(const std::string& path) {
  auto ends_with = [&](const char* suffix) {
    const std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream file(served_dir + path, std::ios::binary);
  // A missing file or any path containing ".." finishes the request with a not-found error and no
  // body.
  if (!file || path.find("..") != std::string::npos) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::ostringstream body;
  body << file.rdbuf();
  const std::string text = body.str();
  // g_bytes_new copies the text, and the stream keeps its own reference to the bytes, so both
  // local references can be dropped once WebKit has the stream.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(text.size()),
                                   content_type(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Each finished load prints a line, so a reload prints again.
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The flush is needed because stdout is block-buffered when it is a pipe, and the reader is
  // waiting for this line.
  std::printf("load-finished %lld\n", monotonic_ns());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory with index.html>\n", argv[0]);
    return 2;
  }
  served_dir = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bare");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // Closing the window stops gtk_main, and main then returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
