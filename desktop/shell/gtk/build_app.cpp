// build_app for the product: the shell needs the identifier, the application pages (served from
// the asset store under the content security policy) and the default icon of the context.
#include <memory>
#include <utility>

#include "context/app_context.hpp"
#include "context/app_serving.hpp"
#include "shell/gtk/gtk_state.hpp"

namespace corvane_windows::shell {

namespace {

UriSchemeHandler app_page_server(std::shared_ptr<const AssetStore> store, std::string policy) {
  return [store = std::move(store), policy = std::move(policy)](
             const AppHandle&, const UriSchemeRequest& request, UriSchemeResponder responder) {
    auto url = parse_url(request.url);
    std::string path = url ? url_path(*url) : "/";
    // Decompressing a page takes a moment; the event loop goes on meanwhile.
    gtk::run_on_worker([store, policy, path = std::move(path), responder = std::move(responder)] {
      AppResponse served = serve_app_request(*store, policy, path);
      responder.respond(UriSchemeResponse{served.status, std::move(served.headers),
                                          std::string(served.body.begin(), served.body.end())});
    });
  };
}

}  // namespace

Result<AppHandle> build_app(AppBuilder builder, AppContext context) {
  gtk::ShellContext shell_context;
  shell_context.identifier = context.settings.identifier;
  shell_context.name = context.package_identity.name;
  shell_context.version = context.settings.version;
  shell_context.package_name = context.package_identity.package_name;
  shell_context.access_tables =
      std::make_shared<const AccessAuthority>(std::move(context.access_tables));
  shell_context.plugin_settings = std::move(context.settings.plugin_settings);
  if (context.asset_store) {
    shell_context.app_pages =
        app_page_server(context.asset_store, context.settings.content_security_policy);
  }
  if (context.default_window_icon) {
    shell_context.default_icon =
        gtk::WindowIcon{context.default_window_icon->width, context.default_window_icon->height,
                        std::move(context.default_window_icon->rgba)};
  }
  return gtk::build_app_with(std::move(builder), std::move(shell_context));
}

}  // namespace corvane_windows::shell
