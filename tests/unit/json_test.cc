#include "json.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace routelark::json {
namespace {

std::string vectorsDir() {
  const char* dir = std::getenv("ROUTELARK_VECTORS");
  return dir ? dir : ROUTELARK_VECTORS_DIR;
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

}  // namespace
}  // namespace routelark::json
