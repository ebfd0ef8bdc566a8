#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "jestrel/core/config.h"

namespace jestrel::testing {

// A temporary folder removed again when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets or removes an environment variable for one scope, restoring it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr removes the variable
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_value_ = false;
    std::string old_value_;
};

// Gives each test its own JESTREL_HOME (and a fresh set of application paths),
// and a keyring service name of its own, so a developer's saved keys stay out of it.
class TempHomeTest : public ::testing::Test {
protected:
    TempHomeTest();
    ~TempHomeTest() override;
    const std::filesystem::path& home() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
    ScopedEnv keyring_service_;  // never the user's real keyring entries
};

// A fixed time zone for one scope, since a schedule's times are local; the C
// library re-reads TZ on both ends.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();

private:
    std::optional<ScopedEnv> env_;
};

// The program's log written to `file` for one scope, then detached again.
class ScopedTestLog {
public:
    explicit ScopedTestLog(const std::filesystem::path& file);
    ~ScopedTestLog();
    ScopedTestLog(const ScopedTestLog&) = delete;
    ScopedTestLog& operator=(const ScopedTestLog&) = delete;
};

// Stores `changes` over what the settings file holds.
void save_settings(const Json& changes);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& content);

}  // namespace jestrel::testing
