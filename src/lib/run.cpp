#include "lib/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "fw/app_bridge.hpp"
#include "fw/assets.hpp"
#include "fw/http_bridge.hpp"
#include "fw/notification_bridge.hpp"
#include "fw/opener.hpp"
#include "fw/paths.hpp"
#include "fw/process_bridge.hpp"
#include "fw/sql_bridge.hpp"
#include "fw/task_pool.hpp"
#include "fw/updater_bridge.hpp"
#include "helper/helper.hpp"
#include "inbox/inbox.hpp"
#include "lib/config.hpp"
#include "lib/dispatch.hpp"

// The packed front end, linked in by the build.
extern "C" const unsigned char fw_assets_begin[];
extern "C" const unsigned char fw_assets_end[];

namespace vistrel::lib {
namespace {

// Own scripts only; styles may be inline (React sets them); images may come from the web
// (map tiles, logos). The page reaches the web only through the HTTP bridge.
constexpr const char* content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; font-src 'self' data:; connect-src 'self'; "
    "media-src 'self' data: blob:; frame-src 'self' data: blob: about:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Documents shown in frames (previews of pages built for the web): their own inline script and
// styles, fonts, images and style sheets from the web, nothing else; no connect-src, so no
// requests from script. The framework adds who may frame them and the sandbox.
constexpr const char* frame_security_policy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline' https:; "
    "font-src https: data:; img-src https: data:; base-uri 'none'; form-action 'none'";

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

struct inner_job {
  bool automation;
  std::optional<fw::result<fw::context>> built;
};

// Runs fn(arg) on a thread with an 8 MiB stack and waits for it.
bool on_big_stack(void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool ok = pthread_attr_setstacksize(&attr, 8u << 20) == 0 && pthread_create(&thread, &attr, fn, arg) == 0;
  pthread_attr_destroy(&attr);
  return ok && pthread_join(thread, nullptr) == 0;
}

}  // namespace

fw::result<fw::context> inner(bool automation) {
  auto assets = fw::asset_pack::parse(fw_assets_begin, fw_assets_end);
  if (!assets) return assets.error();
  fw::context ctx;
  ctx.app_id = config::app_id;
  ctx.product_name = config::product_name;
  ctx.version = config::version;
  ctx.content_security_policy = content_security_policy;
  ctx.frame_security_policy = frame_security_policy;
  // framework/js/transport.ts finds the core at window.vistrel.
  ctx.host = "vistrel";
  ctx.message_handler = "vistrel";
  ctx.page_global = "vistrel";
  ctx.window = fw::window_config{
      .label = "main",
      .title = "VISTREL",
      .start_page = "index.html",
      .width = 1280,
      .height = 820,
      .min_width = 980,
      .min_height = 640,
      .resizable = true,
      .centered = false,
      .icon = "app-icon.png",
  };
  if (!assets->contains(ctx.window.start_page)) return fw::fail("The embedded front end has no start page.");
  ctx.assets = std::make_shared<const fw::asset_pack>(std::move(*assets));
  ctx.automation = automation;
  ctx.developer_tools = std::getenv("VISTREL_DEVTOOLS") != nullptr;
  // run() would refuse the names too, but only here does start-up print the reason.
  if (auto valid = fw::validate(ctx); !valid) return valid.error();
  return ctx;
}

int run(std::span<char*> args) {
  bool automation = false;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (std::string_view(args[i]) == "--automation") automation = true;

  // Taken before anything can replace the file: the relaunch and the updater both use it.
  const auto& self = fw::executable_path();
  fw::set_app_id(config::app_id);
  auto& pool = fw::task_pool::shared();
  fw::app application;
  application.add_bridge(
      fw::make_http_bridge(pool, {.user_agent = std::string(config::product_name) + "/" + config::version}));
  application.add_bridge(fw::make_sql_bridge(fw::config_dir()));
  application.add_bridge(fw::make_opener_bridge(pool));
  application.add_bridge(fw::make_notification_bridge(pool, config::product_name, std::string(config::app_id) + ".desktop"));
  application.add_bridge(fw::make_process_bridge(application));
  application.add_bridge(fw::make_app_bridge(application, config::version));
  application.add_bridge(fw::make_updater_bridge(
      pool, std::make_shared<fw::updater>(fw::updater_options{
                .manifest_url = config::update_url,
                .public_key = config::update_public_key,
                .product_name = config::product_name,
                .current_version = config::version,
                .target = self,
                .user_agent = std::string(config::product_name) + "/" + config::version,
            })));
  application.set_handler(dispatch);

  inner_job job{automation, std::nullopt};
  if (!on_big_stack(
          [](void* p) -> void* {
            auto* j = static_cast<inner_job*>(p);
            j->built.emplace(inner(j->automation));
            return nullptr;
          },
          &job))
    stop("unable to create thread with 8MiB stack");
  if (!job.built || !*job.built) {
    std::fprintf(stderr, "error: the generated context failed during creation: %s\n",
                 job.built ? job.built->error().text.c_str() : "no context");
    std::fflush(stderr);
    std::_Exit(101);
  }

  // Commands answered on the main thread start their threads under the pool's signal too.
  const fw::stop_scope main_scope(pool.signal());
  const auto ran = application.run(**job.built);
  // The window is gone: every wait in a running command ends now (its work left whole), calls
  // still waiting on the helper fail, and the workers are joined before anything they use goes.
  pool.request_stop();
  helper::stop();
  pool.stop();
  // The inbox watcher's thread lets go of its connection as soon as it sees the stop.
  for (int i = 0; i < 100 && inbox::running_watchers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ran) stop("error while running VISTREL");
  if (application.relaunch_requested()) {
    // The path taken at start: after an update, /proc/self/exe is the old, deleted file.
    execv(self.empty() ? "/proc/self/exe" : self.c_str(), args.data());
    stop("error while running VISTREL");
  }
  return 0;
}

}  // namespace vistrel::lib
