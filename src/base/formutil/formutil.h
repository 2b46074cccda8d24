// Decoding of a form (base/formutil/form.h) into a settings record, field by
// field, by key name. Any record that declares its fields can be decoded:
//
//   struct ConfigEx {
//     std::string Bucket;
//     int64_t Threshold = 0;
//     bool HasThreshold = false;
//     static const formutil::FieldList<ConfigEx>& Fields() {
//       static const formutil::FieldList<ConfigEx> fields = {
//           {"Bucket", &ConfigEx::Bucket, R"(json:"bucket")"},
//           {"Threshold", &ConfigEx::Threshold, R"(json:"threshold,default,has")"},
//           {"HasThreshold", &ConfigEx::HasThreshold},
//       };
//       return fields;
//     }
//   };
//
// A field is declared by its name (as spelled in the record), a pointer to
// the member (which fixes its kind, see strconv.h; a std::vector member is a
// list) and its tag text: space-separated category:"text" pairs as in
// `json:"threshold,default" xml:"t"`. The category read by Parse is "json", so
// one key names a setting both in an address and in a JSON configuration.
// Fields are handled in the order of the list.
//
// The text for a category is key[,option]...: "default" keeps the field's
// value when the key is absent (instead of resetting it to zero), "has" sets
// the bool field "Has<Name>" to whether the key was present, "omitempty" is
// accepted and ignored.
//
// No shared state; each call works only on the record passed to it.
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors/errors.h"
#include "base/formutil/form.h"
#include "base/formutil/strconv/strconv.h"

namespace zendry::formutil {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// One field of record type R.
template <typename R>
class Field {
 public:
  template <typename T>
  Field(std::string_view name, T R::*member, std::string_view tag = {})  // NOLINT
      : name_(name), tag_(tag), isBool_(std::is_same_v<T, bool>) {
    reset_ = [member](R& r) { r.*member = T{}; };
    if constexpr (std::is_same_v<T, bool>) {
      setBool_ = [member](R& r, bool b) { r.*member = b; };
    }
    if constexpr (IsVector<T>::value) {
      parseList_ = [member](R& r, const std::vector<std::string>& values, size_t* failed) {
        T list(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
          if (Error err = strconv::ParseValue(&list[i], values[i])) {
            *failed = i;
            return err;
          }
        }
        r.*member = std::move(list);
        return Error();
      };
    } else {
      parseOne_ = [member](R& r, std::string_view s) { return strconv::ParseValue(&(r.*member), s); };
    }
  }

  const std::string& Name() const { return name_; }
  const std::string& Tag() const { return tag_; }
  bool IsBool() const { return isBool_; }
  bool IsList() const { return static_cast<bool>(parseList_); }

  // Sets the field to the zero value of its kind.
  void Reset(R& r) const { reset_(r); }
  // Sets a bool field; does nothing for other kinds.
  void SetBool(R& r, bool b) const {
    if (setBool_) setBool_(r, b);
  }
  // Converts `s` into a field that is not a list.
  Error ParseOne(R& r, std::string_view s) const { return parseOne_(r, s); }
  // Converts each value into one element of a new list, which replaces the
  // field only when all succeed; else *failed is the index that failed.
  Error ParseList(R& r, const std::vector<std::string>& values, size_t* failed) const {
    return parseList_(r, values, failed);
  }

 private:
  std::string name_;
  std::string tag_;
  bool isBool_;
  std::function<void(R&)> reset_;
  std::function<void(R&, bool)> setBool_;
  std::function<Error(R&, std::string_view)> parseOne_;
  std::function<Error(R&, const std::vector<std::string>&, size_t*)> parseList_;
};

template <typename R>
using FieldList = std::vector<Field<R>>;

// A record type that declares its fields with a static Fields().
template <typename R>
concept Record = requires {
  { R::Fields() } -> std::convertible_to<const FieldList<R>&>;
};

// The text of `category` in a tag (`json:"a,b" xml:"c"` -> "a,b" for json);
// "" when the category is absent or the tag is malformed from there on.
std::string TagLookup(std::string_view tag, std::string_view category);

struct tagParseOpts {
  bool fhas = false;
  bool fdefault = false;
};

struct ParseTagResult {
  std::string key;
  tagParseOpts opts;
  Error err;
};

// Splits a category's tag text into key and options. Errors: "Struct field
// has no tag" for an empty text, "Unknown tag option: <opt>" for an option
// other than "default", "has" and "omitempty".
ParseTagResult parseTag(std::string_view tag1);

// Sets the bool field "Has" + name of *v to `has`. Error: a plain error
// "Struct filed `Has<name>` not found or not bool".
template <Record R>
Error setHas(R* v, std::string_view name, bool has) {
  const std::string hasName = "Has" + std::string(name);
  for (const Field<R>& f : R::Fields()) {
    if (f.Name() == hasName && f.IsBool()) {
      f.SetBool(*v, has);
      return {};
    }
  }
  return Error::New("Struct filed `" + hasName + "` not found or not bool");
}

// Fills the record *v from `form` using the tags of category `cate`. For each
// declared field, in order: a field without tag text is skipped; a key absent
// from the form resets the field to zero (unless "default"); a present key
// with no values resets it too; a list field gets one element per value; any
// other field is converted from the first value.
//
// Decoding stops at the first error, leaving the fields handled before it
// decoded. Errors:
//   Info(EINVAL, "formutil.ParseValue: ret.type != pointer")   v not a pointer
//   Info(EINVAL, "formutil.ParseValue: ret.type != struct")    v null, or not
//                                                               a Record
//   Info(err, "Parse struct field:", name)->Detail(err)         bad tag
//   "Struct filed `HasX` not found or not bool"                 see setHas
//   Info(err, "formutil.ParseValue: parse slice field -", name, index)
//       ->Detail(err)                                           list element
//   Info(err, "formutil.ParseValue: parse struct field -", name)
//       ->Detail(err)                                           other field
// where err is the converter's error (strconv.h).
template <typename T>
Error ParseValue(T* v, const Form& form, std::string_view cate) {
  if constexpr (Record<T>) {
    if (v == nullptr) {
      return errors::Info(Error::Sys(EINVAL), "formutil.ParseValue: ret.type != struct");
    }
    for (const Field<T>& f : T::Fields()) {
      if (f.Tag().empty()) continue;
      ParseTagResult tag = parseTag(TagLookup(f.Tag(), cate));
      if (tag.err) return errors::Info(tag.err, "Parse struct field:", f.Name())->Detail(tag.err);
      const auto it = form.find(tag.key);
      const bool present = it != form.end();
      if (tag.opts.fhas) {
        if (Error err = setHas(v, f.Name(), present)) return err;
      }
      if (!present) {
        if (!tag.opts.fdefault) f.Reset(*v);
        continue;
      }
      const std::vector<std::string>& values = it->second;
      if (values.empty()) {
        f.Reset(*v);
      } else if (f.IsList()) {
        size_t failed = 0;
        if (Error err = f.ParseList(*v, values, &failed)) {
          return errors::Info(err, "formutil.ParseValue: parse slice field -", f.Name(), failed)
              ->Detail(err);
        }
      } else if (Error err = f.ParseOne(*v, values.front())) {
        return errors::Info(err, "formutil.ParseValue: parse struct field -", f.Name())->Detail(err);
      }
    }
    return {};
  } else {
    return errors::Info(Error::Sys(EINVAL), "formutil.ParseValue: ret.type != struct");
  }
}

// Anything that is not a pointer to the record.
template <typename T>
  requires(!std::is_pointer_v<T>)
Error ParseValue(const T&, const Form&, std::string_view) {
  return errors::Info(Error::Sys(EINVAL), "formutil.ParseValue: ret.type != pointer");
}

// ParseValue(ret, form, "json").
template <typename T>
Error Parse(T* ret, const Form& form) {
  return ParseValue(ret, form, "json");
}

}  // namespace zendry::formutil
