#pragma once

#include <stdexcept>
#include <string>

namespace jestrel {

// Every failure the program reports carries one sentence meant for the user.
class JestrelError : public std::runtime_error {
public:
    explicit JestrelError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace jestrel
