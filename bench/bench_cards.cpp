// Text cards and framed pictures: render + PNG save of a card, frame + JPEG save
// of a 2048 x 2048 picture, and their parts.
//
//   bench_cards                      run the benchmarks
//   bench_cards --samples DIR        write the inputs and outputs once into DIR
//                                    (source_2048.png for bench/pillow_card.py,
//                                    card-*.png and framed-*.jpg to look at)
//
// Peak memory: /usr/bin/time -v bench_cards --benchmark_filter=TextCard
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <benchmark/benchmark.h>

#include "jestrel/render/cards.h"
#include "jestrel/core/config.h"

namespace fs = std::filesystem;
using namespace jestrel;

namespace {

constexpr std::string_view JOKE =
    "I told my smart fridge a joke about leftovers. It didn't laugh, but it did "
    "update its shopping list to include better material.";
constexpr std::string_view SHORT_JOKE = "My houseplant unfollowed me.";
constexpr std::string_view LONG_JOKE =
    "My therapist says I have a preoccupation with vengeance. We'll see about that. "
    "Anyway, I started a band called 999 Megabytes, we haven't gotten a gig yet, and "
    "the drummer keeps asking why the cymbal is so expensive, so I tell him it's a "
    "symbol of our commitment, and he says commitment is just a word people use before "
    "they buy a second drum kit they cannot afford, which is fair, honestly, because I "
    "bought three keyboards last month and I still only know the one song.";

fs::path scratch_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("jestrel-bench-cards-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Something like a model's illustration: soft gradients, a few shapes, grain.
QImage synthetic_picture(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, side);
    sky.setColorAt(0, QColor(0x2a, 0x6f, 0xb0));
    sky.setColorAt(0.6, QColor(0xf2, 0xb5, 0x7a));
    sky.setColorAt(1, QColor(0x3b, 0x2a, 0x40));
    p.fillRect(image.rect(), sky);
    QRadialGradient sun(side * 0.7, side * 0.35, side * 0.18);
    sun.setColorAt(0, QColor(0xff, 0xf1, 0xb0));
    sun.setColorAt(1, QColor(0xff, 0xc0, 0x60, 0));
    p.setBrush(sun);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(side * 0.7, side * 0.35), side * 0.18, side * 0.18);
    p.setBrush(QColor(0x1f, 0x3b, 0x2d));
    p.drawEllipse(QPointF(side * 0.3, side * 1.05), side * 0.6, side * 0.4);
    p.setBrush(QColor(0xd9, 0x4f, 0x3d));
    p.drawRoundedRect(QRectF(side * 0.4, side * 0.45, side * 0.22, side * 0.3), side * 0.03, side * 0.03);
    p.end();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> grain(-6, 6);
    for (int y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const int g = grain(random);
            const QRgb c = row[x];
            row[x] = qRgb(std::clamp(qRed(c) + g, 0, 255), std::clamp(qGreen(c) + g, 0, 255),
                          std::clamp(qBlue(c) + g, 0, 255));
        }
    }
    return image;
}

const QImage& picture_2048() {
    static const QImage picture = synthetic_picture(2048);
    return picture;
}

void BM_TextCard(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cards::render_joke_card(JOKE, 42, scratch_dir()));
    state.counters["bytes"] = double(fs::file_size(cards::render_joke_card(JOKE, 42, scratch_dir())));
}
BENCHMARK(BM_TextCard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_TextCardLongJoke(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cards::render_joke_card(LONG_JOKE, 43, scratch_dir()));
}
BENCHMARK(BM_TextCardLongJoke)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_FramedPictureWithJpeg(benchmark::State& state) {
    const QImage& picture = picture_2048();
    const fs::path out = scratch_dir() / "framed.jpg";
    for (auto _ : state) cards::save_jpeg(cards::apply_brand_frame(picture, JOKE), out);
    state.counters["bytes"] = double(fs::file_size(out));
}
BENCHMARK(BM_FramedPictureWithJpeg)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_FrameOnly(benchmark::State& state) {
    const QImage& picture = picture_2048();
    for (auto _ : state) benchmark::DoNotOptimize(cards::apply_brand_frame(picture, JOKE));
}
BENCHMARK(BM_FrameOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_JpegOnly(benchmark::State& state) {
    const QImage framed = cards::apply_brand_frame(picture_2048(), JOKE);
    const fs::path out = scratch_dir() / "framed-only.jpg";
    for (auto _ : state) cards::save_jpeg(framed, out);
}
BENCHMARK(BM_JpegOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

int write_samples(const fs::path& dir) {
    fs::create_directories(dir);
    picture_2048().save(QString::fromStdString((dir / "source_2048.png").string()));
    const auto copy_card = [&](std::string_view joke, const char* name) {
        const fs::path card = cards::render_joke_card(joke, 42, scratch_dir());
        fs::copy_file(card, dir / name, fs::copy_options::overwrite_existing);
    };
    copy_card(JOKE, "card-medium.png");
    copy_card(SHORT_JOKE, "card-short.png");
    copy_card(LONG_JOKE, "card-long.png");
    copy_card("", "card-empty.png");
    cards::save_jpeg(cards::apply_brand_frame(picture_2048(), JOKE), dir / "framed-medium.jpg");
    cards::save_jpeg(cards::apply_brand_frame(picture_2048(), SHORT_JOKE), dir / "framed-short.jpg");
    cards::save_jpeg(cards::apply_brand_frame(picture_2048(), LONG_JOKE), dir / "framed-long.jpg");
    cards::save_jpeg(cards::apply_brand_frame(picture_2048()), dir / "framed-none.jpg");
    std::printf("samples written to %s\n", dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt's font database lives in a QGuiApplication; offscreen, no display needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The card folder default lives under JESTREL_HOME; keep the user's untouched.
    setenv("JESTREL_HOME", scratch_dir().c_str(), 1);
    int status = 0;
    if (argc == 3 && std::string_view(argv[1]) == "--samples") {
        status = write_samples(argv[2]);
    } else {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ignored;
    fs::remove_all(scratch_dir(), ignored);
    return status;
}
