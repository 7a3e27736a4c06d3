#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace kv {
namespace EnumValue {

// Names are hashed with FNV-1a over their bytes and compared exactly (case-sensitive).
struct NameHash {
    std::size_t operator()(const std::string& name) const noexcept {
        uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : name) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        return static_cast<std::size_t>(hash);
    }
};

using NameMap = std::unordered_map<std::string, int32_t, NameHash>;

// Holds one enumerated setting for an option: its name-to-value map and the variable it writes.
class BaseHolder {
  public:
    virtual ~BaseHolder();
    virtual std::unique_ptr<BaseHolder> clone() const = 0;
    // Writes the named value into the bound variable and returns it. A name outside the map
    // raises the invalid-value error and leaves the variable unchanged, so the variable never
    // takes a value outside the enumeration.
    virtual int32_t setFromName(const std::string& name) = 0;
    // "ERROR_Invalid__Enum_Value" when the variable holds no value of the map.
    virtual std::string nameOfValue() const = 0;
};

// Reports a name that is not in the map with the option error the caller sees for bad values.
[[noreturn]] void throwUnknownEnumName(const std::string& name);

extern const char* const kInvalidEnumValueName;

template <typename E>
class Inner final : public BaseHolder {
    static_assert(std::is_enum<E>::value || std::is_integral<E>::value, "enumerated variable expected");
    static_assert(sizeof(E) == sizeof(int32_t), "enumerated values are 32-bit");

  public:
    // Bound to the caller's variable; without one the holder keeps the value itself.
    Inner(E* variable, NameMap names)
        : names_(std::move(names)), own_(), bound_(variable ? variable : &own_) {}

    Inner(const Inner& other)
        : names_(other.names_), own_(other.own_), bound_(other.isOwn() ? &own_ : other.bound_) {}
    Inner& operator=(const Inner&) = delete;

    std::unique_ptr<BaseHolder> clone() const override { return std::make_unique<Inner>(*this); }

    int32_t setFromName(const std::string& name) override {
        auto it = names_.find(name);
        if (it == names_.end()) throwUnknownEnumName(name);
        *bound_ = static_cast<E>(it->second);
        return it->second;
    }

    std::string nameOfValue() const override {
        const int32_t value = static_cast<int32_t>(*bound_);
        for (const auto& entry : names_)
            if (entry.second == value) return entry.first;
        return kInvalidEnumValueName;
    }

    E value() const { return *bound_; }

  private:
    bool isOwn() const { return bound_ == &own_; }

    NameMap names_;
    E own_;
    E* bound_;
};

}  // namespace EnumValue
}  // namespace kv
