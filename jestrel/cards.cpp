#include "jestrel/cards.h"

#include <QPainter>

#include "jestrel/config.h"

namespace jestrel::cards {

namespace fs = std::filesystem;

fs::path CARD_DIR() { return app_paths().APP_DIR / "cards"; }
fs::path ASSETS() { return ASSETS_ROOT() / "assets"; }
fs::path LOGO_PATH() { return ASSETS() / "logo_card.png"; }

// Placeholder bodies while the drawing code lands; the interface above is final.
fs::path render_joke_card(std::string_view, std::optional<std::int64_t>, const std::optional<fs::path>&) {
    throw CardError("text cards are not available yet");
}
QImage apply_brand_frame(const QImage&, std::optional<std::string_view>) {
    throw CardError("the brand frame is not available yet");
}
void save_jpeg(const QImage&, const fs::path&, int) { throw CardError("JPEG saving is not available yet"); }
QFont _font(int pixel_size) {
    QFont font;
    font.setPixelSize(pixel_size);
    return font;
}
QImage _brand_logo(int) { return {}; }
std::vector<std::string> _wrap(const QFont&, std::string_view, double) { return {}; }
std::string _slug(std::string_view) { return "joke"; }
void _brand_chrome(QPainter&) {}
void _waveform(QPainter&, double) {}
void override_assets_for_testing(std::optional<std::vector<fs::path>>, std::optional<fs::path>) {}

}  // namespace jestrel::cards
