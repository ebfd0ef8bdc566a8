#include "jestrel/social/metrics_x.h"

#include <algorithm>
#include <map>

#include "jestrel/core/text.h"
#include "jestrel/core/timestamps.h"
#include "jestrel/net/service_urls.h"

namespace jestrel {

namespace {

// Figures only the author may read are what makes a reading worth having
// (impressions above all); X serves them for posts up to 30 days old, which
// covers every age we read at.
constexpr std::string_view ALL_FIELDS = "public_metrics,non_public_metrics,organic_metrics";
constexpr std::string_view PUBLIC_FIELDS = "public_metrics";

std::optional<long long> number_at(const Json& object, std::string_view group, std::string_view key) {
    const auto g = object.find(group);
    if (g == object.end() || !g->is_object()) return std::nullopt;
    const auto v = g->find(key);
    if (v == g->end() || !v->is_number_integer()) return std::nullopt;
    return v->get<long long>();
}

std::optional<long long> first_of(std::optional<long long> a, std::optional<long long> b) { return a ? a : b; }

PostReading reading_of(const Json& post) {
    PostReading r;
    r.views = first_of(number_at(post, "non_public_metrics", "impression_count"),
                       number_at(post, "public_metrics", "impression_count"));
    r.likes = number_at(post, "public_metrics", "like_count");
    r.replies = number_at(post, "public_metrics", "reply_count");
    r.reposts = number_at(post, "public_metrics", "retweet_count");
    r.quotes = number_at(post, "public_metrics", "quote_count");
    r.saves = number_at(post, "public_metrics", "bookmark_count");
    const auto links = number_at(post, "non_public_metrics", "url_link_clicks");
    const auto profile = number_at(post, "non_public_metrics", "user_profile_clicks");
    if (links || profile) r.clicks = links.value_or(0) + profile.value_or(0);
    r.raw = post.dump();
    return r;
}

// X's word on an id it did not return ("Could not find tweet with ids: ...").
std::map<std::string, std::string> per_id_errors(const Json& answer) {
    std::map<std::string, std::string> errors;
    const auto it = answer.find("errors");
    if (it == answer.end() || !it->is_array()) return errors;
    for (const Json& e : *it) {
        if (!e.is_object()) continue;
        const auto text_of = [&e](const char* key) {
            return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
        };
        std::string id = text_of("resource_id");
        if (id.empty()) id = text_of("value");
        std::string detail = text_of("detail");
        if (detail.empty()) detail = text_of("title");
        if (detail.empty()) detail = "not returned";
        if (!id.empty()) errors[id] = detail;
    }
    return errors;
}

}  // namespace

bool XMetricsReader::connected() const { return connector_.missing_fields().empty(); }

net::HttpResponse XMetricsReader::lookup(const std::vector<const PostToRead*>& chunk, std::string_view fields) const {
    std::string ids;
    for (const PostToRead* post : chunk) ids += (ids.empty() ? "" : ",") + post->remote_id;
    net::HttpRequest request;
    request.url = net::service_url(net::Service::XApi, "/2/tweets");
    request.query = {{"ids", ids}, {"tweet.fields", std::string(fields)}};
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(connector_.timeout);
    request.raise_for_status = false;
    request.log_failures = false;
    if (connector_._has_oauth1()) {
        xapi::XApiClient client = connector_._client();
        return client.send_signed(std::move(request));
    }
    request.headers = {{"Authorization", "Bearer " + connector_._bearer()}};
    return connector_.http().send(request);
}

MetricsBatch XMetricsReader::read(const std::vector<PostToRead>& posts, std::time_t now) {
    MetricsBatch batch;
    for (std::size_t start = 0; start < posts.size(); start += X_IDS_PER_REQUEST) {
        std::vector<const PostToRead*> chunk;
        for (std::size_t i = start; i < std::min(posts.size(), start + X_IDS_PER_REQUEST); ++i)
            chunk.push_back(&posts[i]);

        const auto stamp = [&](PostReading r, const PostToRead& post) {
            r.post_id = post.post_id;
            r.age_minutes = post.age_minutes;
            r.read_at = utc_timestamp(now);
            return r;
        };
        const auto fail_chunk = [&](const std::string& error) {
            for (const PostToRead* post : chunk) {
                PostReading r;
                r.error = error;
                batch.readings.push_back(stamp(std::move(r), *post));
            }
        };

        net::HttpResponse response;
        try {
            ++batch.requests;
            response = lookup(chunk, ALL_FIELDS);
            // An app without access to the author's own figures still reads
            // the public ones.
            if (response.status == 400 || response.status == 403) {
                ++batch.requests;
                response = lookup(chunk, PUBLIC_FIELDS);
            }
        } catch (const std::exception& e) {
            fail_chunk(e.what());
            continue;
        }
        if (response.status == 429) {
            const std::string reset = response.header("x-rate-limit-reset");
            std::time_t until = now + DEFAULT_RATE_LIMIT_PAUSE;
            try {
                if (!reset.empty()) until = static_cast<std::time_t>(std::stoll(reset));
            } catch (const std::exception&) {
            }
            batch.rate_limited_until = std::max(until, now + 1);
            return batch;
        }
        Json answer;
        try {
            answer = response.json();
        } catch (const std::exception&) {
            fail_chunk("X answered with status " + std::to_string(response.status) + " and no JSON");
            continue;
        }
        if (response.status >= 400 || !answer.is_object()) {
            std::string detail = answer.is_object() ? xapi::error_detail(answer) : std::string();
            fail_chunk("X refused the lookup (status " + std::to_string(response.status) + ")" +
                       (detail.empty() ? "" : ": " + text::shorten(detail, 200)));
            continue;
        }
        std::map<std::string, const Json*> found;
        if (const auto data = answer.find("data"); data != answer.end() && data->is_array())
            for (const Json& post : *data)
                if (post.is_object() && post.contains("id") && post["id"].is_string())
                    found[post["id"].get<std::string>()] = &post;
        const auto errors = per_id_errors(answer);
        for (const PostToRead* post : chunk) {
            if (const auto it = found.find(post->remote_id); it != found.end()) {
                batch.readings.push_back(stamp(reading_of(*it->second), *post));
                continue;
            }
            PostReading r;
            const auto e = errors.find(post->remote_id);
            r.error = e != errors.end() ? text::shorten(e->second, 200) : "X did not return this post";
            batch.readings.push_back(stamp(std::move(r), *post));
        }
    }
    return batch;
}

}  // namespace jestrel
