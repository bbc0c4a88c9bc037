// Type inference from JSON samples: declaration text, type names, string kinds, scale.
#include "tools/inference.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "analysis/driver.h"

namespace quarn::runtime {
namespace {

// Success and failure are folded into one string, so a test compares declarations or an error
// message in the same way, and an unexpected failure shows its message in the mismatch.
std::string inspect(std::string_view json, std::string_view root = "Root") {
  Result<std::string> result = inspect_json(json, root);
  return result.ok() ? result.value() : result.failure().message;
}

TEST(Inference, WorkedExample) {
  EXPECT_EQ(inspect(R"({"id": 7, "owner": {"login": "x", "site": "http://"}, "tags": []})"),
            "type Owner {\n"
            "  login: String\n"
            "  site: Url\n"
            "}\n"
            "\n"
            "type Root {\n"
            "  id: Integer\n"
            "  owner: Owner\n"
            "  tags: String[]\n"
            "}\n"
            "\n"
            "// root: Root\n");
}

// Member names that are no plain names are quoted and kept as they are, so the declarations
// check and describe the same JSON.
TEST(Inference, AnyMemberNameChecks) {
  // The sample collects names that need care. "2fa" keeps its spelling as a quoted field, but its
  // type gets a leading T because a type name cannot start with a digit. In the quoted text the
  // brace is doubled, as a single one would start an interpolation. Fields follow byte order:
  // digits, then capitals, then small letters.
  std::string text =
      inspect(R"({"User-Agent": "qa", "type": 1, "2fa": {"on": true}, "a b": null, "q\"{x}": 2})");
  EXPECT_EQ(text,
            "type T2fa {\n"
            "  on: Boolean\n"
            "}\n"
            "\n"
            "type Root {\n"
            "  \"2fa\": T2fa\n"
            "  \"User-Agent\": String\n"
            "  \"a b\": String?\n"
            "  \"q\\\"{{x}}\": Integer\n"
            "  type: Integer\n"
            "}\n"
            "\n"
            "// root: Root\n");
  // Feeding the output to the checker shows that the quoting is valid source as well as the
  // expected text.
  std::vector<syntax::Diagnostic> diagnostics = analysis::check_source(text);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front().message;
}

TEST(Inference, Declarations) {
  struct Row {
    const char* name;
    std::string_view json;
    std::string_view root;
    const char* text;
  };
  // Objects in one array merge into one type: a member that some element lacks, or has as null,
  // becomes optional, and one that was only null is String?. Otherwise an array takes its type
  // from its first element that is not null, so [1, "a"] is Integer[]. In the row on taken names
  // the root claims B first, b gets B2 and b3 gets B3, so the inner b has to take B4. Only arrays
  // make their type name singular, hence Settings but Statu.
  const Row rows[] = {
      {"scalar", "42", "Root", "// root value has type: Integer\n"},
      {"null", " null ", "Root", "// root value has type: String?\n"},
      {"scalar list", "[[1], 2]", "Root", "// root value has type: Integer[][]\n"},
      {"empty object", "{}", "Root", "type Root {\n}\n\n// root: Root\n"},
      {"root list", R"([{"id": 1}])", "Users",
       "type User {\n  id: Integer\n}\n\n// root: User[]\n"},
      {"root list, default name", "[{}]", "Root", "type Root {\n}\n\n// root: Root[]\n"},
      {"byte order", R"({"b": 1, "alpha": 2.5, "Zeta": true})", "Root",
       "type Root {\n  Zeta: Boolean\n  alpha: Float\n  b: Integer\n}\n\n// root: Root\n"},
      {"merged objects", R"([{"a": 1}, {"a": 2, "b": "x"}])", "Root",
       "type Root {\n  a: Integer\n  b: String?\n}\n\n// root: Root[]\n"},
      {"later members follow", R"([{"z": 1}, {"a": 2, "z": 3}])", "Root",
       "type Root {\n  z: Integer\n  a: Integer?\n}\n\n// root: Root[]\n"},
      {"nulls", R"([{"a": null, "n": null}, {"a": 3, "n": null}])", "Root",
       "type Root {\n  a: Integer?\n  n: String?\n}\n\n// root: Root[]\n"},
      {"singular names",
       R"({"items": [{}], "categories": [{}], "address": [{}], "status": [{}], "settings": {}})",
       "Root",
       "type Address {\n}\n\ntype Category {\n}\n\ntype Item {\n}\n\ntype Settings {\n}\n\n"
       "type Statu {\n}\n\n"
       "type Root {\n  address: Address[]\n  categories: Category[]\n  items: Item[]\n"
       "  settings: Settings\n  status: Statu[]\n}\n\n// root: Root\n"},
      {"numbered names, nested first", R"({"address": {"home": {"address": {"x": 1}}}})", "Root",
       "type Address2 {\n  x: Integer\n}\n\ntype Home {\n  address: Address2\n}\n\n"
       "type Address {\n  home: Home\n}\n\ntype Root {\n  address: Address\n}\n\n"
       "// root: Root\n"},
      {"numbers skip taken names", R"({"b": {}, "b3": {}, "c": {"b": {}}})", "B",
       "type B2 {\n}\n\ntype B3 {\n}\n\ntype B4 {\n}\n\ntype C {\n  b: B4\n}\n\n"
       "type B {\n  b: B2\n  b3: B3\n  c: C\n}\n\n// root: B\n"},
      {"arrays",
       R"({"a": [[1, 2]], "b": [1, "a"], "c": [], "d": [null, "x@y.z"], "e": [null],)"
       R"( "things": [{"k": 1}, 2]})",
       "Root",
       "type Thing {\n  k: Integer\n}\n\n"
       "type Root {\n  a: Integer[][]\n  b: Integer[]\n  c: String[]\n  d: Email[]\n"
       "  e: String[]\n  things: Thing[]\n}\n\n// root: Root\n"},
      {"objects in a field are not merged", R"([{"p": {"x": 1}}, {"p": {"y": 2}}])", "Root",
       "type P {\n  x: Integer\n}\n\ntype Root {\n  p: P\n}\n\n// root: Root[]\n"},
      {"field names kept (quoted), type names cleaned", R"({"first-name": {"a b": 1}})", "Root",
       "type Firstname {\n  \"a b\": Integer\n}\n\ntype Root {\n  \"first-name\": Firstname\n}\n\n"
       "// root: Root\n"},
      {"punctuation only", "{}", "--", "type Type {\n}\n\n// root: Type\n"},
      {"empty name", "[{}]", "", "type Type {\n}\n\n// root: Type[]\n"},
      {"lone s", "[{}]", "s", "type Type {\n}\n\n// root: Type[]\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(inspect(row.json, row.root), row.text) << row.name;
  }
}

TEST(Inference, UnicodeTypeNames) {
  struct Row {
    std::string_view root;
    const char* type_name;
  };
  // Some literals are split because a hex escape takes in as many hex digits as follow it: "\x9F"
  // directly before "eta" would swallow the e. Adjacent literals are joined only after the escapes
  // have been read.
  const Row rows[] = {
      {"\xC3\xA9lan-vital", "\xC3\x89lanvital"},  // élan-vital -> Élanvital
      {"\xC3\x9F"
       "eta",
       "SSeta"},  // ßeta: upper-casing yields two characters
      {"\xEF\xAC\x81"
       "eld",
       "FIeld"},  // the ligature ﬁ
      {"stra\xC3\x9F"
       "e",
       "Stra\xC3\x9F"
       "e"},                                     // only the first character changes
      {"\xE2\x85\xAB!", "\xE2\x85\xAB"},         // Roman numeral twelve is a digit
      {"\xF0\x9F\x98\x80x", "X"},                // an emoji is dropped
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},  // ΐ upper-cases to three characters
      {"_id", "_id"},
      {"9lives", "T9lives"},  // a name never starts with a digit
      {"\xFFok", "Ok"},       // a stray byte is dropped
  };
  for (const Row& row : rows) {
    // An empty object gives the shortest declaration, so the name is all that varies. It appears
    // twice, in the declaration and in the closing root comment.
    EXPECT_EQ(inspect("{}", row.root),
              "type " + std::string(row.type_name) + " {\n}\n\n// root: " + row.type_name + "\n")
        << row.root;
  }
}

TEST(Inference, StringKinds) {
  struct Row {
    const char* text;
    const char* type;
  };
  // The kinds are recognised by shape alone: 2024-13-99 counts as a DateTime and "a@." as an
  // Email. An address needs text before its single @, a dot after it and no space. The URL prefix
  // is case-sensitive and wins over an @ later in the text, while the hex digits of a UUID may
  // have either case.
  const Row rows[] = {
      {"http://", "Url"},
      {"https://", "Url"},
      {"https://x.org/a@b.c", "Url"},
      {"ftp://x", "String"},
      {"http:/x", "String"},
      {"HTTP://x", "String"},
      {"a@b.c", "Email"},
      {"a@.", "Email"},
      {"a@b", "String"},
      {"a.b@c", "String"},
      {"@b.c", "String"},
      {"a.b@", "String"},
      {"a b@c.d", "String"},
      {"a@b@c.d", "String"},
      {"123e4567-E89B-12d3-a456-426614174000", "UUID"},
      {"123e4567-e89b-12d3-a456-42661417400", "String"},
      {"123e4567-e89b-12d3-a456_426614174000", "String"},
      {"123e4567-e89b-12d3-a456-42661417400g", "String"},
      {"2024-01-31", "DateTime"},
      {"2024-13-99", "DateTime"},
      {"2024-01-31T10:00:00Z", "DateTime"},
      {"2024-01-3", "String"},
      {"20240-1-31", "String"},
      {"", "String"},
  };
  for (const Row& row : rows) {
    // The text is placed between quotes without escaping, so a row must not contain a quote or
    // backslash.
    EXPECT_EQ(inspect("\"" + std::string(row.text) + "\""),
              "// root value has type: " + std::string(row.type) + "\n")
        << row.text;
  }
}

TEST(Inference, NumberKinds) {
  struct Row {
    const char* json;
    const char* type;
  };
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and one more turns into
  // Float. A fraction or an exponent also makes a Float, even when the value is whole, as in 1.0
  // and 1e2.
  const Row rows[] = {
      {"-0", "Integer"},
      {"18446744073709551615", "Integer"},
      {"18446744073709551616", "Float"},
      {"1.0", "Float"},
      {"1e2", "Float"},
      {"true", "Boolean"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(inspect(row.json), "// root value has type: " + std::string(row.type) + "\n")
        << row.json;
  }
}

TEST(Inference, InvalidJson) {
  // Columns count from 1 and point at the first character after the value that is not a space: the
  // object takes columns 1 to 8, the space is 9 and x is 10.
  EXPECT_EQ(inspect("{\"a\": 1} x"),
            "invalid JSON: unexpected text after the JSON value at line 1 column 10");
  EXPECT_EQ(inspect("{} {}"),
            "invalid JSON: unexpected text after the JSON value at line 1 column 4");
}

TEST(Inference, SingularName) {
  struct Row {
    const char* name;
    const char* singular;
  };
  // The ending ies has to be tried before the plain s, or categories would become categorie. A
  // double s is left alone, which keeps address whole. "s" gives an empty string, which the type
  // naming turns into Type.
  const Row rows[] = {
      {"", ""},          {"ies", "y"}, {"categories", "category"}, {"address", "address"},
      {"items", "item"}, {"s", ""},    {"data", "data"},           {"ss", "ss"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(singular_name(row.name), row.singular) << row.name;
  }
}

// Wide and many-typed samples must stay fast: field lookup, name numbering and declaration
// output are all near linear.
TEST(Inference, LargeSamples) {
  // Built directly: the reader's own speed is tested with the reader.
  JsonValue::Array wide;
  // 10000 objects with the same 100 fields make a million members that merge into a single type,
  // so the cost lies in finding the field for each member.
  for (std::int64_t i = 0; i < 10000; ++i) {
    std::vector<JsonMember> members;
    for (int f = 0; f < 100; ++f) {
      members.push_back({"f" + std::to_string(f), JsonValue{i}});
    }
    wide.items.push_back(make_object(std::move(members)));
  }
  // distinct holds 10000 objects with one key each and no key in common, so the merged type grows
  // to 10000 optional fields. same_names holds 10000 members that each contain a b, so the name B
  // is asked for 10000 times and the numbers run up to B10000.
  std::string distinct = "[";
  std::string same_names = "{";
  for (int i = 0; i < 10000; ++i) {
    distinct += (i > 0 ? ",{\"k" : "{\"k") + std::to_string(i) + "\":null}";
    same_names += (i > 0 ? ",\"a" : "\"a") + std::to_string(i) + "\":{\"b\":{}}";
  }
  distinct += "]";
  same_names += "}";

  // The clock starts after the samples are built. The first call gets a ready value, while the two
  // inspect calls also include reading their JSON text.
  auto start = std::chrono::steady_clock::now();
  std::string wide_text = infer_declarations(JsonValue{std::move(wide)}, "Root");
  std::string distinct_text = inspect(distinct);
  std::string same_names_text = inspect(same_names);
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_NE(wide_text.find("  f99: Integer\n}\n\n// root: Root[]\n"), std::string::npos);
  EXPECT_NE(distinct_text.find("  k9999: String?\n}\n"), std::string::npos);
  // a9999 is the last of the 10000 members, so its inner object gets the last number: the first is
  // plain B, the second B2, and the 10000th B10000.
  EXPECT_NE(same_names_text.find("type B10000 {\n}\n\ntype A9999 {\n  b: B10000\n}\n"),
            std::string::npos);
  // Trying the numbers from 2 again for each repeated name would take about 50 million attempts
  // for same_names alone, the kind of growth this limit is meant to expose.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quarn::runtime
