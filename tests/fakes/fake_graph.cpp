#include "tests/fakes/fake_graph.h"

#include <algorithm>

#include <QList>
#include <QString>

namespace jestrel::testing {

// ---- FakeMetaApi ----

FakeMetaApi::FakeMetaApi(std::string version) : version_(std::move(version)) {}

std::vector<std::string> FakeMetaApi::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

Reply FakeMetaApi::graph_error(const std::string& message, int code, const std::string& type) {
    return Reply::json({{"error",
                         {{"message", message}, {"type", type}, {"code", code}, {"fbtrace_id", "AbCdEfGh123"}}}},
                       400);
}

Reply FakeMetaApi::rate_limited(int code, std::optional<int> regain_minutes) {
    const std::string message = code == 4     ? "(#4) Application request limit reached"
                                : code == 17  ? "(#17) User request limit reached"
                                : code == 32  ? "(#32) Page request limit reached"
                                : code == 613 ? "(#613) Calls to this api have exceeded the rate limit."
                                              : "(#" + std::to_string(code) + ") There have been too many calls";
    Reply reply = Reply::json({{"error",
                                {{"message", message},
                                 {"type", "OAuthException"},
                                 {"is_transient", true},
                                 {"code", code},
                                 {"fbtrace_id", "AbCdEfGh123"}}}},
                              400);
    if (regain_minutes) {
        const Json entry = {{"type", "pages"},
                            {"call_count", 100},
                            {"total_cputime", 30},
                            {"total_time", 45},
                            {"estimated_time_to_regain_access", *regain_minutes}};
        Json usage = Json::object();
        usage["104938776612345"] = Json::array({entry});
        reply.headers.emplace_back("X-Business-Use-Case-Usage", usage.dump());
    }
    return reply;
}

void FakeMetaApi::set_container_statuses(std::vector<std::string> statuses) {
    std::lock_guard lock(mutex_);
    statuses_ = std::move(statuses);
    status_reads_ = 0;
}

std::string FakeMetaApi::add_container(long long base) {
    const std::string id = std::to_string(base + take_id());
    std::lock_guard lock(mutex_);
    containers_.push_back(id);
    return id;
}

bool FakeMetaApi::is_container(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return std::find(containers_.begin(), containers_.end(), id) != containers_.end();
}

std::string FakeMetaApi::next_status(const std::string& container_id) {
    std::lock_guard lock(mutex_);
    const std::string status = statuses_.at(std::min(status_reads_, statuses_.size() - 1));
    ++status_reads_;
    if (status == "FINISHED") finished_.insert(container_id);
    return status;
}

std::optional<Reply> FakeMetaApi::refuse_unready(const std::string& container_id) {
    if (!is_container(container_id)) return refuse("publish of an unknown container", "Media ID is not available", 24);
    {
        std::lock_guard lock(mutex_);
        if (finished_.contains(container_id)) return std::nullopt;
    }
    Reply reply = refuse("publish of container " + container_id + " before a read found it FINISHED",
                         "Media ID is not available", 9007);
    Json body = Json::parse(reply.body);
    body["error"]["error_subcode"] = 2207027;
    body["error"]["error_user_msg"] = "The media is not ready for publishing, please wait for a moment";
    reply.body = body.dump();
    return reply;
}

Reply FakeMetaApi::refuse(const std::string& problem, const std::string& message, int code) {
    {
        std::lock_guard lock(mutex_);
        problems_.push_back(problem);
    }
    return graph_error(message, code);
}

std::map<std::string, std::string> FakeMetaApi::fields_of(const RecordedRequest& request, bool multipart) {
    std::map<std::string, std::string> fields;
    auto note = [&](std::string problem) {
        std::lock_guard lock(mutex_);
        problems_.push_back(std::move(problem));
    };
    const std::string type = request.header("Content-Type");
    if (request.method == "GET") {
        if (!request.body.empty()) note("GET " + request.path + " carries a body");
        for (const auto& [name, value] : request.query) fields.emplace(name, value);
    } else if (multipart) {
        if (type.rfind("multipart/form-data; boundary=", 0) != 0) note("POST " + request.path + " is not multipart");
        if (!request.query.empty()) note("POST " + request.path + " carries a query string");
        for (const auto& part : request.parts)
            if (part.filename.empty()) fields.emplace(part.name, part.content);
    } else {
        if (type != "application/x-www-form-urlencoded")
            note("POST " + request.path + " has Content-Type '" + type + "'");
        if (!request.query.empty()) note("POST " + request.path + " carries a query string");
        for (const auto& [name, value] : request.form()) fields.emplace(name, value);
    }
    return fields;
}

bool FakeMetaApi::expect_fields(const RecordedRequest& request, const std::map<std::string, std::string>& fields,
                                std::vector<std::string> expected) {
    std::vector<std::string> names;
    for (const auto& entry : fields) names.push_back(entry.first);
    std::sort(expected.begin(), expected.end());
    if (names == expected) return true;
    std::string sent;
    for (const auto& name : names) sent += " " + name;
    std::lock_guard lock(mutex_);
    problems_.push_back(request.method + " " + request.path + " sent the fields" + sent);
    return false;
}

bool FakeMetaApi::split_path(const std::string& path, std::string& node, std::string& edge) const {
    const std::string prefix = "/" + version_ + "/";
    if (path.rfind(prefix, 0) != 0) return false;
    std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    node = rest.substr(0, slash);
    edge = slash == std::string::npos ? "" : rest.substr(slash + 1);
    return !node.empty() && edge.find('/') == std::string::npos;
}

// ---- FakeGraph ----

FakeGraph::FakeGraph() : FakeMetaApi("v25.0"), url_(net::Service::Graph, service_) {
    service_.on("*", ".*", [this](const RecordedRequest& request) { return handle(request); });
}

void FakeGraph::store_credentials(SecretStore& secrets) const {
    secrets.set("FACEBOOK_PAGE_ID", PAGE_ID);
    secrets.set("FACEBOOK_PAGE_ACCESS_TOKEN", PAGE_TOKEN);
    secrets.set("INSTAGRAM_BUSINESS_ACCOUNT_ID", IG_USER_ID);
    secrets.set("INSTAGRAM_ACCESS_TOKEN", IG_TOKEN);
}

std::map<std::string, std::string> FakeGraph::photos() const {
    std::lock_guard lock(mutex_);
    return photos_;
}

bool FakeGraph::token_ok(const std::map<std::string, std::string>& fields, const char* token) {
    auto it = fields.find("access_token");
    return it != fields.end() && it->second == token;
}

void FakeMetaApi::expire_tokens() {
    std::lock_guard lock(mutex_);
    tokens_expired_ = true;
}

std::optional<Reply> FakeMetaApi::expired_token_reply() const {
    std::lock_guard lock(mutex_);
    if (!tokens_expired_) return std::nullopt;
    return Reply::json({{"error",
                         {{"message", "Error validating access token: Session has expired on Thursday, 17-Dec-26 "
                                      "10:00:00 PST. The current time is Thursday, 17-Dec-26 11:02:41 PST."},
                          {"type", "OAuthException"},
                          {"code", 190},
                          {"error_subcode", 463},
                          {"fbtrace_id", "AxY9kQ2bLm"}}}},
                       400);
}

Reply FakeGraph::handle(const RecordedRequest& request) {
    if (auto expired = expired_token_reply()) return std::move(*expired);
    std::string node, edge;
    if (!split_path(request.path, node, edge))
        return refuse("unknown path " + request.path, "Unknown path components: " + request.path, 2500);
    if (node == PAGE_ID) return page_call(request, edge);
    if (node == IG_USER_ID) return instagram_call(request, edge);
    if (edge.empty() && request.method == "GET" && is_container(node)) return container_read(request, node);
    return refuse(request.method + " " + request.path + " names an unknown object",
                  "Unsupported " + std::string(request.method == "GET" ? "get" : "post") +
                      " request. Object with ID '" + node +
                      "' does not exist, cannot be loaded due to missing permissions, or does not support this "
                      "operation.");
}

Reply FakeGraph::page_call(const RecordedRequest& request, const std::string& edge) {
    const bool photo = request.method == "POST" && edge == "photos";
    const auto fields = fields_of(request, photo);
    if (!token_ok(fields, PAGE_TOKEN))
        return refuse(request.path + " without the Page token", "Invalid OAuth access token - Cannot parse access token",
                      190);
    const int n = take_id();

    if (request.method == "GET" && edge.empty()) {
        if (!expect_fields(request, fields, {"fields", "access_token"}) || fields.at("fields") != "name")
            return refuse("Page read without fields=name", "(#100) Unknown fields");
        return Reply::json({{"name", PAGE_NAME}, {"id", PAGE_ID}});
    }
    if (request.method == "POST" && edge == "feed") {
        if (!expect_fields(request, fields, {"message", "access_token"}))
            return graph_error("(#100) The parameter message is required");
        return Reply::json({{"id", std::string(PAGE_ID) + "_" + std::to_string(9000 + n)}});
    }
    if (photo) {
        if (!expect_fields(request, fields, {"caption", "access_token"}))
            return graph_error("(#100) Invalid parameter");
        const httplib::MultipartFormData* source = request.part("source");
        std::size_t files = 0;
        for (const auto& part : request.parts) files += part.filename.empty() ? 0 : 1;
        if (!source || source->filename.empty() || files != 1)
            return refuse("photo post without exactly one file part \"source\"",
                          "(#324) Requires upload file", 324);
        {
            std::lock_guard lock(mutex_);
            photos_[source->filename] = source->content;
        }
        return Reply::json(
            {{"id", std::to_string(7000 + n)}, {"post_id", std::string(PAGE_ID) + "_" + std::to_string(9000 + n)}});
    }
    return refuse(request.method + " " + request.path + " is not a Page call we make", "(#100) Unsupported request");
}

Reply FakeGraph::instagram_call(const RecordedRequest& request, const std::string& edge) {
    const auto fields = fields_of(request);
    if (!token_ok(fields, IG_TOKEN))
        return refuse(request.path + " without the Instagram token",
                      "Invalid OAuth access token - Cannot parse access token", 190);
    const int n = take_id();

    if (request.method == "GET" && edge.empty()) {
        if (!expect_fields(request, fields, {"fields", "access_token"}) || fields.at("fields") != "username")
            return refuse("account read without fields=username", "(#100) Unknown fields");
        return Reply::json({{"username", IG_USERNAME}, {"id", IG_USER_ID}});
    }
    if (request.method == "POST" && edge == "media") {
        if (!expect_fields(request, fields, {"image_url", "caption", "access_token"}))
            return graph_error("(#100) The parameter image_url is required");
        const std::string& image_url = fields.at("image_url");
        if (image_url.rfind("http://", 0) != 0 && image_url.rfind("https://", 0) != 0)
            return refuse("image_url is not a web address: " + image_url,
                          "Only photo or video can be accepted as media type.", 9004);
        return Reply::json({{"id", add_container(18000000000)}});
    }
    if (request.method == "POST" && edge == "media_publish") {
        if (!expect_fields(request, fields, {"creation_id", "access_token"}))
            return graph_error("(#100) The parameter creation_id is required");
        if (std::optional<Reply> refusal = refuse_unready(fields.at("creation_id"))) return *refusal;
        return Reply::json({{"id", std::to_string(17900000000 + n)}});
    }
    return refuse(request.method + " " + request.path + " is not an Instagram call we make",
                  "(#100) Unsupported request");
}

// Instagram's words for each state, in its "status" field.
static std::string instagram_status_words(const std::string& status_code) {
    if (status_code == "FINISHED") return "Finished: Media has been uploaded and it is ready to be published.";
    if (status_code == "IN_PROGRESS") return "In Progress: Media is still being processed.";
    if (status_code == "ERROR") return "Error: Media download has failed. The media URI doesn't meet our requirements.";
    if (status_code == "EXPIRED") return "Expired: The container was not published within 24 hours.";
    return status_code;
}

Reply FakeGraph::container_read(const RecordedRequest& request, const std::string& container_id) {
    const auto fields = fields_of(request);
    if (!token_ok(fields, IG_TOKEN))
        return refuse("container read without the Instagram token",
                      "Invalid OAuth access token - Cannot parse access token", 190);
    if (!expect_fields(request, fields, {"fields", "access_token"}) || fields.at("fields") != "status_code,status")
        return refuse("container read without fields=status_code,status", "(#100) Unknown fields");
    const std::string status = next_status(container_id);
    return Reply::json({{"status_code", status}, {"status", instagram_status_words(status)}, {"id", container_id}});
}

int FakeMetaApi::take_id() {
    std::lock_guard lock(mutex_);
    return next_id_++;
}

// ---- FakeThreads ----

FakeThreads::FakeThreads() : FakeMetaApi("v1.0"), url_(net::Service::ThreadsGraph, service_) {
    service_.on("*", ".*", [this](const RecordedRequest& request) { return handle(request); });
    service_.on("GET", "/refresh_access_token", [this](const RecordedRequest& request) { return refresh(request); });
}

std::string FakeThreads::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void FakeThreads::set_token_times(double issued_at, double expires_at) {
    std::lock_guard lock(mutex_);
    issued_at_ = issued_at;
    expires_at_ = expires_at;
}

Reply FakeThreads::refresh(const RecordedRequest& request) {
    const auto fields = fields_of(request);
    if (!expect_fields(request, fields, {"grant_type", "access_token"}) || fields.at("grant_type") != "th_refresh_token")
        return graph_error("Unsupported grant_type", 100);
    std::lock_guard lock(mutex_);
    const double at = now();
    if (fields.at("access_token") != token_)
        return graph_error("Invalid OAuth access token - Cannot parse access token", 190);
    if (at >= expires_at_)
        return graph_error("Error validating access token: Session has expired.", 190);
    // Threads renews only tokens that are a day old; sending a younger one is
    // a call the program should not make.
    if (at - issued_at_ < 86400) {
        problems_.push_back("refresh of a token less than a day old");
        return graph_error("The access token cannot be refreshed yet.", 190);
    }
    token_ = "THQWrenewed" + std::to_string(++renewals_) + "c5e8a1tokenvalue";
    issued_at_ = at;
    expires_at_ = at + RENEWED_LIFETIME;
    return Reply::json({{"access_token", token_}, {"token_type", "bearer"}, {"expires_in", RENEWED_LIFETIME}});
}

void FakeThreads::store_credentials(SecretStore& secrets) const {
    secrets.set("THREADS_USER_ID", USER_ID);
    secrets.set("THREADS_ACCESS_TOKEN", TOKEN);
}

Reply FakeThreads::handle(const RecordedRequest& request) {
    if (auto expired = expired_token_reply()) return std::move(*expired);
    std::string node, edge;
    if (!split_path(request.path, node, edge))
        return refuse("unknown path " + request.path, "Unknown path components: " + request.path, 2500);
    if (request.method == "GET" && edge.empty() && is_container(node)) return container_read(request, node);
    if (node != USER_ID)
        return refuse(request.path + " names an unknown user",
                      "Object with ID '" + node + "' does not exist, cannot be loaded due to missing permissions, or "
                      "does not support this operation");
    const auto fields = fields_of(request);
    auto token = fields.find("access_token");
    if (token == fields.end() || token->second != this->token())
        return refuse(request.path + " without the Threads token", "Invalid OAuth access token - Cannot parse access token",
                      190);
    const int n = take_id();

    if (request.method == "GET" && edge.empty()) {
        if (!expect_fields(request, fields, {"fields", "access_token"}) || fields.at("fields") != "username")
            return refuse("user read without fields=username", "(#100) Unknown fields");
        return Reply::json({{"username", USERNAME}, {"id", USER_ID}});
    }
    if (request.method == "POST" && edge == "threads") {
        if (!expect_fields(request, fields, {"media_type", "text", "access_token"}))
            return graph_error("(#100) The parameter media_type is required");
        if (fields.at("media_type") != "TEXT")
            return refuse("container of type " + fields.at("media_type"), "(#100) Param media_type is invalid");
        if (text_length(fields.at("text")) > 500)
            return refuse("text of " + std::to_string(text_length(fields.at("text"))) + " characters",
                          "(#100) Param text must be at most 500 characters long.");
        return Reply::json({{"id", add_container(17950000000)}});
    }
    if (request.method == "POST" && edge == "threads_publish") {
        if (!expect_fields(request, fields, {"creation_id", "access_token"}))
            return graph_error("(#100) The parameter creation_id is required");
        if (std::optional<Reply> refusal = refuse_unready(fields.at("creation_id"))) return *refusal;
        return Reply::json({{"id", std::to_string(18030000000 + n)}});
    }
    return refuse(request.method + " " + request.path + " is not a Threads call we make", "(#100) Unsupported request");
}

Reply FakeThreads::container_read(const RecordedRequest& request, const std::string& container_id) {
    const auto fields = fields_of(request);
    const auto token = fields.find("access_token");
    if (token == fields.end() || token->second != this->token())
        return refuse("container read without the Threads token",
                      "Invalid OAuth access token - Cannot parse access token", 190);
    if (!expect_fields(request, fields, {"fields", "access_token"}) || fields.at("fields") != "status,error_message")
        return refuse("container read without fields=status,error_message", "(#100) Unknown fields");
    const std::string status = next_status(container_id);
    Json answer = {{"status", status}, {"id", container_id}};
    if (status == "ERROR") answer["error_message"] = "FAILED_PROCESSING_TEXT";
    return Reply::json(answer);
}

std::size_t FakeThreads::text_length(std::string_view text) {
    const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    std::size_t length = 0;
    const QList<uint> code_points = s.toUcs4();
    for (const uint c : code_points) {
        const bool emoji_part = c >= 0x1F000 || (c >= 0x2600 && c <= 0x27BF) || c == 0x200D || c == 0xFE0F ||
                                c == 0x20E3;
        const char32_t one[] = {static_cast<char32_t>(c)};
        length += emoji_part ? static_cast<std::size_t>(QString::fromUcs4(one, 1).toUtf8().size()) : 1;
    }
    return length;
}

SocialTest::SocialTest() {
    std::vector<std::string> names = ALL_SECRET_NAMES;
    names.insert(names.end(), {"INSTAGRAM_IMAGE_URL", "INSTAGRAM_IMAGE_BASE_URL"});
    for (const std::string& name : names) cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
}

}  // namespace jestrel::testing
