#include "app/setup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ai/ai_client.hpp"
#include "ai/voice_profile.hpp"
#include "api/api_token.hpp"
#include "api/session_routes.hpp"
#include "app/menu_wiring.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/session_store.hpp"
#include "core/settings.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "recording/listening.hpp"
#include "recording/retention.hpp"
#include "recording/session_merge.hpp"
#include "recording/wav.hpp"
#include "shell/bridge_channels.hpp"
#include "shell/downloads.hpp"
#include "shell/serial_worker.hpp"
#include "shell/tray_refresher.hpp"
#include "shell/windows.hpp"

namespace kestan::app {

namespace {

// Background threads are detached at once; one that cannot be created is fatal.
template <class F>
void spawn_detached(F&& f) {
    try {
        std::thread(std::forward<F>(f)).detach();
    } catch (const std::exception&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        std::fflush(nullptr);
        std::abort();
    }
}

// The look through every page of data.db, which takes as long as reading the whole file: in
// the background once the recorder listens and the API answers, yielding the processor and
// the disk to everything else.
void check_database_in_background(const core::DataRoot& root,
                                  const std::function<void(const std::string&)>& on_damage) {
    platform::run_thread_in_background();
    std::printf("[kestan] checking data.db for damaged pages in the background\n");
    std::fflush(stdout);
    const auto started = std::chrono::steady_clock::now();
    const core::PageCheck check = core::check_database_pages(root);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    switch (check.outcome) {
        case core::PageCheck::Outcome::Whole:
            std::printf("[kestan] data.db checked in %.1f s: no damaged page\n", took);
            std::fflush(stdout);
            break;
        case core::PageCheck::Outcome::NotChecked:
            std::fprintf(stderr, "[kestan] data.db could not be checked for damaged pages: %s\n", check.text.c_str());
            std::fflush(stderr);
            break;
        case core::PageCheck::Outcome::Damaged:
            if (on_damage) {
                on_damage(check.text);
            } else {
                std::fprintf(stderr, "[kestan] %s\n", check.text.c_str());
                std::fflush(stderr);
            }
            break;
    }
}

bool any_ai_job_busy(const core::DataRoot& root) {
    auto db = core::open_db(root);
    if (!db) return false;
    auto busy = core::count_busy_ai_jobs(*db);
    return busy && *busy;
}

}  // namespace

std::expected<void, std::string> setup_app(std::string app_env, shell::Shell& shell, const core::AppDirs& dirs,
                                           AppRuntime& rt, const SetupOptions& opt) {
    auto step = [&](std::string_view name) {
        if (opt.on_step) opt.on_step(name);
    };

    step("data_root");
    auto fixed = core::fix_data_root(dirs);
    if (!fixed) return std::unexpected(fixed.error());
    rt.data_root = *fixed;
    const core::DataRoot& root = rt.data_root;
    // Folders and files an earlier version made readable by others (0755, 0644).
    if (auto app_dir = dirs.app_data_dir()) (void)platform::make_tree_private(*app_dir);
    (void)platform::make_tree_private(root.dir());

    step("run_record");
    auto run = core::start_run_record(dirs, *opt.clock);
    if (!run) return std::unexpected(run.error());
    rt.run = *run;

    step("database");
    if (auto r = core::prepare_database(root); !r) return std::unexpected(r.error());
    // The first session delete on a volume that fills up later still has a folder to move into.
    core::keep_spare_trash_folder(root);

    // Merges an exit cut short are taken before the server can hand out new ones.
    step("interrupted_merges");
    std::vector<recording::PendingMerge> pending_merges;
    if (auto p = recording::find_interrupted_merges(root); p) {
        pending_merges = std::move(*p);
    } else {
        std::fprintf(stderr, "[kestan] interrupted session merges not read: %s\n", p.error().c_str());
    }

    step("orphan_wavs");
    // The recovery prints its own count and failure lines.
    (void)recording::recover_orphan_wavs(root);
    // Decoded audio of merges an exit cut short, in the temporary folder.
    (void)recording::remove_stale_decode_dirs();
    // Imports, deletes and Trash moves a kill cut short: row and files agree again.
    (void)core::settle_session_store(root);

    step("settings");
    core::StartupSettings startup = core::normalize_recorder_settings(root);

    step("port");
    auto bound = bind_local_port(opt.first_port, opt.last_port);
    if (!bound) return std::unexpected(bound.error());

    step("ai_environment");
    bool mismatch = check_ai_environment(app_env, ai::ai_server_base_url());

    step("app_state");
    // The live settings; their save folder is <data root>/recordings, created here.
    auto recorder = std::make_shared<recording::RecorderHandle>(core::build_recorder_settings(root, startup));
    rt.state = api::make_app_state(app_env, recorder, bound->port, mismatch);

    step("managed_state");
    // The token of the local HTTP API, shared with the copies of other environments that run
    // now; the pages get it as a global.
    auto token = api::SharedApiToken::take(dirs);
    if (!token) return std::unexpected(token.error());
    if (!token->write_error().empty()) {
        std::fprintf(stderr, "[kestan] failed to write the API token file: %s\n", token->write_error().c_str());
    }
    auto ctx = std::make_shared<shell::ShellContext>();
    ctx->shell = &shell;
    ctx->dirs = &dirs;
    ctx->data_root = root;
    ctx->state = rt.state;
    ctx->api_token = token->token();
    rt.api_token = std::move(*token);
    ctx->ai_busy = [root] { return any_ai_job_busy(root); };
    ctx->ai_server_url = [] { return ai::ai_server_base_url(); };
    ctx->open_folder = shell::open_in_file_manager;
    ctx->open_url = platform::open_with_desktop;
    // A capture host of its own per enrollment: listening has released the microphone by then.
    ctx->capture_enrollment_sample = [clock = opt.clock] {
        auto host = recording::make_capture_host();
        return ai::capture_enrollment_sample(*host, *clock);
    };
    ctx->downloads_folder = [] { return shell::downloads_folder(); };
    ctx->clock = opt.clock;
    rt.shell_ctx = ctx;

    step("ui_language");
    rt.language = api::make_current_ui_language(core::ui_language(dirs));

    step("listening");
    if (opt.make_listening) rt.listening = opt.make_listening(recorder, root);
    ctx->start_listening = rt.listening.start;
    ctx->stop_listening = rt.listening.stop;
    // Menu and tray clicks come on the GTK main thread, which a stop must not hold up.
    ctx->run_listening_control = [worker = std::make_shared<shell::SerialWorker>("kestan-control")](
                                     std::function<void()> task) { worker->post(std::move(task)); };
    if (rt.listening.start) rt.listening.start();

    step("http_server");
    if (opt.start_server) {
        if (auto r = opt.start_server(*bound, rt.state, ctx->api_token, root); !r) return std::unexpected(r.error());
    }

    step("main_window");
    if (auto r = shell::open_main_window(*ctx); !r) return std::unexpected(r.error());

    step("database_check");
    if (opt.spawn_threads) {
        spawn_detached([root, on_damage = opt.on_database_damage] { check_database_in_background(root, on_damage); });
    }

    step("lifecycle_report");
    if (opt.spawn_threads) {
        spawn_detached([state = rt.run.state, previous = rt.run.previous, base = ai::ai_server_base_url(),
                        configured = ai::ai_server_configured()] {
            HttpAnalyticsSink sink(base);
            report_start_events(sink, configured, state, previous);
        });
    }

    step("level_backfill");
    if (opt.spawn_threads) spawn_detached([root] { recording::backfill_legacy_volume_rows(root); });

    step("resume_merges");
    if (opt.spawn_threads && !pending_merges.empty()) {
        spawn_detached([root, pending = std::move(pending_merges)] {
            auto runs = recording::run_pending_merges(root, pending, platform::default_process_runner(),
                                                      platform::system_clock());
            if (runs.waiting > 0) recording::run_failed_merges_as_space_allows(root);
        });
    }

    step("menus_and_tray");
    auto menus = install_menus_and_tray(ctx, rt.language);
    if (!menus) return std::unexpected(menus.error());
    rt.menus = *menus;

    step("tray_refresher");
    if (opt.spawn_threads) {
        spawn_detached([ctx, lang = rt.language, tray = rt.menus.tray, app = rt.menus.app] {
            shell::TrayRefresher(ctx, lang, tray, app).run();
        });
    }

    step("daily_cleanup");
    if (opt.spawn_threads) spawn_detached([root] { recording::run_daily_cleanup(root, platform::system_clock()); });

    return {};
}

}  // namespace kestan::app
