#pragma once

#include <exception>
#include <string>

namespace kv {

// The library's one exception class: configuration errors carry their kind as the first word
// of the message ("OptionNotRecognizedException: ...") instead of being subclasses.
class exception : public std::exception {
  public:
    explicit exception(std::string message) : message_(std::move(message)) {}
    ~exception() override;
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

[[noreturn]] void throwOptionInvalidValue(const std::string& key, const std::string& reason);
[[noreturn]] void throwOptionMissingValue(const std::string& key);
[[noreturn]] void throwOptionNotRecognized(const std::string& key);

// Wrong-kind accesses and conflicting merges carry no detail.
[[noreturn]] void throwBareException();

}  // namespace kv
