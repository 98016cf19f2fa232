#include "json.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

// Allocations of this many bytes or more fail while it is set: the writers'
// out-of-memory path, without a process-wide limit.
static std::size_t gFailFrom = SIZE_MAX;

static void* allocate(std::size_t n) {
  if (n >= gFailFrom)
    throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace routelark::json {
namespace {

std::string vectorsDir() {
  const char* dir = std::getenv("ROUTELARK_VECTORS");
  return dir ? dir : ROUTELARK_TESTDATA_DIR "/vectors";
}

std::string fromHex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

struct Vector {
  std::string name, input, expected;
  bool error = false;
};

std::vector<Vector> readVectors(const std::string& file) {
  std::ifstream in(vectorsDir() + "/" + file, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << file;
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::size_t t1 = line.find('\t');
    std::size_t t2 = line.find('\t', t1 + 1);
    Vector v;
    v.name = line.substr(0, t1);
    v.input = fromHex(line.substr(t1 + 1, t2 - t1 - 1));
    std::string want = line.substr(t2 + 1);
    v.error = want == "error";
    if (!v.error)
      v.expected = fromHex(want);
    out.push_back(std::move(v));
  }
  return out;
}

// Runs every vector of every file of one kind through `run`, which gives the
// output bytes or an error.
template <class Fn>
void checkKind(const std::string& prefix, Fn run) {
  int files = 0;
  std::size_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(vectorsDir())) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || entry.path().extension() != ".tsv") {
      continue;
    }
    ++files;
    for (const Vector& v : readVectors(name)) {
      ++total;
      Result<std::string> got = run(v.input);
      if (v.error) {
        EXPECT_FALSE(got.ok()) << name << " " << v.name << " gave " << *got;
      } else if (!got.ok()) {
        ADD_FAILURE() << name << " " << v.name << ": " << got.error();
      } else {
        EXPECT_EQ(*got, v.expected) << name << " " << v.name;
      }
    }
  }
  EXPECT_GT(files, 0) << "no vector files for " << prefix;
  EXPECT_GT(total, 0u);
}

Result<std::string> compactOf(Result<Value> v) {
  if (!v.ok())
    return Error{v.error()};
  return toCompact(*v);
}

TEST(JsonVectors, MessageLines) {
  checkKind("line-", [](const std::string& in) {
    return compactOf(parseMessageLine(in));
  });
}

TEST(JsonVectors, AnswerFirstValue) {
  checkKind("answer-value-",
            [](const std::string& in) { return compactOf(parseFirst(in)); });
}

TEST(JsonVectors, AnswerFirstObject) {
  checkKind("answer-object-", [](const std::string& in) {
    return compactOf(parseFirstObject(in));
  });
}

// Large texts take the deferred road: it must read every vector alike.
TEST(JsonVectors, DeferredReadingMatchesDirect) {
  checkKind("answer-value-", [](const std::string& in) {
    return compactOf(parseDeferred(in, false));
  });
  checkKind("line-", [](const std::string& in) -> Result<std::string> {
    Result<Value> v = parseDeferred(in, true);
    if (v.ok() && !v->isObject() && !v->isNull())
      return Error{"not a message"};
    return compactOf(std::move(v));
  });
}

TEST(JsonVectors, WriteStrings) {
  checkKind("write-strings", [](const std::string& in) -> Result<std::string> {
    std::string out;
    writeString(in, out);
    return out;
  });
}

TEST(JsonVectors, WriteDoubles) {
  checkKind("write-doubles-", [](const std::string& in) -> Result<std::string> {
    std::uint64_t bits = 0;
    for (unsigned char c : in) bits = bits << 8 | c;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    std::string out;
    writeNumber(d, out);
    return out;
  });
}

TEST(JsonVectors, Indented) {
  checkKind("indent-", [](const std::string& in) -> Result<std::string> {
    Result<Value> v = parse(in);
    if (!v.ok())
      return Error{v.error()};
    return toIndented(*v);
  });
}

// What the tree road gives for a shown answer: the indented first value,
// escaped for a string literal; or the decoding error.
Result<std::string> shownByTree(const std::string& answer) {
  Result<Value> v = parseFirstObject(answer);
  if (!v.ok())
    return Error{v.error()};
  std::string out;
  writeStringContent(toIndented(*v), out);
  return out;
}

// The one-pass road either gives the tree road's bytes or declines (and
// leaves `out` as it was); it declines only where the tree must decide.
void expectSameAsTree(const std::string& answer, bool mustStream,
                      const std::string& name) {
  std::string out = "prefix";
  bool streamed = appendIndentedAnswer(answer, out);
  Result<std::string> tree = shownByTree(answer);
  if (streamed) {
    ASSERT_TRUE(tree.ok()) << name << ": streamed what does not read";
    EXPECT_EQ(out, "prefix" + *tree) << name;
  } else {
    EXPECT_EQ(out, "prefix") << name;
    EXPECT_FALSE(mustStream) << name << " was not streamed";
  }
}

TEST(JsonVectors, ShownAnswersStreamAsTheTreeWritesThem) {
  for (const char* prefix : {"answer-object-", "indent-"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(vectorsDir())) {
      std::string file = entry.path().filename().string();
      if (file.rfind(prefix, 0) != 0)
        continue;
      for (const Vector& v : readVectors(file))
        expectSameAsTree(v.input, false, file + " " + v.name);
    }
  }
}

TEST(Json, ShownAnswerStreamsSortedObjectsAndDeclinesTheRest) {
  struct Case {
    const char* answer;
    bool streams;
  };
  const Case cases[] = {
      {R"({"a":[1,-0,0,123456789012345,1234567890123456,1.5e3,0.0],"b":{}})",
       true},
      {" \r\n{\"k\" : [ ] , \"l\":\t[\"x\"] }trailing junk", true},
      {R"({"s":"<>&\"\\ \u2028 \ud83d\ude00 \u00e9 \/ \t","t":"\u0001"})",
       true},
      {"{\"bad\":\"\xff\xc0\x80\",\"\xe2\x80\xa9\":true}", true},
      {"{\"del\":\"\x7f\",\"\x7f\":[\"a\x7f\"]}", true},
      {R"({"a":{"x":1,"y":{"p":null,"q":false}},"b":[[[]],[{}]]})", true},
      {"null", true},
      {"nullx", true},
      {R"({"b":1,"a":2})", false},        // out of order: the tree sorts
      {R"({"a":1,"a":2})", false},        // repeated: the last wins
      {R"({"a":{"y":1,"x":2}})", false},  // nested out of order
      {R"({"\u0062":1,"a":2})", false},   // order of decoded names
      {R"({"a":1,"\u0061":2})", false},
      {R"([1,2])", false},  // not an object: an error
      {R"({"a":1e400})", false},
      {R"({"a":[1,2})", false},
      {"", false},
      {"{\"a\":\"\x01\"}", false},
  };
  for (const Case& c : cases) expectSameAsTree(c.answer, c.streams, c.answer);
  std::string deep(kMaxDepth, '[');
  expectSameAsTree("{\"a\":" + deep + std::string(kMaxDepth, ']') + "}", false,
                   "deeper than the limit");
  expectSameAsTree(
      "{\"a\":" + deep.substr(0, 300) + "1" + std::string(300, ']') + "}", true,
      "deep");
}

// A configuration as Caddy writes it, big enough for the deferred road, with
// blanks, escapes and odd numbers in places that must be written anew.
std::string bigConfig() {
  std::string routes;
  for (int i = 0; i < 600; ++i) {
    if (i > 0)
      routes += ',';
    routes += R"({"handle":[{"handler":"subroute","routes":[{"handle":[{)"
              R"("handler":"reverse_proxy","upstreams":[{"dial":"10.0.0.)" +
              std::to_string(i % 250) + R"(:80"}]}]}]}],"match":[{"host":["s)" +
              std::to_string(i) + R"(.test"]}],"terminal":true})";
  }
  return R"({"apps":{"http":{"servers":{"a":{"listen":[":80"],"routes":[)" +
         routes +
         R"(]},"b":{"x":1.50,"y":"<\u0041>","z":[ 1 ],"routes":[{"handle":[ ]},{"handle":[{"b":1,"a":2}]}]}}}}})";
}

TEST(Json, DeferredTreeEditsWriteLikeDirectOnes) {
  std::string text = bigConfig();
  ASSERT_GE(text.size(), kDeferFromBytes);
  Value direct = parseDirect(text, false).value();
  Result<Value> deferred = parseFirstObject(std::string(text));
  ASSERT_TRUE(deferred.ok());
  // Written while still deferred: the bytes come from the text where they
  // are already compact.
  EXPECT_EQ(toCompact(direct),
            toCompact(parseFirstObject(std::string(text)).value()));
  // Edits reached by const reads (as the site lookups do) and by mutable
  // ones; the untouched rest is copied from the text.
  for (Value* tree : {&direct, &*deferred}) {
    Value& servers = *tree->find("apps")->find("http")->find("servers");
    for (MemberRef m : servers.members()) {
      Value& routes = *m.value.find("routes");
      const Value& last = routes.asArray().back();
      const Value& handle = last["handle"].asArray()[0];
      const_cast<Value&>(handle).set("added", "yes");
      routes.arr()[1].erase("terminal");
    }
  }
  EXPECT_EQ(toCompact(*direct.find("apps")),
            toCompact(*deferred->find("apps")));
  EXPECT_EQ(toIndented(direct), toIndented(*deferred));
  Value copy = *deferred;
  EXPECT_TRUE(copy == direct);
  // Moved away, a deferred container leaves an empty one of its kind.
  Value fresh = parseFirstObject(std::string(text)).value();
  Value moved = std::move(fresh);
  EXPECT_TRUE(fresh.isObject() && fresh.asObject().empty());  // NOLINT
  Value routes = std::move(
      *moved.find("apps")->find("http")->find("servers")->find("a")->find(
          "routes"));
  EXPECT_EQ(
      toCompact(
          *moved.find("apps")->find("http")->find("servers")->find("a")->find(
              "routes")),
      "[]");
  EXPECT_EQ(routes.asArray().size(), 600u);
  EXPECT_TRUE(parseFirstObject(std::string(text)).value() ==
              parseDirect(text, true).value());
}

// Whether any string of `v`, member names included, equals `s`.
bool holdsString(const Value& v, const std::string& s) {
  if (v.isString())
    return v.asString() == s;
  for (const Value& e : v.asArray()) {
    if (holdsString(e, s))
      return true;
  }
  for (const Member& m : v.asObject()) {
    if (m.key == s || holdsString(m.value, s))
      return true;
  }
  return false;
}

// A wrong "no" would be a wrong "site not found": the probe may say no only
// where the container's bytes prove it.
TEST(Json, StringProbeSaysNoOnlyWhereTheBytesProveIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string s;
    bool want;
  };
  const std::vector<Case> cases = {
      {"element", R"({"host":["d.test"]})", "d.test", true},
      {"absent", R"({"host":["x.test"]})", "d.test", false},
      {"member name", R"({"d.test":1})", "d.test", true},
      {"deep inside", R"([{"a":[{"b":["x","d.test"]}]}])", "d.test", true},
      {"inside a longer string", R"(["ad.test","d.test2"])", "d.test", false},
      {"only as a number", "[1.5,15]", "1.5", false},
      {"escaped letter", R"(["\u0064.test"])", "d.test", true},
      {"escaped slash", R"(["a\/b"])", "a/b", true},
      {"an escape elsewhere: cannot tell", R"(["a\nb","x"])", "d.test", true},
      {"quote inside needs an escape", R"(["a\"b"])", "a\"b", true},
      {"UTF-8 as its bytes", "[\"b\u00FCcher.test\"]", "b\u00FCcher.test",
       true},
      {"other UTF-8", "[\"bucher.test\"]", "b\u00FCcher.test", false},
      {"invalid byte reads as U+FFFD", "[\"\xFF\"]", "\xEF\xBF\xBD", true},
      {"U+FFFD as its bytes", "[\"\xEF\xBF\xBD\"]", "\xEF\xBF\xBD", true},
      {"invalid byte, other string", std::string("[\"\xFF") + "d.test\",\"x\"]",
       "d.test", false},
      {"empty string", R"([1,""])", "", true},
      {"no empty string", R"([1,"a"])", "", false},
      {"empty container", "[]", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value deferred = parseDeferred(c.text, true).value();
    EXPECT_EQ(mayHoldString(deferred, c.s), c.want);
    EXPECT_EQ(mayHoldString(deferred, c.s, true), c.want);
    Value direct = parseDirect(c.text, true).value();
    if (!c.want) {
      EXPECT_FALSE(holdsString(direct, c.s));
    }
    // Built, a container is never judged by its bytes.
    EXPECT_TRUE(mayHoldString(direct, c.s));
  }
  // Folding the case, as host names compare: long texts take the wide scan.
  std::string many = "[";
  for (int i = 0; i < 40; ++i) many += R"("D.TES","xD.TEST","D.TEST2",)";
  const std::vector<Case> folded = {
      {"other case", R"({"host":["D.Test"]})", "d.test", true},
      {"capitals in s only", R"({"host":["d.test"]})", "D.Test", true},
      {"capitals elsewhere", R"({"X-A":["e.test"]})", "d.test", false},
      {"long, near misses", many + "1]", "d.test", false},
      {"long, late", many + R"("d.TEST"])", "d.test", true},
      {"long, last byte", many + R"("x","d.tesT"])", "d.test", true},
      {"empty string", R"(["A",""])", "", true},
  };
  for (const Case& c : folded) {
    SCOPED_TRACE(c.name);
    Value deferred = parseDeferred(c.text, true).value();
    EXPECT_EQ(mayHoldString(deferred, c.s, true), c.want);
  }
  // A member not built yet is judged by its own bytes only.
  Value tree = parseDeferred(R"({"a":["d.test"],"b":["x"]})", true).value();
  EXPECT_TRUE(mayHoldString(tree["a"], "d.test"));
  EXPECT_FALSE(mayHoldString(tree["b"], "d.test"));
  EXPECT_TRUE(mayHoldString(Value("d.test"), "x"));
}

// One level of an unbuilt container as "name=kind:bytes" items, nested
// containers shown the same way in brackets; "~" marks an escape.
std::string viewText(UnbuiltView view) {
  std::string out;
  UnbuiltView::Item item;
  while (view.next(item)) {
    out += out.empty() ? "" : " ";
    if (view.isObject())
      out += std::string(item.name) + (item.nameEscaped ? "~" : "") + "=";
    if (item.container) {
      out += (item.container.isObject() ? "{" : "[") +
             viewText(item.container) + (item.container.isObject() ? "}" : "]");
    } else {
      out += (item.isString ? "s:" : "t:") + std::string(item.scalar) +
             (item.escaped ? "~" : "");
    }
  }
  return out;
}

TEST(Json, UnbuiltViewReadsOneLevelFromTheBytes) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":"x","c":true,"d":null})", "a=t:1 b=s:x c=t:true d=t:null"},
      {R"({"b":[1,{"c":[]}],"a":{}})", "b=[t:1 {c=[]}] a={}"},
      {" [ 1 , \"two\" ,\n[ ] , { \"k\" : -2.5e3 } ] ",
       "t:1 s:two [] {k=t:-2.5e3}"},
      {R"({"k\u0065y":"v\"w","z":"\\"})", R"(k\u0065y~=s:v\"w~ z=s:\\~)"},
      {R"([[[1]],[2],3])", "[[t:1]] [t:2] t:3"},
      {"{}", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = parseDeferred(c.text, true).value();
    UnbuiltView view(v);
    ASSERT_TRUE(view);
    EXPECT_EQ(view.isObject(), v.isObject());
    EXPECT_EQ(viewText(view), c.want);
    // Looking builds nothing.
    EXPECT_TRUE(UnbuiltView(v));
  }
  // Only a container not built yet has a view.
  Value built = parse(R"({"a":[1]})").value();
  EXPECT_FALSE(UnbuiltView(built));
  EXPECT_FALSE(UnbuiltView(Value("x")));
  Value tree = parseDeferred(R"({"a":[1]})", true).value();
  EXPECT_TRUE(UnbuiltView(tree["a"]));
  EXPECT_FALSE(UnbuiltView(tree));  // looked at, so built
}

TEST(Json, MutableMembersEditValuesInKeyOrder) {
  Value o = parse(R"({"b":{"n":1},"a":{"n":2}})").value();
  std::string keys;
  for (MemberRef m : o.members()) {
    keys += m.key;
    m.value.set("n", 0);
  }
  EXPECT_EQ(keys, "ab");
  EXPECT_EQ(toCompact(o), R"({"a":{"n":0},"b":{"n":0}})");
  EXPECT_EQ(Value(1).members().size(), 0u);
}

TEST(Json, SetKeepsMembersSortedAndReplaces) {
  Value o = Value::object();
  o.set("b", 1);
  o.set("a", 2);
  o.set("c", 3);
  o.set("b", "x");
  EXPECT_EQ(toCompact(o), R"({"a":2,"b":"x","c":3})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o["b"].asString(), "x");
  EXPECT_TRUE(o["zz"].isNull());
}

TEST(Json, LenientReadsGiveEmptyValues) {
  Value s("text");
  EXPECT_EQ(s.asNumber(), 0);
  EXPECT_FALSE(s.asBool());
  EXPECT_TRUE(s.asArray().empty());
  EXPECT_TRUE(s.asObject().empty());
  EXPECT_EQ(Value(5).asString(), "");
  EXPECT_EQ(s.find("x"), nullptr);
}

TEST(Json, ParseWriteParseGivesSameTree) {
  const char* text =
      R"({"z":[1,2.5,-0,1e-7,"\u00e9<>&\u2028",{"b":null,"a":true}],"a":{}})";
  Result<Value> first = parse(text);
  ASSERT_TRUE(first.ok());
  Result<Value> second = parse(toCompact(*first));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(*first == *second);
  Result<Value> third = parse(toIndented(*first));
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*first == *third);
}

// Numbers compare as the numbers they are, an integer exactly: a double
// near 2^53 or 2^64 equals only the integer it is.
TEST(Json, NumbersAreEqualOnlyWhenTheyAreTheSameNumber) {
  const std::uint64_t kUintMax = UINT64_MAX;
  struct Case {
    Value a, b;
    bool equal;
  };
  const Case cases[] = {
      {Value(3), Value(3.0), true},
      {Value(3), Value(3.5), false},
      {Value(0), Value(-0.0), false},
      {Value(0), Value(0.0), true},
      {Value(std::int64_t{9007199254740993}), Value(9007199254740992.0), false},
      {Value(std::int64_t{9007199254740992}), Value(9007199254740992.0), true},
      {Value(INT64_MIN), Value(-0x1p63), true},
      {Value(INT64_MAX), Value(0x1p63), false},
      {Value(kUintMax), Value(0x1p64), false},
      {Value(kUintMax), Value(kUintMax - 1), false},
      {Value(kUintMax), Value(-1), false},
      {Value(std::uint64_t{5}), Value(5), true},
      {Value(kUintMax), testing::J("18446744073709551615"), true},
      {testing::J("18446744073709551616"), Value(0x1p64), true},
      {testing::J("-9223372036854775808"), Value(INT64_MIN), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toCompact(c.a) + " vs " + toCompact(c.b));
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  EXPECT_EQ(Value(kUintMax).asNumber(), 0x1p64);
  EXPECT_EQ(toCompact(Value(INT64_MIN)), "-9223372036854775808");
}

// A tool's edit writes back the routes it read: an integer it never touched,
// in the edited route or beside it, keeps every digit, whether the text was
// read whole or with its containers built on first use.
TEST(Json, EditedRoutesKeepTheirUntouchedBigIntegers) {
  using namespace routelark::testing;
  const std::string kBig[] = {"9007199254740993", "123456789012345678",
                              "-9223372036854775808", "18446744073709551615"};
  const std::string site =
      R"({"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"reverse_proxy","flush_interval":)" +
      kBig[0] +
      R"(,"upstreams":[{"dial":"A:1"}]}]}]}],"match":[{"host":["d.test"]}],"terminal":true})";
  const std::string other =
      R"({"handle":[{"handler":"vars","a":)" + kBig[1] + R"(,"b":)" + kBig[2] +
      R"(,"c":)" + kBig[3] +
      R"(,"pad":"PAD"}],"match":[{"host":["big.test"]}],"terminal":true})";
  for (std::size_t pad : {std::size_t{0}, kDeferFromBytes}) {
    SCOPED_TRACE(pad);
    std::string routes = "[" + site + "," + other + "]";
    routes.replace(routes.find("PAD"), 3, std::string(pad, 'p'));
    FakeAdmin admin;
    admin.on("GET", "/config/", {200, configWith(routes), kEtag});
    admin.on("GET", kRoutesPath, {200, routes, kEtag});
    admin.on("PATCH", kRoutesPath, {200, ""});
    Reply r = callTool(admin.host(), "update_upstream",
                       R"({"domain":"d.test","upstream":"B:2"})");
    ASSERT_FALSE(r.isError) << r.text;
    std::string written = admin.requests().back().body;
    ASSERT_NE(written.find(R"("dial":"B:2")"), std::string::npos) << written;
    for (const std::string& n : kBig)
      EXPECT_NE(written.find(":" + n + ","), std::string::npos) << n;
  }
}

// Indentation stops deepening at kMaxIndentLevels: indented text, written
// from a tree or streamed from an answer, grows with the tree, not with the
// square of its depth, down to the deepest nesting the reader takes.
TEST(Json, IndentedTextStaysProportionalToDeepTrees) {
  for (int depth : {100, 2490, kMaxDepth - 2}) {
    SCOPED_TRACE(depth);
    std::string text =
        std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']');
    std::string wrapped = "{\"x\":" + text + "}";
    std::string indented = toIndented(parse(wrapped).value());
    std::string streamed;
    ASSERT_TRUE(appendIndentedAnswer(wrapped, streamed));
    const std::size_t lines = 2 * static_cast<std::size_t>(depth) + 6;
    const std::size_t perLine = 2 * kMaxIndentLevels + 16;
    EXPECT_LT(indented.size(), lines * perLine);
    EXPECT_LT(streamed.size(), lines * (perLine + 1));
    // Two blanks a level up to the cap, then the cap's indentation.
    EXPECT_NE(indented.find("\n" + std::string(2 * 5, ' ') + "["),
              std::string::npos);
    EXPECT_NE(indented.find("\n" + std::string(2 * kMaxIndentLevels, ' ') +
                            "\"a\": 1"),
              std::string::npos);
    EXPECT_EQ(indented.find(std::string(2 * kMaxIndentLevels + 1, ' ')),
              std::string::npos);
    EXPECT_TRUE(parse(indented).value() == parse(wrapped).value());
  }
}

// The site tools' replies on a site nested thousands of subroutes deep are
// a small multiple of its configuration.
TEST(Json, DeepSiteRepliesGrowWithTheConfiguration) {
  using namespace routelark::testing;
  std::string inner = "{\"handle\":[" + kProxy + "]}";
  for (int i = 0; i < 2490; ++i)
    inner = R"({"handle":[{"handler":"subroute","routes":[)" + inner + "]}]}";
  std::string routes = R"([{"handle":[{"handler":"subroute","routes":[)" +
                       inner +
                       R"(]}],"match":[{"host":["d.test"]}],"terminal":true}])";
  std::string config = configWith(routes);
  FakeAdmin admin;
  admin.on("GET", "/config/", {200, config, kEtag});
  admin.on("GET", kRoutesPath, {200, routes, kEtag});
  for (const char* tool : {"get_site", "get_site_routes", "export_config"}) {
    SCOPED_TRACE(tool);
    Reply r = callTool(admin.host(), tool, R"({"domain":"d.test"})");
    ASSERT_FALSE(r.isError) << r.text.substr(0, 200);
    EXPECT_NE(r.text.find("A:1"), std::string::npos);
    EXPECT_LT(r.text.size(), 40 * config.size());
  }
}

// Out of memory while a reply is written, the writing call throws
// std::bad_alloc and the caller's text is as it was; nothing is appended
// from a destructor (which would end the process).
TEST(Json, WritersGiveOutOfMemoryBackAsBadAlloc) {
  Array routes;
  for (int i = 0; i < 20000; ++i)
    routes.emplace_back("site" + std::to_string(i) + ".example.com <x>");
  Value tree(std::move(routes));
  std::string answer = toCompact(Value(Object{{"routes", tree}}));
  struct Case {
    const char* name;
    void (*write)(const Value&, const std::string&, std::string&);
    bool keepsText;  // the caller's text is as it was after a failure
  };
  const Case cases[] = {
      {"compact",
       [](const Value& v, const std::string&, std::string& out) {
         writeCompact(v, out);
       },
       true},
      {"indented",
       [](const Value& v, const std::string&, std::string& out) {
         out += toIndented(v);
       },
       false},
      {"shown answer",
       [](const Value&, const std::string& text, std::string& out) {
         (void)appendIndentedAnswer(text, out);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix";
    gFailFrom = std::size_t{1} << 16;
    bool threw = false;
    try {
      c.write(tree, answer, out);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    gFailFrom = SIZE_MAX;
    EXPECT_TRUE(threw);
    if (c.keepsText) {
      EXPECT_EQ(out, "prefix");
    }
    // The writers are whole again once memory is.
    out = "prefix";
    c.write(tree, answer, out);
    EXPECT_GT(out.size(), std::size_t{1} << 19);
  }
}

}  // namespace
}  // namespace routelark::json
