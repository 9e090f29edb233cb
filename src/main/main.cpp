// Entry point: logger, agent state, the shell with the program's parts
// registered, the application context built on its own thread, the event loop.

#include <pthread.h>

#include <cstring>
#include <optional>

#include "core/app_state.hpp"
#include "core/exit_signals.hpp"
#include "core/logging.hpp"
#include "main/app_context.hpp"
#include "main/program.hpp"
#include "main/shell/fatal.hpp"
#include "main/shell/opener.hpp"

namespace {

using sorvane::Result;
using sorvane::shell::Context;

// The context is assembled on a thread with a large stack of its own.
Context build_context_on_thread() {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  struct Job {
    std::optional<Result<Context>> out;
  } job;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->out.emplace(sorvane::build_app_context());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (err != 0) sorvane::shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);

  if (!job.out) sorvane::shell::fatal("building the application context produced nothing");
  if (!*job.out) sorvane::shell::fatal("failed to build the application context: " + job.out->error());
  return std::move(**job.out);
}

}  // namespace

int main(int argc, char** argv) {
  sorvane::log::install_from_environment();
  // Before any thread starts, so every thread takes them. Without them the
  // signals end the program at once, as they did before.
  const auto signals = sorvane::catch_exit_signals();
  if (!signals) sorvane::log::agent().error("Cannot catch SIGINT, SIGTERM and SIGHUP: {}", signals.error().message());
  const int signal_pipe = signals ? *signals : -1;
  auto state = sorvane::make_app_state();

  auto builder = sorvane::shell::Builder::create();
  if (!builder) sorvane::shell::fatal("failed to create the application builder: " + builder.error());
  builder->plugin(sorvane::shell::link_opener_plugin())
      .manage(state)
      .invoke_handler(sorvane::dispatch_command)
      .setup([detection = state, server = state, signal_pipe](sorvane::shell::App& app) mutable {
        // SIGINT, SIGTERM and SIGHUP end the program as Quit does, also one
        // that came during start-up.
        if (signal_pipe >= 0) app.exit_when_readable(signal_pipe, 0);
        return sorvane::setup_app(app, std::move(detection), std::move(server));
      });
  state.reset();

  Context context = build_context_on_thread();
  auto app = builder->build(argc, argv, std::move(context));
  if (!app) sorvane::shell::fatal("error while building the application: " + app.error());
  (*app)->run(sorvane::on_run_event);
}
