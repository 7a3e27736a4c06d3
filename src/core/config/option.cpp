/*
 * Keeps typed settings and fills them from JSON or from other groups of settings. An option has
 * one slot and one pointer for most value types; the pointer leads to the slot or to a caller's
 * variable, and values are read and written through it. A group maps keys to options and may have
 * a discriminator, whose text selects a preset. Setting a group from JSON merges that preset
 * first, then applies the members over it, and last checks that no option is still without a type.
 * Copies and moves must redirect the slot pointers, while pointers to callers' variables are kept.
 */
#include "core/config/option.h"

#include <cctype>
#include <cfloat>
#include <cmath>

#include "VL/Matrix4.h"
#include "core/config/exception.h"
#include "core/math/nan.h"

namespace kv {

namespace {

// json11's own readings: only a value of the matching kind reads as itself; the two number
// sorts convert into each other.
bool readBool(const Json& value) {
    return value.is_bool() && value.bool_value();
}
int32_t readInt(const Json& value) {
    return value.is_number() ? value.int_value() : 0;
}
double readNumber(const Json& value) {
    return value.is_number() ? value.number_value() : 0.0;
}

// Out-of-range numbers become infinities rather than undefined conversions.
float narrowToFloat(double value) {
    // NaN fails both comparisons and reaches the cast, so it stays NaN; 1e39 becomes infinity and
    // -1e39 negative infinity.
    if (value > double(FLT_MAX)) return INFINITY;
    if (value < -double(FLT_MAX)) return -INFINITY;
    return static_cast<float>(value);
}

// Items of 3-vectors and poses: "nan" in any letter case is unknown, other texts are errors.
float readItem(const Json& item) {
    if (item.is_string()) {
        std::string lower = item.string_value();
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Json::dump writes NaN and infinities as the string "NAN", so a dumped item of either
        // sort is read back as unknown.
        if (lower == "nan") return unknownFloat();
        throwOptionInvalidValue("unknown", item.string_value());
    }
    // Null, bools, arrays and objects count as 0, and so does an index past the end, because
    // Json's operator[] gives null there.
    return item.is_number() ? narrowToFloat(item.number_value()) : 0.f;
}

// A pointer to the other option's slot becomes a pointer to the same slot here. A pointer to a
// caller's variable is kept, so after a copy both options refer to that one variable.
template <typename T>
T* rebase(T* pointer, const T& otherSlot, T& ownSlot) {
    return pointer == &otherSlot ? &ownSlot : pointer;
}

// Declared ahead because the array and object merges call each other for nested values.
Json mergeObjects(const Json& existing, const Json& incoming);

// Merges item by item only when the existing array is non-empty and holds nothing but objects;
// otherwise the incoming array replaces it, and a value that is no array gives an empty one. The
// merged result has the existing length: [{"a":1},{"b":2}] with [{"a":5}] gives [{"a":5},{"b":2}],
// since the missing second item reads as null and mergeObjects then returns the existing one.
Json mergeArrays(const Json& existing, const Json& incoming) {
    const Json::array& items = existing.array_items();
    bool allObjects = !items.empty();
    for (const Json& item : items) allObjects = allObjects && item.is_object();
    if (!allObjects) return incoming.is_array() ? incoming : Json(Json::array());
    // Items of the existing array without a counterpart keep their values.
    Json::array merged;
    merged.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) merged.push_back(mergeObjects(items[i], incoming[i]));
    return Json(std::move(merged));
}

// The kind of the existing member decides how it is merged: {"a":{"x":1},"b":2} with
// {"a":{"y":3},"b":4} gives {"a":{"x":1,"y":3},"b":4}. An existing object member met by a number
// keeps its content, because the number has no object items to add.
Json mergeObjects(const Json& existing, const Json& incoming) {
    if (incoming.is_null()) return existing;
    if (existing.is_null()) return incoming;
    Json::object merged = existing.object_items();
    for (const auto& member : incoming.object_items()) {
        auto found = merged.find(member.first);
        if (found == merged.end()) {
            merged.emplace(member.first, member.second);
        } else if (found->second.is_object()) {
            found->second = mergeObjects(found->second, member.second);
        } else if (found->second.is_array()) {
            found->second = mergeArrays(found->second, member.second);
        } else {
            // Members that are neither object nor array take the incoming value of whatever kind,
            // null included.
            found->second = member.second;
        }
    }
    return Json(std::move(merged));
}

OptionEntry makeEntry(const std::string& key, const std::string& description, OptionType type, bool bound) {
    OptionEntry entry;
    entry.key = key;
    entry.description = description;
    entry.option.type = type;
    entry.option.bound = bound;
    return entry;
}

// An entry whose option refers to the caller's variable when one is given, else to its own slot.
template <typename T>
OptionEntry makeVariableEntry(const std::string& key, const std::string& description, OptionType type,
                              bool bound, T* Option::*pointer, T* variable) {
    // The new option already points at its own slots, so a null variable needs no further work. A
    // given variable is not owned and must outlive the option and its copies.
    OptionEntry entry = makeEntry(key, description, type, bound);
    if (variable) entry.option.*pointer = variable;
    return entry;
}

}  // namespace

// The existing value's kind selects the merge. Over a string, number, bool or null the incoming
// value wins outright, even when it is null.
Json deepMergeJson(const Json& existing, const Json& incoming) {
    if (existing.is_object()) return mergeObjects(existing, incoming);
    if (existing.is_array()) return mergeArrays(existing, incoming);
    return incoming;
}

// ---------------------------------------------------------------- Option

Option::Option() {
    // The setters and readers follow these pointers without a null check, so they must be in place
    // before anything else happens.
    pointAtOwnSlots();
}

Option::~Option() = default;

Option::Option(const Option& other) {
    copyFrom(other);
}

Option::Option(Option&& other) noexcept {
    moveFrom(other);
}

Option& Option::operator=(const Option& other) {
    if (this != &other) {
        // Copying into a temporary first leaves this option unchanged if the copy throws, and
        // keeps the source readable when it lives inside this option's own group or array.
        Option copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Assignment also takes over where the other option refers. It does not write into the variable
// this option referred to before; assignValueFrom does that.
Option& Option::operator=(Option&& other) noexcept {
    if (this != &other) moveFrom(other);
    return *this;
}

void Option::pointAtOwnSlots() {
    boolPtr = &boolSlot;
    intPtr = &intSlot;
    doublePtr = &doubleSlot;
    floatPtr = &floatSlot;
    stringPtr = &stringSlot;
    jsonPtr = &jsonSlot;
    arrayPtr = &arraySlot;
    posePtr = &poseSlot;
    vectorPtr = &vectorSlot;
}

// Reads nothing from this object's earlier state, so the copy constructor can call it before any
// pointer is set. Group and enum holder are duplicated, which gives each copy its own.
void Option::copyFrom(const Option& other) {
    type = other.type;
    bound = other.bound;
    boolSlot = other.boolSlot;
    intSlot = other.intSlot;
    doubleSlot = other.doubleSlot;
    floatSlot = other.floatSlot;
    stringSlot = other.stringSlot;
    jsonSlot = other.jsonSlot;
    arraySlot = other.arraySlot;
    poseSlot = other.poseSlot;
    vectorSlot = other.vectorSlot;
    boolPtr = rebase(other.boolPtr, other.boolSlot, boolSlot);
    intPtr = rebase(other.intPtr, other.intSlot, intSlot);
    doublePtr = rebase(other.doublePtr, other.doubleSlot, doubleSlot);
    floatPtr = rebase(other.floatPtr, other.floatSlot, floatSlot);
    stringPtr = rebase(other.stringPtr, other.stringSlot, stringSlot);
    jsonPtr = rebase(other.jsonPtr, other.jsonSlot, jsonSlot);
    arrayPtr = rebase(other.arrayPtr, other.arraySlot, arraySlot);
    posePtr = rebase(other.posePtr, other.poseSlot, poseSlot);
    vectorPtr = rebase(other.vectorPtr, other.vectorSlot, vectorSlot);
    group = other.group ? std::make_unique<OptionGroup>(*other.group) : nullptr;
    holder = other.holder ? other.holder->clone() : nullptr;
}

// The slots lie inside the object and their addresses do not move with their contents, so the
// pointers are redirected as in a copy. The source keeps its type but loses its group and holder,
// so groupValue on a moved-from group option throws.
void Option::moveFrom(Option& other) {
    type = other.type;
    bound = other.bound;
    boolSlot = other.boolSlot;
    intSlot = other.intSlot;
    doubleSlot = other.doubleSlot;
    floatSlot = other.floatSlot;
    stringSlot = std::move(other.stringSlot);
    jsonSlot = std::move(other.jsonSlot);
    arraySlot = std::move(other.arraySlot);
    poseSlot = other.poseSlot;
    vectorSlot = other.vectorSlot;
    boolPtr = rebase(other.boolPtr, other.boolSlot, boolSlot);
    intPtr = rebase(other.intPtr, other.intSlot, intSlot);
    doublePtr = rebase(other.doublePtr, other.doubleSlot, doubleSlot);
    floatPtr = rebase(other.floatPtr, other.floatSlot, floatSlot);
    stringPtr = rebase(other.stringPtr, other.stringSlot, stringSlot);
    jsonPtr = rebase(other.jsonPtr, other.jsonSlot, jsonSlot);
    arrayPtr = rebase(other.arrayPtr, other.arraySlot, arraySlot);
    posePtr = rebase(other.posePtr, other.poseSlot, poseSlot);
    vectorPtr = rebase(other.vectorPtr, other.vectorSlot, vectorSlot);
    group = std::move(other.group);
    holder = std::move(other.holder);
}

// Only the pointer belonging to the current type is examined. Enum, group and untyped options
// answer false, having no such pointer to compare.
bool Option::refersToCallerVariable() const {
    switch (type) {
        case OptionType::Bool:
            return boolPtr != &boolSlot;
        case OptionType::Int:
            return intPtr != &intSlot;
        case OptionType::Float:
            return floatPtr != &floatSlot;
        case OptionType::Double:
            return doublePtr != &doubleSlot;
        case OptionType::String:
        case OptionType::Discriminator:
            return stringPtr != &stringSlot;
        case OptionType::Json:
            return jsonPtr != &jsonSlot;
        case OptionType::Vector3f:
            return vectorPtr != &vectorSlot;
        case OptionType::Pose:
            return posePtr != &poseSlot;
        case OptionType::OptionArray:
            return arrayPtr != &arraySlot;
        default:
            return false;
    }
}

const std::string& Option::stringValue() const {
    if (type != OptionType::String && type != OptionType::Discriminator) throwBareException();
    return *stringPtr;
}

const Json& Option::jsonValue() const {
    if (type != OptionType::Json) throwBareException();
    return *jsonPtr;
}

OptionGroup& Option::groupValue() {
    if (type != OptionType::Group || !group) throwBareException();
    return *group;
}

const OptionGroup& Option::groupValue() const {
    if (type != OptionType::Group || !group) throwBareException();
    return *group;
}

// An untyped option takes its type from its first non-null value and keeps it from then on: after
// 5 it is a Double, and a later "x" is stored as 0.0 instead of changing the type.
void Option::set(const Json& value) {
    if (type == OptionType::Untyped) {
        switch (value.type()) {
            case Json::NUMBER:
                // JSON integers also become Double here, so 5 is kept as 5.0.
                type = OptionType::Double;
                break;
            case Json::BOOL:
                type = OptionType::Bool;
                break;
            case Json::STRING:
                type = OptionType::String;
                break;
            case Json::ARRAY:
                type = OptionType::OptionArray;
                break;
            case Json::OBJECT:
                type = OptionType::Group;
                break;
            // Null tells nothing about the type; the option stays untyped, and
            // OptionGroup::setFromJson reports it as missing.
            case Json::NUL:
                return;
        }
    }
    switch (type) {
        case OptionType::Untyped:
            break;
        case OptionType::Bool:
            *boolPtr = readBool(value);
            break;
        case OptionType::Int:
            *intPtr = readInt(value);
            break;
        case OptionType::Float:
            *floatPtr = narrowToFloat(readNumber(value));
            break;
        case OptionType::Double:
            *doublePtr = readNumber(value);
            break;
        case OptionType::Enum:
            if (!holder) throwBareException();
            holder->setFromName(value.string_value());
            break;
        case OptionType::String:
        case OptionType::Discriminator:
            if (&value.string_value() != stringPtr) *stringPtr = value.string_value();
            break;
        // Merges into the present value: setting {"b":2} over {"a":1} leaves both members.
        case OptionType::Json:
            *jsonPtr = deepMergeJson(*jsonPtr, value);
            break;
        case OptionType::Vector3f: {
            // Missing items read as json11 reads them: 0.
            const float x = readItem(value[0]), y = readItem(value[1]), z = readItem(value[2]);
            // All three items are read before the first write, so a text rejected by readItem
            // leaves the vector as it was.
            vectorPtr->x = x;
            vectorPtr->y = y;
            vectorPtr->z = z;
            break;
        }
        case OptionType::Pose: {
            float items[6];
            for (int i = 0; i < 6; ++i) items[i] = readItem(value[i]);
            const VL::Matrix4 pose = VL::poseMatrixFromEulerDegreesAndTranslation(
                items[0], items[1], items[2], items[3], items[4], items[5]);
            const float* m = pose.data();
            // Copies four columns of three floats out of columns of four, skipping m[3], m[7],
            // m[11] and m[15]. For c = 1 and r = 2, m[6] goes to index 5.
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 3; ++r) posePtr->m[3 * c + r] = m[4 * c + r];
            break;
        }
        case OptionType::OptionArray: {
            const Json::array& items = value.array_items();
            // Options already in the array keep their types and are set in place, so an Int given
            // 2.7 holds 2. A shorter array drops the tail, and a value that is no array empties
            // it. Growth may relocate the options, which their noexcept move allows without
            // copying.
            arrayPtr->resize(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) (*arrayPtr)[i].set(items[i]);
            break;
        }
        case OptionType::Group:
            // An option that became a group from its first value owns no group yet: an empty
            // one rejects every member as unknown.
            if (!group) group = std::make_unique<OptionGroup>();
            group->setFromJson(value, false);
            break;
    }
}

// Writes the other's value to wherever this option refers and leaves the pointers alone. It reads
// the other's pointer for this option's type, so both types must match; merge checks that before
// calling.
void Option::assignValueFrom(const Option& other) {
    switch (type) {
        // Nothing to do here, because merge handles groups itself and an untyped option has no
        // value yet.
        case OptionType::Untyped:
        case OptionType::Group:
            break;
        case OptionType::Bool:
            *boolPtr = *other.boolPtr;
            break;
        case OptionType::Int:
            *intPtr = *other.intPtr;
            break;
        case OptionType::Float:
            *floatPtr = *other.floatPtr;
            break;
        case OptionType::Double:
            *doublePtr = *other.doublePtr;
            break;
        case OptionType::Enum:
            if (!holder || !other.holder) throwBareException();
            // The value travels as its name, so this option keeps its own holder.
            holder->setFromName(other.holder->nameOfValue());
            break;
        case OptionType::String:
        case OptionType::Discriminator:
            *stringPtr = *other.stringPtr;
            break;
        // Replaces the whole value; merge deals with an existing JSON object before it gets here.
        case OptionType::Json:
            *jsonPtr = *other.jsonPtr;
            break;
        case OptionType::Vector3f:
            *vectorPtr = *other.vectorPtr;
            break;
        case OptionType::Pose:
            *posePtr = *other.posePtr;
            break;
        case OptionType::OptionArray:
            // A copied option can refer to the same caller variable as its source, and then there
            // is nothing to assign.
            if (arrayPtr != other.arrayPtr) *arrayPtr = *other.arrayPtr;
            break;
    }
}

// ---------------------------------------------------------------- OptionGroup

OptionGroup::OptionGroup(std::string groupName, std::vector<OptionEntry> entries) {
    for (OptionEntry& entry : entries) {
        // Key and type are taken before the entry is moved from. With duplicate keys the later
        // entry replaces the earlier one.
        const std::string key = entry.key;
        const bool discriminator = entry.option.type == OptionType::Discriminator;
        OptionEntry& stored = options[key] = std::move(entry);
        // Creates an empty preset under the discriminator's current text. If the caller's variable
        // holds "fast" at this moment, a preset "fast" exists and selecting it changes nothing
        // until it is filled.
        if (discriminator) {
            discriminatorKey = key;
            // The default value always names a preset.
            subGroups[stored.option.stringValue()] = OptionGroup();
        }
    }
    name = std::move(groupName);
}

// Looks up the preset by the discriminator's current text and reports a text without a preset as
// invalid. The discriminator must therefore be set before this call.
void OptionGroup::mergeSelectedPreset() {
    auto discriminator = options.find(discriminatorKey);
    const std::string selected =
        discriminator == options.end() ? std::string() : *discriminator->second.option.stringPtr;
    auto preset = subGroups.find(selected);
    if (preset == subGroups.end()) throwOptionInvalidValue(discriminatorKey, selected);
    // A preset may only give values to keys this group already has; an extra key is an error.
    merge(preset->second, false);
}

// Order decides which value wins. If preset "fast" gives "steps" 4, then {"mode":"fast","steps":8}
// with discriminator "mode" first merges 4 and then stores 8. The reverse order would let the
// preset overwrite explicit members.
void OptionGroup::setFromJson(const Json& json, bool allowUnknown) {
    const bool hasDiscriminator = !discriminatorKey.empty();
    if (!json.is_null()) {
        if (hasDiscriminator) {
            const Json::object& members = json.object_items();
            auto member = members.find(discriminatorKey);
            auto discriminator = options.find(discriminatorKey);
            // When the JSON does not name a preset, the discriminator keeps its present text, and
            // that preset is merged.
            if (member != members.end() && discriminator != options.end())
                discriminator->second.option.set(member->second);
            mergeSelectedPreset();
        }
        for (const auto& member : json.object_items()) {
            // Already applied above, before the preset was merged.
            if (hasDiscriminator && member.first == discriminatorKey) continue;
            auto found = options.find(member.first);
            if (found != options.end()) {
                found->second.option.set(member.second);
            } else if (!allowUnknown) {
                // Members arrive in ascending key order, so those before the unknown key have
                // already been stored.
                throwOptionNotRecognized(member.first);
            }
        }
    } else if (hasDiscriminator) {
        // Null brings no members, but the selected preset still takes effect.
        mergeSelectedPreset();
    }
    // Runs for null input too: an untyped option must have received a value from the preset, from
    // a member or earlier.
    for (const auto& entry : options)
        if (entry.second.option.type == OptionType::Untyped) throwOptionMissingValue(entry.first);
}

// Brings the other group's options into this one, with the other side winning where both have a
// value. Options found only here stay untouched; those found only there are copied in if allowNew
// is set and are an error otherwise.
void OptionGroup::merge(const OptionGroup& other, bool allowNew) {
    for (const auto& theirs : other.options) {
        auto found = options.find(theirs.first);
        if (found == options.end()) {
            if (!allowNew) throwOptionNotRecognized(theirs.first);
            options.emplace(theirs.first, theirs.second);
            continue;
        }
        Option& mine = found->second.option;
        const Option& incoming = theirs.second.option;
        if (mine.type != incoming.type) {
            // Only an untyped option may change its type, and it takes over the whole incoming
            // entry, description included. Other differences in type are errors.
            if (mine.type != OptionType::Untyped) throwBareException();
            found->second = theirs.second;
            continue;
        }
        if (mine.type == OptionType::Group) {
            // Groups merge member by member, so nested options keep their variables; allowNew
            // applies at every depth.
            if (!mine.group) mine.group = std::make_unique<OptionGroup>();
            if (incoming.group) mine.group->merge(*incoming.group, allowNew);
            continue;
        }
        if (mine.type == OptionType::Json && mine.jsonPtr->is_object()) {
            // Written where the option refers, so a component's own variable keeps receiving
            // its settings after a preset was merged.
            *mine.jsonPtr = deepMergeJson(*mine.jsonPtr, *incoming.jsonPtr);
            continue;
        }
        // Replacing the whole option would also replace its pointer, and the caller's variable
        // would stop receiving values. Bound options therefore take only the value.
        if (mine.bound || mine.refersToCallerVariable()) {
            mine.assignValueFrom(incoming);
        } else {
            mine = incoming;
        }
    }
}

// ---------------------------------------------------------------- declarations

OptionEntry makeBoolOption(const std::string& key, bool* variable, const std::string& description) {
    // Bound like most of the declarations below, so a merge changes the value and keeps this
    // option in place, even when variable is null and the option holds the value itself.
    return makeVariableEntry(key, description, OptionType::Bool, true, &Option::boolPtr, variable);
}

OptionEntry makeIntOption(const std::string& key, int32_t* variable, const std::string& description) {
    return makeVariableEntry(key, description, OptionType::Int, true, &Option::intPtr, variable);
}

OptionEntry makeFloatOption(const std::string& key, float* variable, const std::string& description) {
    return makeVariableEntry(key, description, OptionType::Float, true, &Option::floatPtr, variable);
}

OptionEntry makeDoubleOption(const std::string& key, double* variable, const std::string& description) {
    return makeVariableEntry(key, description, OptionType::Double, true, &Option::doublePtr, variable);
}

OptionEntry makeStringOption(const std::string& key, std::string* variable, const std::string& description) {
    return makeVariableEntry(key, description, OptionType::String, true, &Option::stringPtr, variable);
}

OptionEntry makeDiscriminatorOption(const std::string& key, std::string* variable,
                                    const std::string& description) {
    // Shares the string pointer with String options; the type is what makes the OptionGroup
    // constructor treat this key as the preset selector.
    return makeVariableEntry(key, description, OptionType::Discriminator, true, &Option::stringPtr, variable);
}

OptionEntry makeJsonOption(const std::string& key, Json* variable, const std::string& description) {
    // Not marked bound, yet a given variable still receives merged values, because merge also asks
    // refersToCallerVariable. Without a variable, a merge replaces a value that is not an object
    // together with its option.
    return makeVariableEntry(key, description, OptionType::Json, false, &Option::jsonPtr, variable);
}

OptionEntry makeVector3fOption(const std::string& key, VL::Vector3<float>* variable,
                               const std::string& description) {
    return makeVariableEntry(key, description, OptionType::Vector3f, true, &Option::vectorPtr, variable);
}

OptionEntry makePoseOption(const std::string& key, Affine3x4* variable, const std::string& description) {
    return makeVariableEntry(key, description, OptionType::Pose, true, &Option::posePtr, variable);
}

OptionEntry makeOptionArrayOption(const std::string& key, std::vector<Option>* variable,
                                  const std::string& description) {
    return makeVariableEntry(key, description, OptionType::OptionArray, true, &Option::arrayPtr, variable);
}

OptionEntry makeGroupOption(const std::string& key, const OptionGroup& group,
                            const std::string& description) {
    OptionEntry entry = makeEntry(key, description, OptionType::Group, false);
    // The option owns a copy, so later changes to the caller's group do not show here. Options
    // inside the copy still refer to the same caller variables.
    entry.option.group = std::make_unique<OptionGroup>(group);
    return entry;
}

OptionEntry makeEnumOption(const std::string& key, std::unique_ptr<EnumValue::BaseHolder> holder,
                           const std::string& description) {
    OptionEntry entry = makeEntry(key, description, OptionType::Enum, true);
    // Takes ownership of the holder. With a null holder, setting or merging this option throws.
    entry.option.holder = std::move(holder);
    return entry;
}

OptionEntry makeUntypedOption(const std::string& key, const std::string& description) {
    // Makes the key required: until a non-null value gives it a type, setFromJson on its group
    // reports it as missing.
    return makeEntry(key, description, OptionType::Untyped, false);
}

}  // namespace kv
