#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/cli/cli.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/core/secrets.h"
#include "tests/cli/cli_support.h"
#include "tests/fakes/fake_auth.h"
#include "tests/fakes/fake_graph.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using testing::CliRun;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A port nobody listens on right now (the kernel's pick for a socket that is then closed).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class CliAccountsTest : public testing::CliHomeTest {
protected:
    // The store the commands open: the fallback file of this test's home. Each
    // store caches the file, so checks after a command read it afresh.
    SecretStore secrets{nullptr};
    static bool stored(const std::string& name) { return SecretStore(nullptr).has(name); }
    // Keys a developer may have exported must not leak in.
    testing::ScopedEnv no_client_id{"TWITTER_OAUTH_CLIENT_ID", nullptr};
    testing::ScopedEnv no_page_token{"FACEBOOK_PAGE_ACCESS_TOKEN", nullptr};
    testing::ScopedEnv no_meta_id{"META_APP_ID", nullptr};
    testing::ScopedEnv no_meta_secret{"META_APP_SECRET", nullptr};
};

TEST_F(CliAccountsTest, AccountsShowsEachPlatformsStateByTheFourRules) {
    EXPECT_EQ(run({"accounts"}).out,
              "X / Twitter: Not connected - add the app details above first.\n"
              "Facebook Page: Not connected - add the app details above first.\n"
              "Instagram: Not connected - add the app details above first.\n"
              "Threads: Not connected - add the app details above first.\n"
              "TikTok: Post by hand only - see above.\n");

    secrets.set("TWITTER_OAUTH_CLIENT_ID", "client-1");
    secrets.set("META_APP_ID", "4242");
    secrets.set("META_APP_SECRET", "meta-secret");
    secrets.set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token");
    secrets.set("INSTAGRAM_ACCESS_TOKEN", "page-token");  // no business account id: cannot post
    secrets.set("THREADS_ACCESS_TOKEN", "threads-token");
    secrets.set("THREADS_OAUTH_EXPIRES_AT", std::to_string(TokenStore::system_now() + 3 * 86400 + 600));
    const CliRun r = run({"accounts"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "X / Twitter: App details saved. Click Connect to sign in.\n"
              "Facebook Page: Connected - token does not expire\n"
              "Instagram: App details saved. Click Connect to sign in.\n"
              "Threads: Connected - token expires in 3 days\n"
              "TikTok: Post by hand only - see above.\n");
}

TEST_F(CliAccountsTest, DisconnectErasesThePlatformsTokensOnly) {
    for (const char* name : {"FACEBOOK_PAGE_ID", "FACEBOOK_PAGE_ACCESS_TOKEN", "INSTAGRAM_BUSINESS_ACCOUNT_ID",
                             "INSTAGRAM_ACCESS_TOKEN", "THREADS_ACCESS_TOKEN"})
        secrets.set(name, std::string("value-of-") + name);

    CliRun r = run({"disconnect", "instagram"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Disconnected Instagram.\n");
    EXPECT_FALSE(stored("INSTAGRAM_ACCESS_TOKEN"));
    EXPECT_FALSE(stored("INSTAGRAM_BUSINESS_ACCOUNT_ID"));
    EXPECT_TRUE(stored("FACEBOOK_PAGE_ACCESS_TOKEN"));

    r = run({"disconnect", "facebook"});
    EXPECT_EQ(r.out, "Disconnected Facebook Page.\n");
    EXPECT_FALSE(stored("FACEBOOK_PAGE_ID"));
    EXPECT_FALSE(stored("FACEBOOK_PAGE_ACCESS_TOKEN"));
    EXPECT_TRUE(stored("THREADS_ACCESS_TOKEN"));

    EXPECT_EQ(run({"disconnect", "tiktok"}).out, "Disconnected TikTok.\n");
}

TEST_F(CliAccountsTest, ConnectFailuresAndBadArguments) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start, err_start;
    };
    const Case cases[] = {
        {{"connect", "tiktok"}, 1, "", "Not connected - TikTok needs a domain you own"},
        // The address to register comes first, even when the app details are missing.
        {{"connect", "twitter"},
         1,
         "Your developer app must allow this redirect address: http://127.0.0.1:8723/callback\n",
         "Not connected - Add your X app's OAuth 2.0 Client ID first. https://developer.x.com"},
        {{"connect", "threads"},
         1,
         "Your developer app must allow this redirect address: https://127.0.0.1:8723/callback\n",
         "Not connected - Add your Threads app ID"},
        {{"connect", "facebook", "--refresh"}, 2, "", "usage: jestrel connect"},
        {{"connect", "myspace"}, 2, "", "usage: jestrel connect"},
        {{"connect"}, 2, "", "usage: jestrel connect"},
        {{"connect", "twitter", "--page", "123"}, 2, "", "usage: jestrel connect"},
        {{"disconnect", "myspace"}, 2, "", "usage: jestrel disconnect"},
    };
    for (const Case& c : cases) {
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.at(std::min<std::size_t>(1, c.args.size() - 1));
        EXPECT_THAT(r.out, StartsWith(c.out_start)) << r.out;
        EXPECT_THAT(r.err, StartsWith(c.err_start)) << r.err;
    }
    // Nothing in the way of an app, so nothing says a browser is opening.
    EXPECT_THAT(run({"connect", "twitter"}).out, Not(HasSubstr("Opening your browser")));
}

// The whole road from a terminal: the command prints the address to register,
// starts a real headless Chromium at X's consent page (a loopback stand-in that
// checks the client id, the exact redirect address and, at the token exchange,
// the PKCE verifier), Chromium follows the redirect to our listener, and the
// tokens land in the secret store.
TEST_F(CliAccountsTest, ConnectSignsInThroughARealBrowserAndStoresTheTokens) {
    const std::filesystem::path chromium_wrapper =
        std::filesystem::path(JESTREL_TEST_SUPPORT_DIR) / "headless-chromium.sh";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/install-deps";
    const int port = free_port();
    const std::string port_text = std::to_string(port);
    testing::ScopedEnv oauth_port("JESTREL_OAUTH_PORT", port_text.c_str());
    testing::ScopedEnv browser("BROWSER", chromium_wrapper.c_str());
    testing::FakeXAuth x;
    x.registered_redirect_uri = "http://127.0.0.1:" + port_text + "/callback";
    secrets.set("TWITTER_OAUTH_CLIENT_ID", x.client_id);

    const CliRun r = run({"connect", "twitter"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Your developer app must allow this redirect address: " + x.registered_redirect_uri +
                         "\nOpening your browser - authorize there, then come back.\n"
                         "Connected as @jestrel_ai - expires in 1h\n");
    EXPECT_THAT(x.problems(), IsEmpty());
    EXPECT_EQ(SecretStore(nullptr).get("TWITTER_OAUTH_ACCESS_TOKEN"), x.access_token);
    EXPECT_EQ(SecretStore(nullptr).get("TWITTER_OAUTH_REFRESH_TOKEN"), x.refresh_token);
    EXPECT_EQ(run({"accounts"}).out.substr(0, 40), "X / Twitter: Connected - token expires i");
}

// A machine without a browser (a server reached over SSH): the real executable
// prints the address on standard error and keeps listening; a second process
// that fetches it, as a browser elsewhere would through a forwarded port,
// completes the sign-in.
TEST_F(CliAccountsTest, ConnectWithoutABrowserCompletesFromThePrintedAddress) {
    const char* bin_dir = std::getenv("JESTREL_TEST_BIN_DIR");
    if (!bin_dir) GTEST_SKIP() << "run through ctest, which says where the executables are";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/curl")) << "this test needs curl: run scripts/install-deps";
    const std::string binary = std::string(bin_dir) + "/jestrel";
    const std::string port_text = std::to_string(free_port());
    testing::ScopedEnv oauth_port("JESTREL_OAUTH_PORT", port_text.c_str());
    const testing::TempDir dir;
    const std::string missing = (dir.path() / "w3m").string() + " %s:" + (dir.path() / "lynx").string();
    testing::ScopedEnv browser("BROWSER", missing.c_str());
    testing::FakeXAuth x;
    x.registered_redirect_uri = "http://127.0.0.1:" + port_text + "/callback";
    secrets.set("TWITTER_OAUTH_CLIENT_ID", x.client_id);

    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    ASSERT_EQ(::pipe(err_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::execl(binary.c_str(), binary.c_str(), "connect", "twitter", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // Standard error up to the address line.
    std::string err;
    char buffer[4096];
    const std::string intro = std::string(NO_BROWSER_MESSAGE) + "\n";
    while (true) {
        const std::size_t start = err.find(intro);
        if (start != std::string::npos && err.find('\n', start + intro.size()) != std::string::npos) break;
        const ssize_t got = ::read(err_pipe[0], buffer, sizeof buffer);
        if (got <= 0) break;
        err.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t start = err.find(intro);
    ASSERT_NE(start, std::string::npos) << err;
    const std::size_t url_start = start + intro.size();
    const std::string url = err.substr(url_start, err.find('\n', url_start) - url_start);
    EXPECT_THAT(url, StartsWith(x.server().url("/i/oauth2/authorize?response_type=code&client_id=")));

    const std::string fetch =
        "curl --silent --show-error --location --noproxy '*' --max-time 20 --output /dev/null '" + url + "'";
    EXPECT_EQ(std::system(fetch.c_str()), 0) << fetch;

    std::string out;
    for (ssize_t got; (got = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    for (ssize_t got; (got = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    EXPECT_EQ(out, "Your developer app must allow this redirect address: " + x.registered_redirect_uri +
                       "\nOpening your browser - authorize there, then come back.\n"
                       "Connected as @jestrel_ai - expires in 1h\n");
    EXPECT_EQ(err, intro + url + "\n");
    EXPECT_THAT(x.problems(), IsEmpty());
    EXPECT_EQ(SecretStore(nullptr).get("TWITTER_OAUTH_ACCESS_TOKEN"), x.access_token);
}

TEST_F(CliAccountsTest, PageSwitchStoresTheChosenPageOrSaysWhyNot) {
    testing::FakeMetaAuth meta;
    meta.pages = Json::array({testing::FakeMetaAuth::page("101", "Main Page", "page-token-101"),
                              testing::FakeMetaAuth::page("202", "Side Page", "page-token-202", "17841", "sidegram")});
    secrets.set("FACEBOOK_PAGE_ID", "101");
    secrets.set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token-101");

    CliRun r = run({"connect", "facebook", "--page", "202"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Connected as Side Page - Instagram @sidegram linked\n");
    EXPECT_EQ(SecretStore(nullptr).get("FACEBOOK_PAGE_ID"), "202");
    EXPECT_EQ(SecretStore(nullptr).get("INSTAGRAM_BUSINESS_ACCOUNT_ID"), "17841");

    r = run({"connect", "facebook", "--page", "999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("Not connected - Unsupported get request. Object with ID '999'"));
    EXPECT_THAT(r.err, Not(HasSubstr("page-token")));
    EXPECT_EQ(SecretStore(nullptr).get("FACEBOOK_PAGE_ID"), "202");
    EXPECT_THAT(run({"connect", "facebook", "--page", " "}).err, HasSubstr("--page needs a Page id"));
}

// --refresh renews the stored Threads token without a browser, and says why
// not when Threads would refuse (the stand-in notes a call it would refuse).
TEST_F(CliAccountsTest, ConnectThreadsRefreshRenewsTheStoredToken) {
    testing::FakeThreads threads;
    const double now = TokenStore::system_now();
    const auto store = [&](double issued_ago, double ends_in) {
        threads.store_credentials(secrets);
        threads.set_token_times(now - issued_ago, now + ends_in);
        secrets.set("THREADS_OAUTH_ACCESS_TOKEN", threads.token());
        secrets.set("THREADS_OAUTH_ISSUED_AT", std::to_string(now - issued_ago));
        secrets.set("THREADS_OAUTH_EXPIRES_AT", std::to_string(now + ends_in));
    };
    store(3600, 59 * 86400.0);
    CliRun r = run({"connect", "threads", "--refresh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("less than a day old"));

    store(50 * 86400.0, 10 * 86400.0);
    r = run({"connect", "threads", "--refresh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Threads token renewed - expires in 59 days"));
    EXPECT_EQ(SecretStore(nullptr).get("THREADS_ACCESS_TOKEN"), threads.token());
    EXPECT_NE(threads.token(), testing::FakeThreads::TOKEN);
    EXPECT_EQ(threads.requests_to("GET", "/refresh_access_token").size(), 1u);
    EXPECT_THAT(threads.problems(), IsEmpty());
}

}  // namespace
}  // namespace jestrel
