// Secret store costs. The figure that matters is BM_GetFromFile: every network
// call reads its credentials through get() at the moment of use, and without a
// keyring that read must stay far below 50 us once the fallback file is cached.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "jestrel/core/config.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/secrets.h"

namespace {

namespace fs = std::filesystem;
using jestrel::SecretStore;

// A private JESTREL_HOME with a fallback file holding every secret name.
class BenchHome {
public:
    BenchHome() {
        std::string pattern = (fs::temp_directory_path() / "jestrel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        ::setenv("JESTREL_HOME", dir_.c_str(), 1);
        for (const std::string& name : jestrel::ALL_SECRET_NAMES) ::unsetenv(name.c_str());
        jestrel::reset_app_paths_for_testing();
        jestrel::_ensure_dirs();
        jestrel::Json secrets = jestrel::Json::object();
        for (const std::string& name : jestrel::ALL_SECRET_NAMES) secrets[name] = "  value-of-" + name + "  ";
        jestrel::write_file_atomically(jestrel::app_paths().SECRETS_PATH, jestrel::format_json_file(secrets), 0600);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
};

void BM_GetFromFile(benchmark::State& state) {
    BenchHome home;
    SecretStore store(nullptr);
    benchmark::DoNotOptimize(store.get("OPENAI_API_KEY"));  // the one file read
    for (auto _ : state) benchmark::DoNotOptimize(store.get("THREADS_OAUTH_EXPIRES_AT"));
}
BENCHMARK(BM_GetFromFile);

void BM_GetMissing(benchmark::State& state) {
    BenchHome home;
    SecretStore store(nullptr);
    benchmark::DoNotOptimize(store.get("OPENAI_API_KEY"));
    for (auto _ : state) benchmark::DoNotOptimize(store.get("NOT_A_SECRET"));
}
BENCHMARK(BM_GetMissing);

// A fresh store each time: the first get reads and parses the whole file.
void BM_FirstGet(benchmark::State& state) {
    BenchHome home;
    for (auto _ : state) {
        SecretStore store(nullptr);
        benchmark::DoNotOptimize(store.get("OPENAI_API_KEY"));
    }
}
BENCHMARK(BM_FirstGet);

// Every set rewrites the file atomically and flushes it to disk.
void BM_SetToFile(benchmark::State& state) {
    BenchHome home;
    SecretStore store(nullptr);
    int i = 0;
    for (auto _ : state) store.set("OPENAI_API_KEY", "sk-" + std::to_string(i++));
}
BENCHMARK(BM_SetToFile)->Unit(benchmark::kMicrosecond);

void BM_ParseTypicalEnvFile(benchmark::State& state) {
    std::string text = "# keys\n";
    for (const std::string& name : jestrel::ALL_SECRET_NAMES) text += "export " + name + "=\"sk-0123456789abcdef\"\n";
    for (auto _ : state) benchmark::DoNotOptimize(jestrel::parse_key_text(text));
}
BENCHMARK(BM_ParseTypicalEnvFile)->Unit(benchmark::kMicrosecond);

// A key file with one line of 8 MB and a real key after it.
void BM_ParseMegabyteLine(benchmark::State& state) {
    const std::string text = std::string(8 << 20, 'k') + "=" + "x" + "\nOPENAI_API_KEY=sk\n";
    for (auto _ : state) benchmark::DoNotOptimize(jestrel::parse_key_text(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMegabyteLine)->Unit(benchmark::kMillisecond);

void BM_CanonicalName(benchmark::State& state) {
    const std::string raw = state.range(0) ? "Gem\u0131n\u0131 API Key" : "openai-api-key";
    for (auto _ : state) benchmark::DoNotOptimize(jestrel::_canonical_secret_name(raw));
}
BENCHMARK(BM_CanonicalName)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
