#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VL/Vector.h"
#include "core/config/enum_value.h"
#include "core/config/json.h"
#include "core/math/rigid_transform.h"

namespace kv {

enum class OptionType : int32_t {
    Untyped = 0,  // mandatory: takes its kind from the first JSON value it is given
    Bool = 1,
    Int = 2,
    Float = 3,
    Double = 4,
    Enum = 5,
    String = 6,
    Json = 7,
    Vector3f = 8,
    Pose = 9,
    OptionArray = 10,
    Group = 11,
    Discriminator = 12,
};

class OptionGroup;

// One typed setting. Its value lives behind a pointer: either the option's own slot or a
// variable of the configured component, which every copy of the option keeps writing.
class Option {
  public:
    Option();
    ~Option();
    Option(const Option& other);
    Option(Option&& other) noexcept;
    Option& operator=(const Option& other);
    Option& operator=(Option&& other) noexcept;

    // Applies one JSON value; a value of the wrong kind reads as false, 0 or empty.
    void set(const Json& value);

    // Kinds String and Discriminator.
    const std::string& stringValue() const;
    // Kind Json.
    const Json& jsonValue() const;
    // Kind Group.
    OptionGroup& groupValue();
    const OptionGroup& groupValue() const;

    // True when the value pointer of the current kind refers to a variable outside the option.
    bool refersToCallerVariable() const;

    OptionType type = OptionType::Untyped;
    // When merged, the value is copied into the place the option refers to instead of the
    // option being replaced.
    bool bound = false;

    bool boolSlot = false;
    bool* boolPtr;
    int32_t intSlot = 0;
    int32_t* intPtr;
    double doubleSlot = 0.0;
    double* doublePtr;
    float floatSlot = 0.f;
    float* floatPtr;
    std::string stringSlot;
    std::string* stringPtr;
    Json jsonSlot;
    Json* jsonPtr;
    std::vector<Option> arraySlot;
    std::vector<Option>* arrayPtr;
    Affine3x4 poseSlot;
    Affine3x4* posePtr;
    VL::Vector3<float> vectorSlot;
    VL::Vector3<float>* vectorPtr;

    std::unique_ptr<OptionGroup> group;
    std::unique_ptr<EnumValue::BaseHolder> holder;

    // Copies the other option's value into the place this one refers to.
    void assignValueFrom(const Option& other);

  private:
    void pointAtOwnSlots();
    void copyFrom(const Option& other);
    void moveFrom(Option& other);
};

struct OptionEntry {
    std::string key;
    std::string description;  // free text for people, never interpreted
    Option option;
};

class OptionGroup {
  public:
    OptionGroup() = default;
    OptionGroup(std::string name, std::vector<OptionEntry> entries);

    // Applies a JSON object: selects the preset of the discriminator, sets each member's
    // option, refuses unknown keys unless allowUnknown, then checks mandatory options.
    // Nothing is rolled back when an error is raised.
    void setFromJson(const Json& json, bool allowUnknown = false);
    // Overlays another group's options; keys this group lacks are refused unless allowNew.
    void merge(const OptionGroup& other, bool allowNew);

    std::map<std::string, OptionEntry> options;
    std::string name;
    std::string discriminatorKey;
    std::map<std::string, OptionGroup> subGroups;

  private:
    void mergeSelectedPreset();
};

// Members of existing and incoming merged recursively; arrays of objects item by item.
Json deepMergeJson(const Json& existing, const Json& incoming);

// Typed declarations: each binds the option to the caller's variable.
OptionEntry makeBoolOption(const std::string& key, bool* variable, const std::string& description);
OptionEntry makeIntOption(const std::string& key, int32_t* variable, const std::string& description);
OptionEntry makeFloatOption(const std::string& key, float* variable, const std::string& description);
OptionEntry makeDoubleOption(const std::string& key, double* variable, const std::string& description);
OptionEntry makeStringOption(const std::string& key, std::string* variable, const std::string& description);
OptionEntry makeDiscriminatorOption(const std::string& key, std::string* variable,
                                    const std::string& description);
OptionEntry makeJsonOption(const std::string& key, Json* variable, const std::string& description);
OptionEntry makeVector3fOption(const std::string& key, VL::Vector3<float>* variable,
                               const std::string& description);
OptionEntry makePoseOption(const std::string& key, Affine3x4* variable, const std::string& description);
OptionEntry makeOptionArrayOption(const std::string& key, std::vector<Option>* variable,
                                  const std::string& description);
OptionEntry makeGroupOption(const std::string& key, const OptionGroup& group, const std::string& description);
OptionEntry makeEnumOption(const std::string& key, std::unique_ptr<EnumValue::BaseHolder> holder,
                           const std::string& description);
template <typename E>
OptionEntry makeEnumOption(const std::string& key, E* variable, EnumValue::NameMap names,
                           const std::string& description) {
    return makeEnumOption(key, std::make_unique<EnumValue::Inner<E>>(variable, std::move(names)),
                          description);
}
// A mandatory setting without a default.
OptionEntry makeUntypedOption(const std::string& key, const std::string& description);

}  // namespace kv
