#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "trevok/text/json_array_runs.h"

using trevok::text::split_array_member;

TEST(JsonArrayRuns, CutsTheTopLevelMemberAtElementBoundaries) {
  struct Row {
    std::string doc;
    std::size_t run_bytes;
    std::string outline;
    std::vector<std::string> runs;
  };
  const std::vector<Row> rows = {
      // Brackets, commas and escaped quotes inside strings are not structure; the
      // same key deeper down is another member.
      {R"({"a": [1], "annotations": [{"x": "],\"}["}, [1, [2]] , 3], "b": {"annotations": 5}})", 1,
       R"({"a": [1], "annotations": [], "b": {"annotations": 5}})",
       {R"({"x": "],\"}["})", R"( [1, [2]] )", " 3"}},
      // Runs gather whole elements up to the size asked for.
      {R"( { "annotations" : [ 10, 20, 30, 40, 50 ] } )", 6, R"( { "annotations" : [] } )",
       {"10, 20", " 30, 40", " 50 "}},
      {R"({"annotations": [1, 2, 3]})", 1000, R"({"annotations": []})", {"1, 2, 3"}},
      {R"({"annotations": [ ], "images": []})", 1, R"({"annotations": [], "images": []})", {}},
  };
  for (const Row& row : rows) {
    const auto got = split_array_member(row.doc, "annotations", row.run_bytes);
    ASSERT_TRUE(got) << row.doc;
    EXPECT_EQ(got->outline, row.outline) << row.doc;
    EXPECT_GE(got->outline.capacity(), got->outline.size() + 64) << row.doc;
    EXPECT_EQ(std::vector<std::string>(got->runs.begin(), got->runs.end()), row.runs) << row.doc;
  }
}

TEST(JsonArrayRuns, RefusesWhatItCannotCutSafely) {
  const std::vector<std::string> docs = {
      R"([{"annotations": [1]}])",                      // no top-level object
      R"({"images": []})",                              // no such member
      R"({"annotations": 5})",                          // not an array
      R"({"annotations": [1], "annotations": [2]})",    // given twice
      R"({"annot\u0061tions": [1], "annotations": [2]})",  // an escaped key may spell it
      R"({"annotations": [1, 2})",                      // nesting left open
      R"({"annotations": [1, 2]]})",
      R"({"annotations": ["1, 2]})",                    // unterminated string
      R"({"annotations": [1,, 2]})",
      R"({"annotations": [1]} {})",                     // text after the document
      R"({"annotations": [1]},)",
      "",
      "{}",
  };
  for (const std::string& doc : docs) EXPECT_FALSE(split_array_member(doc, "annotations", 1)) << doc;
}
