#include "service/tray/confedit.h"

#include <algorithm>
#include <vector>

#include "service/cc/config/config.h"
#include "service/zendry/config.h"
#include "stg/stg.h"
#include "stg/vorna/address.h"

namespace zendry::tray::confedit {

namespace svc = ::zendry::zendry;
using Json = config::Json;

namespace {

// `text` with every comment turned into blanks: the same JSON as the
// comment-free text the service reads, with every byte at its place, so
// positions found in it are positions in the file.
std::string blankComments(std::string_view text) {
  std::string out(text);
  bool inComment = false;
  for (char& c : out) {
    if (c == '\n') {
      inComment = false;
    } else if (c == '#' || (inComment && c != '\r')) {
      // A carriage return stays: it is white space to the reader either way,
      // and it tells the file's line ends.
      inComment = true;
      c = ' ';
    }
  }
  return out;
}

bool foldEqual(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct Span {
  size_t begin = 0, end = 0;
};

struct Member {
  std::string key;  // decoded
  size_t keyBegin = 0;
  Span value;
};

// A scanner over JSON text that is known to be valid: finds where values,
// members and elements are. Any surprise makes it fail (ok() false) rather
// than guess.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  std::string_view text(size_t from, size_t to) const { return s_.substr(from, to - from); }

  size_t ws(size_t p) const {
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
    return p;
  }
  char at(size_t p) const { return p < s_.size() ? s_[p] : '\0'; }

  // The end of the value that starts at `p`.
  size_t value(size_t p) {
    switch (at(p)) {
      case '"': return str(p);
      case '{': return members({p, 0}).second;
      case '[': return elements({p, 0}).second;
      default: {
        size_t q = p;
        while (q < s_.size() && std::string_view(",]} \t\r\n").find(s_[q]) == std::string_view::npos) ++q;
        if (q == p) return fail();
        return q;
      }
    }
  }

  // The members of the object starting at `obj.begin`, and its end.
  std::pair<std::vector<Member>, size_t> members(Span obj) {
    std::vector<Member> out;
    size_t p = ws(obj.begin + 1);
    if (at(p) == '}') return {out, p + 1};
    while (ok_) {
      Member m;
      m.keyBegin = p;
      const size_t keyEnd = str(p);
      if (!ok_) break;
      auto key = config::Parse(s_.substr(p, keyEnd - p));
      if (key.err || !key.json.is_string()) return {out, fail()};
      m.key = key.json.get<std::string>();
      p = ws(keyEnd);
      if (at(p) != ':') return {out, fail()};
      p = ws(p + 1);
      m.value = {p, value(p)};
      out.push_back(m);
      p = ws(m.value.end);
      if (at(p) == ',') {
        p = ws(p + 1);
        continue;
      }
      if (at(p) == '}') return {out, p + 1};
      return {out, fail()};
    }
    return {out, s_.size()};
  }

  // The elements of the array starting at `arr.begin`, and its end.
  std::pair<std::vector<Span>, size_t> elements(Span arr) {
    std::vector<Span> out;
    size_t p = ws(arr.begin + 1);
    if (at(p) == ']') return {out, p + 1};
    while (ok_) {
      Span e{p, value(p)};
      out.push_back(e);
      p = ws(e.end);
      if (at(p) == ',') {
        p = ws(p + 1);
        continue;
      }
      if (at(p) == ']') return {out, p + 1};
      return {out, fail()};
    }
    return {out, s_.size()};
  }

 private:
  size_t str(size_t p) {
    if (at(p) != '"') return fail();
    for (size_t q = p + 1; q < s_.size(); ++q) {
      if (s_[q] == '\\') {
        ++q;
      } else if (s_[q] == '"') {
        return q + 1;
      }
    }
    return fail();
  }
  size_t fail() {
    ok_ = false;
    return s_.size();
  }

  std::string_view s_;
  bool ok_ = true;
};

// A value as the file must hold it: Marshal's quoting, and "#" escaped so
// that the comment rule does not cut it.
std::string quoteValue(std::string_view v) {
  std::string q = svc::Quote(v);
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    if (c == '#') {
      out += "\\u0023";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

DestKind kindOf(const std::string& dest) {
  if (dest.empty()) return DestKind::kNone;
  if (dest.find(';') != std::string::npos) return DestKind::kSeveral;
  const std::string scheme = stg::ParseProto(dest);
  if (scheme == "vorna") return vorna::Parse(dest).err ? DestKind::kOther : DestKind::kBucket;
  if (scheme.empty() || scheme == "local") return DestKind::kFolder;
  if (scheme == "ftp") return DestKind::kFtp;
  return DestKind::kOther;
}

struct Decoded {
  svc::Config conf;
  Error err;
  int line = 0, column = 0;
  std::string problem;
};

// Line and column (from 1) of byte `pos` of `text`.
std::pair<int, int> lineColumn(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  const std::string_view before = text.substr(0, pos);
  const int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  const size_t nl = before.rfind('\n');
  const int column = static_cast<int>(nl == std::string_view::npos ? pos + 1 : pos - nl);
  return {line, column};
}

// The service's reading of `blanked`, with where it fails.
Decoded decode(const std::string& blanked) {
  Decoded d;
  Json j;
  try {
    j = Json::parse(blanked);
  } catch (const Json::parse_error& e) {
    // e.byte counts the bytes read up to the offending one.
    auto [line, column] = lineColumn(blanked, e.byte > 0 ? e.byte - 1 : 0);
    d.line = line;
    d.column = column;
    d.problem = "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列有语法错误";
    d.err = Error::New("syntax error at line " + std::to_string(line) + ", column " + std::to_string(column));
    return d;
  } catch (const Json::exception&) {
    d.problem = "不是 JSON 文本";
    d.err = Error::New("not JSON text");
    return d;
  }
  if (Error err = svc::DecodeJson(j, d.conf, "")) {
    // The decoder's text names the field and the kinds involved; keep only
    // the field, so that no value of the file is repeated.
    const std::string text = err.Text();
    const size_t into = text.find(" into ");
    const size_t of = text.find(" of type ");
    std::string where = "内容";
    if (into != std::string::npos && of != std::string::npos && of > into) {
      where = text.substr(into + 6, of - into - 6);
    }
    d.problem = where + " 的类型不对";
    d.err = Error::New("wrong type of " + where);
  }
  return d;
}

Fields fieldsOf(const svc::Config& c) {
  Fields f;
  f.AccessKey = c.AccessKey;
  f.SecretKey = c.SecretKey;
  if (!c.Tasks.empty()) {
    f.SyncDir = c.Tasks.front()->Src;
    if (kindOf(c.Tasks.front()->Dest) == DestKind::kBucket) {
      auto parsed = vorna::Parse(c.Tasks.front()->Dest);
      f.Bucket = parsed.cfg.Bucket;
      f.KeyPrefix = parsed.cfg.KeyPrefix;
    }
  }
  return f;
}

// The cloud address for the edited bucket fields: a cloud destination keeps
// its other settings.
std::string newDest(const std::string& oldDest, const Fields& shown, const Fields& edited) {
  vorna::ConfigEx cfg;
  if (kindOf(oldDest) == DestKind::kBucket) {
    cfg = vorna::Parse(oldDest).cfg;
    if (edited.Bucket != shown.Bucket) cfg.Bucket = edited.Bucket;
    if (edited.KeyPrefix != shown.KeyPrefix) cfg.KeyPrefix = edited.KeyPrefix;
  } else {
    cfg.Bucket = edited.Bucket;
    cfg.KeyPrefix = edited.KeyPrefix;
  }
  return cfg.Encode();
}

std::string newTask(const std::string& src, const std::string& dest) {
  return "{\"src\": " + quoteValue(src) + ", \"dest\": " + quoteValue(dest) + ", \"deletable\": 0, \"syncdur\": 0}";
}

// Text changes: replace [begin, end) by text (begin == end inserts).
struct Change {
  Span at;
  std::string text;
};

// One object being edited: its members, and new members to put in front.
class ObjectEdit {
 public:
  ObjectEdit(Scanner& sc, Span obj, std::vector<Change>* out) : sc_(sc), obj_(obj), out_(out) {
    members_ = sc.members(obj).first;
  }
  const std::vector<Member>& members() const { return members_; }

  // Sets every member named `key` (letter case aside, as the service
  // matches it) to `value`, or adds one.
  void set(std::string_view key, const std::string& value) {
    bool found = false;
    for (const auto& m : members_) {
      if (!foldEqual(m.key, key)) continue;
      out_->push_back({m.value, value});
      found = true;
    }
    if (!found) added_.push_back(svc::Quote(key) + ": " + value);
  }

  // The insertion of the added members, in the layout of the first member.
  void finish() {
    if (added_.empty()) return;
    const size_t first = sc_.ws(obj_.begin + 1);
    std::string text;
    if (members_.empty()) {
      for (size_t i = 0; i < added_.size(); ++i) text += (i ? ", " : "") + added_[i];
    } else {
      // Members are separated like the first one is from the "{": from the
      // line break on (comments are blank here), or by one blank.
      const std::string_view gap = sc_.text(obj_.begin + 1, first);
      const size_t br = gap.find_first_of("\r\n");
      const std::string lead = br == std::string_view::npos ? " " : std::string(gap.substr(br));
      for (const auto& a : added_) text += a + "," + lead;
    }
    out_->push_back({{first, first}, text});
  }

 private:
  Scanner& sc_;
  const Span obj_;
  std::vector<Change>* const out_;
  std::vector<Member> members_;
  std::vector<std::string> added_;
};

std::string applyChanges(std::string_view text, std::vector<Change> changes) {
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at.begin > b.at.begin; });
  std::string out(text);
  for (const auto& c : changes) out.replace(c.at.begin, c.at.end - c.at.begin, c.text);
  return out;
}

}  // namespace

View Inspect(std::optional<std::string_view> text) {
  View v;
  if (!text) {
    v.missing = true;
    return v;
  }
  Decoded d = decode(blankComments(*text));
  if (d.err) {
    v.broken = true;
    v.line = d.line;
    v.column = d.column;
    v.problem = d.problem;
    return v;
  }
  v.fields = fieldsOf(d.conf);
  if (!d.conf.Tasks.empty()) {
    const std::string& dest = d.conf.Tasks.front()->Dest;
    v.dest = kindOf(dest);
    if (v.dest == DestKind::kFolder) v.destFolder = dest;
  }
  return v;
}

EditResult Apply(std::string_view text, const Fields& shown, const Fields& edited) {
  const std::string blanked = blankComments(text);
  Decoded d = decode(blanked);
  if (d.err) return {"", d.err};
  Scanner sc(blanked);
  const size_t top = sc.ws(0);
  if (sc.at(top) == 'n') return {NewFile(edited), {}};  // "null": nothing to keep
  if (sc.at(top) != '{') return {"", Error::New("the configuration is not an object")};

  std::vector<Change> changes;
  ObjectEdit root(sc, {top, 0}, &changes);
  if (edited.AccessKey != shown.AccessKey) root.set("access_key", quoteValue(edited.AccessKey));
  if (edited.SecretKey != shown.SecretKey) root.set("secret_key", quoteValue(edited.SecretKey));

  const bool srcChanged = edited.SyncDir != shown.SyncDir;
  const bool destChanged = edited.Bucket != shown.Bucket || edited.KeyPrefix != shown.KeyPrefix;
  // The member the service takes the tasks from: the last one named so.
  const Member* tasks = nullptr;
  for (const auto& m : root.members()) {
    if (foldEqual(m.key, "tasks")) tasks = &m;
  }
  if (d.conf.Tasks.empty()) {
    const bool wanted = !edited.SyncDir.empty() || !edited.Bucket.empty() || !edited.KeyPrefix.empty();
    if (wanted) {
      const std::string task = "[" + newTask(edited.SyncDir, newDest("", shown, edited)) + "]";
      if (tasks) {
        changes.push_back({tasks->value, task});  // null or []
      } else {
        root.set("tasks", task);
      }
    }
  } else if (tasks && (srcChanged || destChanged)) {
    auto elems = sc.elements(tasks->value).first;
    if (elems.empty() || sc.at(elems.front().begin) != '{') return {"", Error::New("the first task is not an object")};
    ObjectEdit first(sc, elems.front(), &changes);
    if (srcChanged) first.set("src", quoteValue(edited.SyncDir));
    if (destChanged) first.set("dest", quoteValue(newDest(d.conf.Tasks.front()->Dest, shown, edited)));
    first.finish();
  }
  root.finish();
  if (!sc.ok()) return {"", Error::New("the configuration could not be taken apart")};

  std::string out = applyChanges(text, std::move(changes));
  // Never write what would not read back as intended.
  Decoded back = decode(blankComments(out));
  if (back.err) return {"", Error::New("the edited configuration does not read back: " + back.err.Text())};
  Fields want = fieldsOf(d.conf);
  if (edited.AccessKey != shown.AccessKey) want.AccessKey = edited.AccessKey;
  if (edited.SecretKey != shown.SecretKey) want.SecretKey = edited.SecretKey;
  const Fields got = fieldsOf(back.conf);
  if (got.AccessKey != want.AccessKey || got.SecretKey != want.SecretKey ||
      (srcChanged && !back.conf.Tasks.empty() && got.SyncDir != edited.SyncDir)) {
    return {"", Error::New("the edited configuration does not read back as intended")};
  }
  return {out, {}};
}

std::string NewFile(const Fields& f) {
  svc::Config c;
  c.AccessKey = f.AccessKey;
  c.SecretKey = f.SecretKey;
  auto t = std::make_shared<svc::SyncTask>();
  t->Src = f.SyncDir;
  vorna::ConfigEx cfg;
  cfg.Bucket = f.Bucket;
  cfg.KeyPrefix = f.KeyPrefix;
  t->Dest = cfg.Encode();
  c.Tasks.push_back(t);
  // Outside strings the layout has no "#"; inside, it would start a comment.
  std::string text = svc::Marshal(c);
  std::string out;
  for (char ch : text) {
    if (ch == '#') {
      out += "\\u0023";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace zendry::tray::confedit
