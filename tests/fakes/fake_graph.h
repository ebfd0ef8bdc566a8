#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/secrets.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

// Loopback stand-ins for Meta's two Graph APIs: the Graph API v25.0 that serves
// Facebook Pages and Instagram accounts, and the Threads API v1.0. Each answers
// the calls our connectors make the way the service does (ids, container states,
// Graph error objects for bad tokens, unknown objects and wrong fields) and notes
// every way a request differs from what the service accepts in problems(), which
// happy-path tests expect to be empty. Tests replace single answers through
// service().on(...), since later handlers win.
//
//     FakeGraph graph;                       // JESTREL_GRAPH_BASE_URL points at it
//     graph.store_credentials(*secrets);
//     graph.set_container_statuses({"IN_PROGRESS", "FINISHED"});   // publish only after FINISHED
//     ... post ...
//     EXPECT_THAT(graph.problems(), IsEmpty());
namespace jestrel::testing {

class FakeMetaApi {
public:
    FakeService& service() { return service_; }
    const FakeService& service() const { return service_; }
    std::vector<std::string> problems() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const {
        return service_.requests_to(method, path);
    }

    // The Graph error object the service answers with, status 400.
    static Reply graph_error(const std::string& message, int code = 100, const std::string& type = "OAuthException");
    // A rate-limit refusal with one of Meta's codes (4, 17, 32, 613, 80001...),
    // and, when given, X-Business-Use-Case-Usage naming the minutes until access
    // returns.
    static Reply rate_limited(int code, std::optional<int> regain_minutes = std::nullopt);

    // Statuses of later container reads, in order; the last one repeats.
    // {"FINISHED"} until set. A container may be published only once a read
    // has found it FINISHED, as the service refuses it before.
    void set_container_statuses(std::vector<std::string> statuses);

    // From now on every call is refused the way Meta refuses a token that has
    // expired or was invalidated (code 190, subcode 463).
    void expire_tokens();

protected:
    explicit FakeMetaApi(std::string version);

    // Notes a problem and answers as the service answers malformed calls.
    Reply refuse(const std::string& problem, const std::string& message, int code = 100);
    // The fields of the request wherever this kind of call carries them: the query
    // for GET, the form or multipart body for POST. Notes a problem for a
    // Content-Type that does not match the body.
    std::map<std::string, std::string> fields_of(const RecordedRequest& request, bool multipart = false);
    // Notes a problem unless the field names are exactly `expected`.
    bool expect_fields(const RecordedRequest& request, const std::map<std::string, std::string>& fields,
                       std::vector<std::string> expected);
    // The node and the edge of "/<version>/<node>[/<edge>]"; false for other paths.
    bool split_path(const std::string& path, std::string& node, std::string& edge) const;
    // A fresh number for the ids the service makes up.
    int take_id();
    // Makes a container and returns its id.
    std::string add_container(long long base);
    bool is_container(const std::string& id) const;
    // The next status from the list; a FINISHED one marks the container ready.
    std::string next_status(const std::string& container_id);
    // nullopt when the container may be published; else the refusal.
    std::optional<Reply> refuse_unready(const std::string& container_id);

    std::vector<std::string> statuses_{"FINISHED"};
    std::size_t status_reads_ = 0;
    std::vector<std::string> containers_;
    std::set<std::string> finished_;

    FakeService service_;
    std::string version_;
    mutable std::mutex mutex_;
    std::vector<std::string> problems_;
    int next_id_ = 1;
    bool tokens_expired_ = false;

    // The expired-token answer when expire_tokens() was called.
    std::optional<Reply> expired_token_reply() const;
};

// Facebook Page and Instagram account on the Graph API v25.0.
class FakeGraph : public FakeMetaApi {
public:
    static constexpr const char* PAGE_ID = "104938776612345";
    static constexpr const char* PAGE_TOKEN = "EAAGpage7f3c9a1e5b2d84c0tokenvalue";
    static constexpr const char* PAGE_NAME = "Jestrel Test Page";
    static constexpr const char* IG_USER_ID = "17841405822304914";
    static constexpr const char* IG_TOKEN = "EAAGinsta51d2e8+a6c4/f90b7token==";
    static constexpr const char* IG_USERNAME = "jestrel.tests";

    // Points JESTREL_GRAPH_BASE_URL at the stand-in for its lifetime.
    FakeGraph();

    void store_credentials(SecretStore& secrets) const;

    // Photo files received, by file name, with their bytes.
    std::map<std::string, std::string> photos() const;

private:
    Reply handle(const RecordedRequest& request);
    Reply page_call(const RecordedRequest& request, const std::string& edge);
    Reply instagram_call(const RecordedRequest& request, const std::string& edge);
    Reply container_read(const RecordedRequest& request, const std::string& container_id);
    bool token_ok(const std::map<std::string, std::string>& fields, const char* token);

    ScopedServiceUrl url_;
    std::map<std::string, std::string> photos_;
};

// A Threads account on the Threads API v1.0.
class FakeThreads : public FakeMetaApi {
public:
    static constexpr const char* USER_ID = "25874219930012345";
    static constexpr const char* TOKEN = "THQWthreads93be4d1c7a0f62tokenvalue";
    static constexpr const char* USERNAME = "jestrel.threads";

    // Points JESTREL_THREADS_GRAPH_BASE_URL at the stand-in for its lifetime.
    FakeThreads();

    void store_credentials(SecretStore& secrets) const;

    // Threads' own count of a text toward its 500-character limit: an emoji
    // counts its UTF-8 bytes. Written apart from the program's count, roughly:
    // pictographs, joiners, selectors and skin tones count their bytes.
    static std::size_t text_length(std::string_view text);

    // GET /refresh_access_token renews the current token when it is at least a
    // day old and not expired, judged by `now` and the times set here (by
    // default a token issued long ago that never expires). A renewed token
    // replaces TOKEN for every later call and lives RENEWED_LIFETIME seconds.
    static constexpr long long RENEWED_LIFETIME = 5184000;  // 60 days
    std::function<double()> now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    void set_token_times(double issued_at, double expires_at);
    // The token the service accepts now.
    std::string token() const;

private:
    Reply handle(const RecordedRequest& request);
    Reply container_read(const RecordedRequest& request, const std::string& container_id);
    Reply refresh(const RecordedRequest& request);

    ScopedServiceUrl url_;
    std::string token_ = TOKEN;
    double issued_at_ = 0;
    double expires_at_ = 1e12;
    int renewals_ = 0;
};

// A fresh JESTREL_HOME with its own settings record and a secret store without
// a keyring, and none of the program's secret names in the environment, so a
// developer's own keys never reach a test.
class SocialTest : public TempHomeTest {
protected:
    SocialTest();

    std::shared_ptr<SharedSettings> settings = std::make_shared<SharedSettings>(std::make_shared<Settings>());
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(nullptr);

    // Sets one setting in the current record.
    void set(std::string_view key, Json value) { settings->current()->set(key, std::move(value)); }

private:
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

}  // namespace jestrel::testing
