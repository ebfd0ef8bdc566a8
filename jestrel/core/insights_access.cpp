#include "jestrel/core/insights_access.h"

#include <QCryptographicHash>
#include <QByteArray>

#include <cctype>
#include <string>

namespace jestrel {

namespace {

std::string note_name(std::string_view platform) {
    std::string name;
    for (char c : platform) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name + "_INSIGHTS_REFUSED";
}

// A short one-way fingerprint: enough to tell tokens apart, useless to anyone
// who reads the note.
std::string fingerprint(const std::string& token) {
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256);
    return digest.toHex().left(16).toStdString();
}

}  // namespace

std::string_view insights_token_name(std::string_view platform) {
    if (platform == "facebook") return "FACEBOOK_PAGE_ACCESS_TOKEN";
    if (platform == "instagram") return "INSTAGRAM_ACCESS_TOKEN";
    if (platform == "threads") return "THREADS_ACCESS_TOKEN";
    return {};
}

bool insights_refused(const SecretStore& secrets, std::string_view platform) {
    const std::string_view token_name = insights_token_name(platform);
    if (token_name.empty()) return false;
    const std::string token = secrets.get(token_name);
    if (token.empty()) return false;
    return secrets.get(note_name(platform)) == fingerprint(token);
}

void note_insights_refused(SecretStore& secrets, std::string_view platform, bool refused) {
    if (insights_refused(secrets, platform) == refused) return;
    const std::string_view token_name = insights_token_name(platform);
    if (token_name.empty()) return;
    if (refused)
        secrets.set(note_name(platform), fingerprint(secrets.get(token_name)));
    else
        secrets.set(note_name(platform), std::nullopt);
}

}  // namespace jestrel
