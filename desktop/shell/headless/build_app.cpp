#include <memory>
#include <utility>

#include "context/app_context.hpp"
#include "shell/headless/headless_state.hpp"

namespace corvane_windows::shell {

Result<AppHandle> build_app(AppBuilder builder, AppContext context) {
  return adopt_built_app(std::move(builder), std::make_shared<AppContext>(std::move(context)));
}

}  // namespace corvane_windows::shell
