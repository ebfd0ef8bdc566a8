// The window's responsiveness on a large database, printed as figures:
//  - building the MainWindow and refreshing the Approval Queue, each as
//    window-thread time on 100,000 jokes (goal: under 50 ms);
//  - the longest stall of the window thread, seen by a 10 ms timer, while a batch
//    of 10 is written through a local writer that answers in 2 s, a joke is posted
//    to four platform stand-ins and a 2048 x 2048 picture is drawn and framed
//    (goal: no gap above 50 ms).
// Run: bench_window [repeats]   (offscreen; every service is a loopback stand-in)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QTabWidget>
#include <QTimer>

#include "bench/sample_data.h"
#include "jestrel/core/config.h"
#include "jestrel/core/database.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/ui/main_window.h"
#include "jestrel/ui/panels/analytics_panel.h"
#include "jestrel/ui/panels/history_panel.h"
#include "jestrel/ui/panels/queue_panel.h"
#include "jestrel/ui/task_runner.h"
#include "tests/fakes/fake_graph.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/fake_x.h"
#include "tests/support/temp_home.h"

namespace {

using namespace jestrel;
using Steady = std::chrono::steady_clock;

struct Figures {
    double min, median, max;
};

Figures summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back()};
}

void print(const char* what, Figures f) {
    std::printf("%-44s min %7.2f ms   median %7.2f ms   max %7.2f ms\n", what, f.min, f.median, f.max);
}

template <typename F>
double time_ms(F&& f) {
    const auto start = Steady::now();
    f();
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

void save_settings(const Json& changes) {
    Settings settings = Settings::load();
    for (const auto& [key, value] : changes.items()) settings.set(key, value);
    settings.save();
}

std::string jpeg_2k() {
    QImage image(2048, 2048, QImage::Format_RGB32);
    for (int y = 0; y < 2048; ++y)
        for (int x = 0; x < 2048; ++x) image.setPixel(x, y, qRgb(x & 255, y & 255, (x ^ y) & 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes.toBase64().toStdString();
}

Json gemini_answer(const std::string& data) {
    return {{"candidates",
             {{{"content", {{"role", "model"}, {"parts", {{{"inlineData", {{"mimeType", "image/jpeg"}, {"data", data}}}}}}}},
               {"finishReason", "STOP"}}}}};
}

// Waits on the event loop until `done` holds (the window thread keeps running).
template <typename F>
void spin_until(F&& done) {
    while (!done()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int repeats = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;

    jestrel::testing::TempDir home;
    setenv("JESTREL_HOME", home.path().c_str(), 1);
    reset_app_paths_for_testing();
    for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"}) unsetenv(name);
    save_settings({{"ai_provider", "offline"}, {"local_ai_url", jestrel::testing::closed_url("/api/generate")}});
    {
        JestrelDatabase db(app_paths().DB_PATH);
        bench::fill_sample_database(db.path());
    }
    auto pipeline = std::make_shared<JestrelPipeline>(
        JestrelPipeline::Parts{nullptr, std::make_shared<SecretStore>(nullptr), nullptr, nullptr});
    std::printf("database: %d jokes, %d posts (%zu pending shown)\n", bench::JOKES, bench::POSTS,
                pipeline->pending().size());

    std::vector<double> build;
    for (int i = 0; i < repeats; ++i) {
        std::unique_ptr<ui::MainWindow> window;
        build.push_back(time_ms([&] { window = std::make_unique<ui::MainWindow>(pipeline); }));
        spin_until([&] { return window->runner().running_tasks() == 0; });
    }
    print("build the MainWindow", summarise(build));

    ui::MainWindow window(pipeline);
    std::vector<double> refresh;
    for (int i = 0; i < repeats; ++i) refresh.push_back(time_ms([&] { window.queue_panel->refresh(); }));
    print("refresh the Approval Queue", summarise(refresh));

    // The History and Analytics tabs: refresh, then paint the page once (the
    // charts do their work when drawn).
    for (auto [name, panel] : {std::pair{"refresh and paint History", static_cast<ui::BasePanel*>(window.history_panel)},
                               std::pair{"refresh and paint Analytics", static_cast<ui::BasePanel*>(window.analytics_panel)}}) {
        window.tabs()->setCurrentWidget(panel);
        std::vector<double> times;
        for (int i = 0; i < repeats; ++i) times.push_back(time_ms([&] { panel->refresh(); panel->grab(); }));
        print(name, summarise(times));
    }
    window.tabs()->setCurrentIndex(0);

    // ---- Stalls while slow work runs on task threads ----
    jestrel::testing::FakeOllama ollama;
    Json ten = Json::array();
    for (int i = 1; i <= 10; ++i) ten.push_back("Bench joke number " + std::to_string(i) + " about a printer that files complaints.");
    ollama.set_reply(ten.dump());
    ollama.service().on("POST", "/api/generate", jestrel::testing::Reply::delayed(std::chrono::seconds(2),
        jestrel::testing::Reply::json({{"model", "llama3.1"}, {"response", ten.dump()}, {"done", true}})));
    jestrel::testing::FakeX x;
    jestrel::testing::FakeGraph graph;
    jestrel::testing::FakeThreads threads;
    jestrel::testing::FakeService imgbb;
    imgbb.on("POST", "/1/upload", jestrel::testing::Reply::json({{"success", true}, {"data", {{"url", "https://i.ibb.example/a/card.png"}}}}));
    jestrel::testing::ScopedServiceUrl imgbb_url{net::Service::ImgBB, imgbb};
    jestrel::testing::FakeService gemini;
    gemini.on("POST", "/v1/models/.*", jestrel::testing::Reply::json(gemini_answer(jpeg_2k())));
    jestrel::testing::ScopedServiceUrl gemini_url{net::Service::Gemini, gemini};

    SecretStore& secrets = *pipeline->secrets();
    secrets.set("TWITTER_API_KEY", x.keys.consumer_key);
    secrets.set("TWITTER_API_SECRET", x.keys.consumer_secret);
    secrets.set("TWITTER_ACCESS_TOKEN", x.keys.token);
    secrets.set("TWITTER_ACCESS_TOKEN_SECRET", x.keys.token_secret);
    graph.store_credentials(secrets);
    threads.store_credentials(secrets);
    secrets.set("IMGBB_API_KEY", "imgbb-key");
    secrets.set("GEMINI_API_KEY", "gemini-key");
    save_settings({{"ai_provider", "ollama"}, {"local_ai_url", ollama.generate_url()}, {"dry_run", false},
                   {"enabled_platforms", {"twitter", "facebook", "instagram", "threads"}}, {"image_mode", "card"},
                   {"approval_mode", "auto"}});
    pipeline->reload_settings();
    const long long joke_id = pipeline->pending().front().id;
    window.show();
    spin_until([&] { return window.runner().running_tasks() == 0; });

    QElapsedTimer since_tick;
    double longest_gap = 0;
    int ticks = 0;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, &window, [&] {
        if (ticks++ > 0) longest_gap = std::max(longest_gap, double(since_tick.nsecsElapsed()) / 1e6);
        since_tick.restart();
    });
    int open = 3;
    std::string problems;
    auto failed = [&](const std::string& message) { problems += message + "; "; --open; };
    const auto started = Steady::now();
    since_tick.start();
    probe.start();
    ui::TaskRunner& runner = window.runner();
    runner.run([pipeline] { return pipeline->generate_batch("tech", 10); },
               [&](std::vector<GeneratedJoke> batch) { std::printf("  batch: %zu jokes\n", batch.size()); window.refresh_all(); --open; }, failed);
    runner.run([pipeline, joke_id] { return pipeline->post_joke(joke_id); },
               [&](std::vector<PostResult> results) {
                   for (const PostResult& r : results) std::printf("  post: %s\n", r.describe().c_str());
                   window.refresh_all();
                   --open;
               }, failed);
    runner.run([pipeline, joke_id] { return pipeline->generate_image(joke_id, true, "cartoon"); },
               [&](GeneratedImage image) { std::printf("  image: %s (%s)\n", image.path.c_str(), image.source.c_str()); --open; },
               failed);
    spin_until([&] { return open == 0; });
    probe.stop();
    const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
    if (!problems.empty()) std::printf("  failures: %s\n", problems.c_str());
    std::printf("%-44s %7.2f ms over %.1f s (%d ticks of 10 ms)\n", "longest window-thread stall", longest_gap, seconds,
                ticks);

    // A sign-in waiting for its callback (the browser is a program that does
    // nothing, so the listener waits until its 3 s limit).
    setenv("BROWSER", "/bin/true", 1);
    bool waiting = true;
    std::string outcome;
    longest_gap = 0;
    ticks = 0;
    since_tick.restart();
    probe.start();
    runner.run([] { return jestrel::authorize("http://127.0.0.1:9/authorize", {{"client_id", "bench"}}, 18731,
                                             std::chrono::seconds(3)); },
               [&](std::map<std::string, std::string>) { outcome = "completed"; waiting = false; },
               [&](const std::string& message) { outcome = message; waiting = false; });
    spin_until([&] { return !waiting; });
    probe.stop();
    std::printf("  sign-in: %s\n", outcome.c_str());
    std::printf("%-44s %7.2f ms (%d ticks of 10 ms)\n", "longest stall while a sign-in waits", longest_gap, ticks);
    return 0;
}
