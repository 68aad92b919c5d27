// The file channels of the bridge: audio import and export, the client error log, and the
// Downloads folder the save dialogs start in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "bridge_fixture.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/session_store.hpp"
#include "shell/bridge_channels.hpp"
#include "platform/process.hpp"
#include "recording/wav.hpp"
#include "shell/downloads.hpp"

namespace kestan::shell {
namespace {

namespace fs = std::filesystem;
using kestan::testing::read_text;
using kestan::testing::write_text;
using testing::kBridgeNow;

struct StoredSession {
    std::int64_t id;
    std::string name;
    double start_time;
    double end_time;
    std::string file_path;
};

class BridgeFiles : public testing::BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
    }

    std::vector<StoredSession> sessions() {
        std::vector<StoredSession> out;
        auto db = core::open_db(root());
        EXPECT_TRUE(db.has_value());
        if (!db) return out;
        auto r = core::query_rows(
            *db, "SELECT id, name, start_time, end_time, file_path FROM recording_sessions ORDER BY id", {},
            [&](const core::Row& row) {
                out.push_back(
                    {row.int64(0), row.text(1).value_or(""), row.real(2), row.real(3), row.text(4).value_or("")});
            });
        EXPECT_TRUE(r.has_value());
        return out;
    }

    std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
        return out;
    }

    // A file the user picks, outside every data folder.
    fs::path user_file(const std::string& name, const std::string& content = "audio bytes") {
        fs::path p = tmp_.path() / "picked" / name;
        write_text(p, content);
        return p;
    }

    fs::path log_path() const { return app_dir() / "datas" / "client-errors.ndjson"; }

    static std::string stamp_at(std::int64_t secs) {
        std::time_t t = secs;
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d-%H:%M:%S", &tm);
        return buf;
    }

    const json canceled{{"canceled", true}, {"ok", false}};
};

// --- audio:import ---

TEST_F(BridgeFiles, ImportMakesASessionForEachAcceptedExtension) {
    struct Case {
        const char* file;
        const char* stem;
        const char* ext;
    };
    const Case cases[] = {
        {"Interview.WAV", "Interview", "wav"},   {"a.b.mp3", "a.b", "mp3"},   {"Call.M4a", "Call", "m4a"},
        {"voice memo.ogg", "voice memo", "ogg"}, {"clip.AAC", "clip", "aac"},
    };
    std::int64_t secs = kBridgeNow;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        clock.set(testing::unix_time(secs));
        const fs::path picked = user_file(c.file, std::string("bytes of ") + c.file);
        shell.queue_dialog_answer(picked);
        const json a = answer("audio:import");
        const std::string name = "Rec-" + stamp_at(secs) + "-" + c.stem;
        ASSERT_TRUE(a.value("ok", false)) << core::dump_compact(a);
        EXPECT_EQ(a["name"], name);
        const std::int64_t id = a["sessionId"].get<std::int64_t>();
        EXPECT_EQ(a, json({{"name", name}, {"ok", true}, {"sessionId", id}}));

        const auto rows = sessions();
        ASSERT_FALSE(rows.empty());
        const auto& row = rows.back();
        EXPECT_EQ(row.id, id);
        EXPECT_EQ(row.name, name);
        EXPECT_EQ(row.start_time, static_cast<double>(secs));
        // Bytes that are no audio have no length to measure.
        EXPECT_EQ(row.end_time, row.start_time);
        const fs::path copy =
            data() / "Sessions" / ("session_" + std::to_string(id) + "_" + std::to_string(secs) + "." + c.ext);
        EXPECT_EQ(row.file_path, copy.string());
        EXPECT_EQ(read_text(copy), std::string("bytes of ") + c.file);
        EXPECT_TRUE(fs::exists(picked));
        secs += 61;
    }
    EXPECT_EQ(sessions().size(), std::size(cases));

    const auto dialogs = shell.dialogs_shown();
    ASSERT_FALSE(dialogs.empty());
    ASSERT_EQ(dialogs[0].filters.size(), 1u);
    EXPECT_EQ(dialogs[0].filters[0].name, "音频");
    EXPECT_EQ(dialogs[0].filters[0].extensions, (std::vector<std::string>{"m4a", "wav", "mp3", "ogg", "aac"}));
    EXPECT_TRUE(dialogs[0].start_folder.empty());
    EXPECT_TRUE(dialogs[0].default_name.empty());
}

TEST_F(BridgeFiles, AnImportedSessionSpansItsAudio) {
    // 2.5 s of a tone at 16 kHz; the mp3 is made from it by the encoder the program uses.
    std::vector<std::int16_t> samples(40000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
    const fs::path wav = tmp_.path() / "picked" / "Talk.wav";
    fs::create_directories(wav.parent_path());
    ASSERT_TRUE(recording::write_wav_file(wav, samples, 16000));
    const fs::path mp3 = tmp_.path() / "picked" / "Talk.mp3";
    auto encoded = platform::default_process_runner().run(
        "ffmpeg", {"-nostdin", "-v", "error", "-i", wav.string(), "-codec:a", "libmp3lame", mp3.string()});
    if (!encoded || !encoded->success()) GTEST_SKIP() << "ffmpeg cannot make an mp3 here";

    struct Case {
        fs::path file;
        double low, high;  // the span in seconds, within the encoder's padding
    };
    const Case cases[] = {{wav, 2.5, 2.5}, {mp3, 2.45, 2.6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        clock.set(testing::unix_time(kBridgeNow));
        shell.queue_dialog_answer(c.file);
        ASSERT_TRUE(answer("audio:import").value("ok", false));
        const auto row = sessions().back();
        EXPECT_EQ(row.start_time, static_cast<double>(kBridgeNow));
        EXPECT_GE(row.end_time - row.start_time, c.low);
        EXPECT_LE(row.end_time - row.start_time, c.high);
        // Its waveform is drawn from this file, not from the level rows over its span.
        core::SessionRow stored;
        stored.id = row.id;
        stored.start_time = row.start_time;
        stored.file_path = row.file_path;
        EXPECT_TRUE(core::holds_imported_audio(stored));
    }
}

TEST_F(BridgeFiles, ImportRefusalsAddNoSession) {
    EXPECT_EQ(answer("audio:import"), canceled);

    fs::create_directories(tmp_.path() / "picked" / "folder.wav");
    struct Case {
        fs::path picked;
        const char* error;
    };
    const Case cases[] = {
        {tmp_.path() / "picked" / "gone.wav", "文件不存在"},
        {tmp_.path() / "picked" / "folder.wav", "文件不存在"},
        {user_file("talk.flac"), "不支持的音频格式"},
        {user_file("talk"), "不支持的音频格式"},
        {user_file(".wav"), "不支持的音频格式"},
        {user_file("talk.wav.txt"), "不支持的音频格式"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked.string());
        shell.queue_dialog_answer(c.picked);
        EXPECT_EQ(answer("audio:import"), json({{"error", c.error}, {"ok", false}}));
    }
    EXPECT_TRUE(sessions().empty());
    EXPECT_TRUE(files_in(data() / "Sessions").empty());
}

TEST_F(BridgeFiles, ImportCopyFailureTakesTheRowBack) {
    fs::create_directories(data());
    write_text(data() / "Sessions", "a file where the folder belongs");
    shell.queue_dialog_answer(user_file("Interview.wav"));
    const json a = answer("audio:import");
    EXPECT_FALSE(a.value("ok", true));
    EXPECT_TRUE(a.value("error", "").starts_with("文件复制失败: ")) << core::dump_compact(a);
    EXPECT_GT(a.value("error", "").size(), std::string("文件复制失败: ").size());
    EXPECT_TRUE(sessions().empty());
}

TEST_F(BridgeFiles, ImportWhosePathCannotBeStoredLeavesNeitherRowNorCopy) {
    {
        auto db = core::open_db(root());
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(
            db->exec("CREATE TRIGGER refuse_path BEFORE UPDATE OF file_path ON recording_sessions "
                     "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"));
    }
    shell.queue_dialog_answer(user_file("Interview.wav"));
    const json a = answer("audio:import");
    EXPECT_EQ(a.value("ok", true), false) << core::dump_compact(a);
    EXPECT_NE(a.value("error", "").find("disk I/O error"), std::string::npos) << core::dump_compact(a);
    EXPECT_TRUE(sessions().empty());
    EXPECT_TRUE(files_in(data() / "Sessions").empty());
}

TEST_F(BridgeFiles, ImportWithoutADatabaseIsRejectedBeforeAnyCopy) {
    fs::create_directories(data());
    fs::remove(data() / "data.db");
    fs::create_directories(data() / "data.db");  // cannot be opened as a database
    shell.queue_dialog_answer(user_file("Interview.wav"));
    EXPECT_FALSE(rejection("audio:import").empty());
    EXPECT_TRUE(files_in(data() / "Sessions").empty());
}

TEST_F(BridgeFiles, AnImportKilledMidCopyLeavesNoSessionAndTheNextStartRemovesItsCopy) {
    const std::string audio(3 << 20, 'a');  // several pieces of the copy
    const fs::path picked = user_file("Interview.wav", audio);
    ShellContext killed = *ctx;
    killed.on_import_piece = [] { ::kill(::getpid(), SIGKILL); };
    EXPECT_EXIT(
        {
            shell.queue_dialog_answer(picked);
            (void)audio_import_channel(killed);
        },
        ::testing::KilledBySignal(SIGKILL), "");

    // The kill left part of the copy under its private name, and no session.
    const fs::path sessions_folder = data() / "Sessions";
    auto left = files_in(sessions_folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with(".import-")) << left[0];
    EXPECT_LT(fs::file_size(left[0]), audio.size());
    EXPECT_TRUE(sessions().empty());

    EXPECT_EQ(core::remove_unfinished_imports(root()), 1u);
    EXPECT_TRUE(files_in(sessions_folder).empty());
    EXPECT_TRUE(sessions().empty());

    // A whole import is the session with its file, private to the user whatever the umask;
    // the start-up cleanup leaves it alone.
    const mode_t before = ::umask(022);
    shell.queue_dialog_answer(picked);
    const json a = answer("audio:import");
    ::umask(before);
    ASSERT_TRUE(a.value("ok", false)) << core::dump_compact(a);
    EXPECT_EQ(core::remove_unfinished_imports(root()), 0u);
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(read_text(rows[0].file_path), audio);
    EXPECT_EQ(fs::status(rows[0].file_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(files_in(sessions_folder), std::vector<fs::path>{fs::path(rows[0].file_path)});
}

// A process killed at the commit of its import's row: the next start must not find the row
// without its file, nor a file without its row.
int kill_at_commit(void*) {
    ::kill(::getpid(), SIGKILL);
    return 0;
}
int kill_at_every_commit(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_commit_hook(db, kill_at_commit, nullptr);
    return SQLITE_OK;
}

// Killed at the commit, the import leaves no row and a copy the next start removes; killed after
// the commit, before the copy took its place, it leaves the row and a copy the next start puts
// in place. Either way row and file agree.
TEST_F(BridgeFiles, AnImportCutShortAtItsCommitIsSettledByTheNextStart) {
    const std::string audio(1 << 20, 'b');
    const fs::path picked = user_file("Interview.m4a", audio);
    const fs::path sessions_folder = data() / "Sessions";
    EXPECT_EXIT(
        {
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(kill_at_every_commit));
            shell.queue_dialog_answer(picked);
            (void)audio_import_channel(*ctx);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    auto left = files_in(sessions_folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with(".import-session_")) << left[0];
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(core::remove_unfinished_imports(root()), 1u);
    EXPECT_TRUE(files_in(sessions_folder).empty());

    shell.queue_dialog_answer(picked);
    ASSERT_TRUE(answer("audio:import").value("ok", false));
    const auto rows = sessions();
    ASSERT_EQ(rows.size(), 1u);
    const fs::path dest = rows[0].file_path;
    // Where the copy is between the commit and its last rename.
    fs::rename(dest, sessions_folder / (".import-" + dest.filename().string() + ".part"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(core::remove_unfinished_imports(root()), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[kestan] completed an import cut short: " + dest.string()), std::string::npos) << err;
    EXPECT_EQ(files_in(sessions_folder), std::vector<fs::path>{dest});
    EXPECT_EQ(read_text(dest), audio);
    EXPECT_EQ(sessions().size(), 1u);
}

// --- audio:export ---

TEST_F(BridgeFiles, ExportCopiesASessionFileWhereTheUserChooses) {
    const fs::path src = data() / "Sessions" / "session_4_1797328800.m4a";
    write_text(src, "merged audio");
    const fs::path chosen = tmp_.path() / "out" / "Weekly sync.m4a";
    fs::create_directories(chosen.parent_path());
    write_text(chosen, "an older file that is replaced");
    shell.queue_dialog_answer(chosen);

    EXPECT_EQ(answer("audio:export", {{"srcPath", src.string()}, {"suggestedName", "Weekly sync"}, {"extra", 1}}),
              json({{"filePath", chosen.string()}, {"ok", true}}));
    EXPECT_EQ(read_text(chosen), "merged audio");
    const auto dialogs = shell.dialogs_shown();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].default_name, "Weekly sync");
    ASSERT_EQ(dialogs[0].filters.size(), 1u);
    EXPECT_EQ(dialogs[0].filters[0].name, "音频");
    EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"m4a"});
    EXPECT_EQ(dialogs[0].start_folder, home() / "Fetched");

    // The same through the array form; the legacy data folder counts as a data root too.
    const fs::path legacy = home() / ".kestan" / "datas" / "recordings" / "old.wav";
    write_text(legacy, "legacy audio");
    const fs::path chosen2 = tmp_.path() / "out" / "old.wav";
    shell.queue_dialog_answer(chosen2);
    EXPECT_EQ(answer("audio:export", json::array({legacy.string(), "old.wav"})),
              json({{"filePath", chosen2.string()}, {"ok", true}}));
    EXPECT_EQ(read_text(chosen2), "legacy audio");
}

TEST_F(BridgeFiles, ExportOffersANameAndFilterFromThePayload) {
    struct Case {
        const char* src;
        const char* suggested;
        const char* name;
        const char* filter;
    };
    const Case cases[] = {
        {"a.WAV", "   ", "audio.WAV", "WAV"},
        {"a.m4a", "Weekly sync", "Weekly sync", "m4a"},
        {"noext", "", "audio.m4a", "m4a"},
        {"a.wav", "report.Mp3", "report.Mp3", "Mp3"},
        {"trailing.", "", "audio.", ""},
        // Only the name: the dialog would resolve a path against the folder it shows.
        {"a.m4a", "../../export-escape.m4a", "export-escape.m4a", "m4a"},
        {"a.m4a", "/etc/cron.d/x.m4a", "x.m4a", "m4a"},
        {"a.wav", "../", "audio.wav", "wav"},
        {"a.wav", "sub/..", "audio.wav", "wav"},
        // Never a hidden file.
        {"a.m4a", ".Weekly sync.m4a", "Weekly sync.m4a", "m4a"},
        {"a.m4a", "...hidden", "hidden", "m4a"},
        {"a.wav", "....", "audio.wav", "wav"},
        {"a.m4a", "out/.env.m4a", "env.m4a", "m4a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        const fs::path src = data() / "Sessions" / c.src;
        write_text(src, "x");
        EXPECT_EQ(answer("audio:export", {{"srcPath", src.string()}, {"suggestedName", c.suggested}}), canceled);
        const auto shown = shell.dialogs_shown().back();
        EXPECT_EQ(shown.default_name, c.name);
        ASSERT_EQ(shown.filters.size(), 1u);
        EXPECT_EQ(shown.filters[0].extensions, std::vector<std::string>{c.filter});
    }

    // No Downloads folder known: the dialog has no starting folder.
    downloads.reset();
    const fs::path src = data() / "Sessions" / "a.wav";
    EXPECT_EQ(answer("audio:export", {{"srcPath", src.string()}, {"suggestedName", "x.wav"}}), canceled);
    EXPECT_TRUE(shell.dialogs_shown().back().start_folder.empty());
}

TEST_F(BridgeFiles, ExportPayloadErrorsNameTheExpectedForm) {
    const std::string src = (data() / "Sessions" / "a.wav").string();
    write_text(src, "x");
    struct Case {
        json payload;
        std::string error;
    };
    const Case cases[] = {
        {json(nullptr), "invalid type: null, expected struct ExportPayload"},
        {json("a.wav"), "invalid type: string \"a.wav\", expected struct ExportPayload"},
        {{{"srcPath", src}}, "missing field `suggestedName`"},
        {{{"suggestedName", "x"}}, "missing field `srcPath`"},
        {{{"srcPath", 5}, {"suggestedName", "x"}}, "invalid type: integer `5`, expected a string"},
        {{{"srcPath", src}, {"suggestedName", nullptr}}, "invalid type: null, expected a string"},
        {json::array({src}), "invalid length 1, expected struct ExportPayload with 2 elements"},
        {json::array({src, "x", "y"}), "invalid length 3, expected struct ExportPayload with 2 elements"},
        {json::array({src, false}), "invalid type: boolean `false`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_compact(c.payload));
        EXPECT_EQ(rejection("audio:export", c.payload), c.error);
    }
    EXPECT_TRUE(shell.dialogs_shown().empty());
}

TEST_F(BridgeFiles, ExportRefusesSourcesOutsideTheDataFolders) {
    const fs::path outside = tmp_.path() / "elsewhere" / "secret.wav";
    write_text(outside, "not ours");
    write_text(data() / "Sessions" / "real.wav", "ours");
    fs::create_directories(data() / "links");
    fs::create_symlink(outside, data() / "links" / "leak.wav");
    fs::create_directory_symlink(outside.parent_path(), data() / "links" / "dir");
    fs::create_symlink(data() / "nowhere.wav", data() / "links" / "dangling.wav");

    for (const std::string& src :
         {std::string(), std::string("  \t"), (data() / "Sessions" / "missing.wav").string(), outside.string(),
          (data() / "links" / "leak.wav").string(), (data() / "links" / "dir" / "secret.wav").string(),
          (data() / "links" / "dangling.wav").string(),
          (data() / "Sessions" / ".." / ".." / "elsewhere" / "secret.wav").string(), std::string("/etc/passwd")}) {
        SCOPED_TRACE(src);
        EXPECT_EQ(answer("audio:export", {{"srcPath", src}, {"suggestedName", "x.wav"}}),
                  json({{"error", "源文件不存在"}, {"ok", false}}));
    }
    EXPECT_TRUE(shell.dialogs_shown().empty());

    // A link that stays inside is followed.
    fs::create_symlink(data() / "Sessions" / "real.wav", data() / "links" / "inside.wav");
    const fs::path chosen = tmp_.path() / "inside-copy.wav";
    shell.queue_dialog_answer(chosen);
    EXPECT_EQ(answer("audio:export", {{"srcPath", (data() / "links" / "inside.wav").string()}, {"suggestedName", "x"}}),
              json({{"filePath", chosen.string()}, {"ok", true}}));
    EXPECT_EQ(read_text(chosen), "ours");
}

TEST_F(BridgeFiles, ExportCopyFailureIsARejection) {
    fs::create_directories(data() / "Sessions" / "a-folder.wav");
    shell.queue_dialog_answer(tmp_.path() / "copy.wav");
    EXPECT_FALSE(rejection("audio:export",
                           {{"srcPath", (data() / "Sessions" / "a-folder.wav").string()}, {"suggestedName", "x.wav"}})
                     .empty());

    write_text(data() / "Sessions" / "a.wav", "x");
    shell.queue_dialog_answer(tmp_.path() / "no-such-folder" / "copy.wav");
    EXPECT_FALSE(
        rejection("audio:export", {{"srcPath", (data() / "Sessions" / "a.wav").string()}, {"suggestedName", "x.wav"}})
            .empty());
}

// --- client logs ---

TEST_F(BridgeFiles, AppendWritesEachEntryOnItsOwnLine) {
    EXPECT_EQ(answer("client-logs:append", {{"entry", R"({"message":"boom"})"}, {"level", "error"}}),
              json({{"ok", true}, {"path", log_path().string()}}));
    EXPECT_EQ(answer("client-logs:append", json::array({"two\nlines"})),
              json({{"ok", true}, {"path", log_path().string()}}));
    EXPECT_EQ(answer("client-logs:append", {{"entry", ""}}), json({{"ok", true}, {"path", log_path().string()}}));
    EXPECT_EQ(read_text(log_path()), "{\"message\":\"boom\"}\ntwo\nlines\n\n");
}

TEST_F(BridgeFiles, AppendPayloadErrors) {
    struct Case {
        json payload;
        std::string error;
    };
    const Case cases[] = {
        {json::object(), "missing field `entry`"},
        {json(nullptr), "invalid type: null, expected struct ClientLogAppendPayload"},
        {json(7), "invalid type: integer `7`, expected struct ClientLogAppendPayload"},
        {json::array(), "invalid length 0, expected struct ClientLogAppendPayload with 1 element"},
        {json::array({"a", "b"}), "invalid length 2, expected struct ClientLogAppendPayload with 1 element"},
        {{{"entry", 3}}, "invalid type: integer `3`, expected a string"},
        {{{"entry", {{"message", "boom"}}}}, "invalid type: map, expected a string"},
        {{{"entry", 1.5}}, "invalid type: floating point `1.5`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_compact(c.payload));
        EXPECT_EQ(rejection("client-logs:append", c.payload), c.error);
    }
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(BridgeFiles, AppendRotatesOnlyAboveTheLimit) {
    constexpr std::uintmax_t kLogLimit = 4'194'304;
    const fs::path rotated = app_dir() / "datas" / "client-errors.ndjson.1";
    const std::string at_limit(kLogLimit, 'a');
    write_text(log_path(), at_limit);
    ASSERT_TRUE(answer("client-logs:append", {{"entry", "kept"}}).value("ok", false));
    EXPECT_EQ(fs::file_size(log_path()), kLogLimit + 5);
    EXPECT_FALSE(fs::exists(rotated));

    write_text(rotated, "an older generation");
    write_text(log_path(), at_limit + "b");
    ASSERT_TRUE(answer("client-logs:append", {{"entry", "fresh"}}).value("ok", false));
    EXPECT_EQ(read_text(log_path()), "fresh\n");
    EXPECT_EQ(fs::file_size(rotated), kLogLimit + 1);
}

TEST_F(BridgeFiles, AppendReportsAnUnwritableLog) {
    fs::create_directories(log_path());  // a folder where the log belongs
    EXPECT_FALSE(rejection("client-logs:append", {{"entry", "x"}}).empty());
}

TEST_F(BridgeFiles, SaveWritesThePagesCopyUnderTheOfferedName) {
    struct Case {
        json payload;
        std::string offered;
    };
    const Case cases[] = {
        {{{"content", "c"}}, "kestan-client-errors.log"},
        {{{"suggestedName", nullptr}, {"content", "c"}}, "kestan-client-errors.log"},
        {{{"suggestedName", " \t "}, {"content", "c"}}, "kestan-client-errors.log"},
        {{{"suggestedName", "kestan-client-errors-1797328800123.log"}, {"content", "c"}},
         "kestan-client-errors-1797328800123.log"},
        {{{"suggestedName", " mine.txt "}, {"content", "c"}}, " mine.txt "},
        {json::array({nullptr, "c"}), "kestan-client-errors.log"},
        {json::array({"arr.log", "c"}), "arr.log"},
        {{{"suggestedName", "../escape.log"}, {"content", "c"}}, "escape.log"},
        {{{"suggestedName", "a/b/ c.log"}, {"content", "c"}}, " c.log"},
        {{{"suggestedName", "logs/"}, {"content", "c"}}, "kestan-client-errors.log"},
        {{{"suggestedName", "logs/ "}, {"content", "c"}}, "kestan-client-errors.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_compact(c.payload));
        EXPECT_EQ(answer("client-logs:save", c.payload), canceled);
        const auto shown = shell.dialogs_shown().back();
        EXPECT_EQ(shown.default_name, c.offered);
        ASSERT_EQ(shown.filters.size(), 1u);
        EXPECT_EQ(shown.filters[0].name, "日志");
        EXPECT_EQ(shown.filters[0].extensions, (std::vector<std::string>{"log", "txt"}));
        EXPECT_EQ(shown.start_folder, home() / "Fetched");
    }

    const fs::path chosen = tmp_.path() / "saved.log";
    write_text(chosen, "a longer earlier content");
    shell.queue_dialog_answer(chosen);
    EXPECT_EQ(answer("client-logs:save", {{"content", "line 1\nline 2\n"}}),
              json({{"filePath", chosen.string()}, {"ok", true}}));
    EXPECT_EQ(read_text(chosen), "line 1\nline 2\n");
    shell.queue_dialog_answer(chosen);
    EXPECT_EQ(answer("client-logs:save", {{"content", ""}}), json({{"filePath", chosen.string()}, {"ok", true}}));
    EXPECT_EQ(read_text(chosen), "");
    EXPECT_FALSE(fs::exists(log_path()));

    shell.queue_dialog_answer(tmp_.path() / "no-such-folder" / "saved.log");
    EXPECT_FALSE(rejection("client-logs:save", {{"content", "x"}}).empty());
}

TEST_F(BridgeFiles, SavePayloadErrors) {
    struct Case {
        json payload;
        std::string error;
    };
    const Case cases[] = {
        {json(nullptr), "invalid type: null, expected struct ClientLogSavePayload"},
        {{{"suggestedName", "x.log"}}, "missing field `content`"},
        {{{"content", nullptr}}, "invalid type: null, expected a string"},
        {{{"suggestedName", 1}, {"content", "c"}}, "invalid type: integer `1`, expected a string"},
        {json::array({"c"}), "invalid length 1, expected struct ClientLogSavePayload with 2 elements"},
        {json::array({nullptr, "c", "d"}), "invalid length 3, expected struct ClientLogSavePayload with 2 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_compact(c.payload));
        EXPECT_EQ(rejection("client-logs:save", c.payload), c.error);
    }
    EXPECT_TRUE(shell.dialogs_shown().empty());
}

TEST_F(BridgeFiles, ExportCurrentCopiesOnlyTheCurrentLog) {
    EXPECT_EQ(answer("client-logs:export-current", json::object()), json({{"error", "暂无错误日志"}, {"ok", false}}));
    EXPECT_TRUE(shell.dialogs_shown().empty());

    write_text(log_path(), "current\n");
    write_text(app_dir() / "datas" / "client-errors.ndjson.1", "rotated\n");
    clock.set(testing::unix_time(kBridgeNow) + std::chrono::milliseconds(999));
    EXPECT_EQ(answer("client-logs:export-current"), canceled);
    const auto shown = shell.dialogs_shown().back();
    EXPECT_EQ(shown.default_name, "kestan-client-errors-1797328800.log");
    ASSERT_EQ(shown.filters.size(), 1u);
    EXPECT_EQ(shown.filters[0].name, "日志");
    EXPECT_EQ(shown.filters[0].extensions, (std::vector<std::string>{"log", "txt"}));
    EXPECT_EQ(shown.start_folder, home() / "Fetched");

    const fs::path chosen = tmp_.path() / "exported.log";
    write_text(chosen, "older");
    shell.queue_dialog_answer(chosen);
    EXPECT_EQ(answer("client-logs:export-current"),
              json({{"filePath", chosen.string()}, {"ok", true}, {"sourcePath", log_path().string()}}));
    EXPECT_EQ(read_text(chosen), "current\n");

    shell.queue_dialog_answer(tmp_.path() / "no-such-folder" / "exported.log");
    EXPECT_FALSE(rejection("client-logs:export-current").empty());

    // A clock before 1970 names the file with 0.
    clock.set(testing::unix_time(-5));
    EXPECT_EQ(answer("client-logs:export-current"), canceled);
    EXPECT_EQ(shell.dialogs_shown().back().default_name, "kestan-client-errors-0.log");
}

// --- the Downloads folder ---

class ScriptedRunner final : public platform::ProcessRunner {
public:
    std::expected<platform::ProcessResult, std::string> reply;
    std::vector<std::string> calls;
    std::expected<platform::ProcessResult, std::string> run(const std::string& program,
                                                            const std::vector<std::string>& args) override {
        std::string call = program;
        for (const auto& a : args) call += " " + a;
        calls.push_back(call);
        return reply;
    }
};

TEST_F(BridgeFiles, DownloadsFolderFromTheDesktopElseTheHomeFolder) {
    ScriptedRunner runner;
    runner.reply = platform::ProcessResult{0, "/srv/users/me/Téléchargements\n", ""};
    EXPECT_EQ(downloads_folder(runner), fs::path("/srv/users/me/Téléchargements"));
    EXPECT_EQ(runner.calls, std::vector<std::string>{"xdg-user-dir DOWNLOAD"});

    const std::expected<platform::ProcessResult, std::string> no_answers[] = {
        platform::ProcessResult{1, "/srv/x\n", ""},
        platform::ProcessResult{0, "relative/path\n", ""},
        platform::ProcessResult{0, "", ""},
        std::unexpected(std::string("No such file or directory")),
    };
    for (const auto& reply : no_answers) {
        runner.reply = reply;
        EXPECT_EQ(downloads_folder(runner), home() / "Downloads");
    }
    env_.unset("HOME");
    EXPECT_EQ(downloads_folder(runner), std::nullopt);
}

TEST_F(BridgeFiles, DownloadsFolderOfTheRealDesktopTool) {
    if (!platform::default_process_runner().run("xdg-user-dir", {"DOWNLOAD"})) GTEST_SKIP() << "no xdg-user-dir";
    write_text(tmp_.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    EXPECT_EQ(downloads_folder(), home() / "Fetched");
}

}  // namespace
}  // namespace kestan::shell

namespace kestan::shell {
namespace {

TEST_F(BridgeFiles, FileDialogsSpeakTheUiLanguage) {
    const fs::path src = data() / "Sessions" / "a.m4a";
    write_text(src, "x");
    write_text(log_path(), "{}\n");
    struct Case {
        const char* stored;
        const char* import_title;
        const char* export_title;
        const char* log_title;
        const char* audio;
        const char* logs;
    };
    const Case cases[] = {
        {"zh-CN", "导入音频", "导出音频", "保存错误日志", "音频", "日志"},
        {"en", "Import Audio", "Export Audio", "Save Error Log", "Audio", "Logs"},
        {"ar", "استيراد صوت", "تصدير الصوت", "حفظ سجل الأخطاء", "صوت", "سجلات"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        write_text(app_dir() / "ui-prefs.json", json{{"language", c.stored}}.dump());
        EXPECT_EQ(answer("audio:import"), canceled);
        EXPECT_EQ(answer("audio:export", {{"srcPath", src.string()}, {"suggestedName", "a.m4a"}}), canceled);
        EXPECT_EQ(answer("client-logs:save", {{"content", "c"}}), canceled);
        EXPECT_EQ(answer("client-logs:export-current"), canceled);
        const auto shown = shell.dialogs_shown();
        ASSERT_GE(shown.size(), 4u);
        const auto* last = &shown[shown.size() - 4];
        const std::pair<const char*, const char*> expected[] = {
            {c.import_title, c.audio}, {c.export_title, c.audio}, {c.log_title, c.logs}, {c.log_title, c.logs}};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(last[i].title, expected[i].first) << i;
            ASSERT_EQ(last[i].filters.size(), 1u);
            EXPECT_EQ(last[i].filters[0].name, expected[i].second) << i;
        }
    }
}

}  // namespace
}  // namespace kestan::shell
